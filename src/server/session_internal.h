// What serves the connections the HTTP server accepts: the threads that run the routes reading
// the store, the table of open connections, and the session that runs one connection from its
// first byte to its last. Used by http_server.cpp (and the server's tests) only.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http_server.h"
#include "server/router.h"

namespace vek::server {

// The threads that run the routes reading the store, in the order the requests came.
class LoadPool {
 public:
  explicit LoadPool(int threads);
  ~LoadPool() { Stop(); }
  LoadPool(const LoadPool&) = delete;
  LoadPool& operator=(const LoadPool&) = delete;

  // Queues `job`; once stopped, drops it.
  void Submit(std::function<void()> job);
  // Ends the running jobs' loads (through Stopping()), joins the threads and drops the jobs
  // still waiting.
  void Stop();
  bool Stopping() const { return stopping_.load(); }

 private:
  void work(std::stop_token stop);

  static constexpr int kLoadNice = 5;

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::jthread> workers_;
};

// Counts events a client can cause at will (a refused connection, a failed handshake) so that
// they are logged at most once per interval, with the count, however fast they come.
class IntervalCounter {
 public:
  explicit IntervalCounter(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one event. When a report is due (the first event, then at most one per interval),
  // returns the events counted since the last report, this one included; otherwise nothing.
  std::optional<std::uint64_t> Count(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration interval_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
  bool reported_ = false;
};

// The open connections, in all and per client address. A client address may hold a fair share
// of the server, never all of it, so one client opening connections and never finishing its
// requests cannot lock the others out. Refusals and failed TLS handshakes are counted and
// logged at most once per interval. Used by every server thread.
class ConnectionTable {
 public:
  // `total` counts the connections open, for HttpServer::ActiveConnections.
  ConnectionTable(const ServerLimits& limits, std::shared_ptr<std::atomic<std::size_t>> total);

  // Takes a connection slot for `client`; false (and the refusal counted) when the server or
  // the client address has none left.
  bool Admit(const std::string& client);
  // Gives back a slot Admit took.
  void Release(const std::string& client);
  // Logs a failed TLS handshake of `client` (plain HTTP on the TLS port, a refused client
  // certificate, a time-out) with its `reason`, at most once per interval.
  void HandshakeFailed(const std::string& client, const std::string& reason);

 private:
  static constexpr auto kLogInterval = std::chrono::seconds(10);

  void noteRefusal();  // under mutex_

  IntervalCounter refusals_{kLogInterval};
  IntervalCounter failedHandshakes_{kLogInterval};
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::size_t max_;
  std::size_t perClient_;
  std::shared_ptr<std::atomic<std::size_t>> total_;
};

// Serves `socket`, a connection from `clientIp` that `table` has admitted, until it ends, and
// then gives its slot back. With `tls` (the context for this connection, kept as long as the
// connection uses it) the connection starts with a TLS handshake; null serves plain HTTP. Quick
// routes run on the thread that read the request; the routes that read the store run on
// `loads`, and a client that goes away meanwhile cancels its load. `socket` must have a strand
// as its executor; `limits` must outlive the connection.
void StartSession(boost::asio::ip::tcp::socket socket, std::string clientIp,
                  std::shared_ptr<boost::asio::ssl::context> tls,
                  std::shared_ptr<const Router> router, const ServerLimits& limits,
                  std::shared_ptr<ConnectionTable> table, std::shared_ptr<LoadPool> loads);

}  // namespace vek::server
