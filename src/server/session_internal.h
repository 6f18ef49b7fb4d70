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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http_server.h"
#include "server/interval_counter.h"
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

class BasicAuth;
class CheckPool;

// A session the connection table can close to make room for a new connection.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection soon (on its own strand). Any thread.
  virtual void Evict() = 0;
};

// The open connections, in all and per client address. A client address may hold a fair share
// of the server, never all of it, so one client opening connections and never finishing its
// requests cannot lock the others out; and when the table is full, the connection idle the
// longest (waiting for a request, closing after its last answer, or writing an answer its client
// has taken nothing of for a few seconds) is closed to admit the new one. Refusals,
// such closings and failed TLS handshakes are counted and logged at most once per interval.
// Used by every server thread.
class ConnectionTable {
 public:
  using Id = std::uint64_t;

  // `total` counts the connections open, for HttpServer::ActiveConnections.
  ConnectionTable(const ServerLimits& limits, std::shared_ptr<std::atomic<std::size_t>> total);

  // Takes a connection slot for `client`: its id, or nothing (and the refusal counted) when
  // the client address has none left, or the server has none and no connection is idle. An
  // IPv6 client counts with its /64 network (AddressKey), as the password checks do: one host
  // is given a whole network of addresses.
  // With `handshake`, the connection starts with a TLS handshake: it counts among the
  // handshakes in progress until HandshakeDone, and when those are at their limit the oldest
  // is closed to make room.
  std::optional<Id> Admit(const std::string& address, bool handshake = false);
  // The TLS handshake of slot `id` has ended, well or not.
  void HandshakeDone(Id id);
  // TLS handshakes in progress now (tests).
  std::size_t Handshaking() const;
  // The most connections open at once since the last call (at least those open now); the
  // server gives memory back to the system after a burst.
  std::size_t TakePeak();
  // Attaches the session serving slot `id`; from now on it may be closed while idle.
  void Attach(Id id, std::weak_ptr<Evictable> session);
  // Whether the session of slot `id` waits for a request (idle) or runs one.
  void SetIdle(Id id, bool idle);
  // Gives back a slot Admit took (nothing when it was taken back to make room).
  void Release(Id id);
  // Logs a failed TLS handshake of `client` (plain HTTP on the TLS port, a refused client
  // certificate, a time-out) with its `reason`, at most once per interval.
  void HandshakeFailed(const std::string& client, const std::string& reason);

 private:
  static constexpr auto kLogInterval = std::chrono::seconds(10);

  struct Slot {
    std::string client;
    std::weak_ptr<Evictable> session;
    bool idle = false;
    std::list<Id>::iterator idlePosition;
    bool handshaking = false;
    std::list<Id>::iterator handshakePosition;
  };

  void noteRefusal();  // under mutex_
  void noteEviction();
  void noteHandshakeEviction();
  void free(std::unordered_map<Id, Slot>::iterator slot);  // under mutex_

  IntervalCounter refusals_{kLogInterval};
  IntervalCounter evictions_{kLogInterval};
  IntervalCounter failedHandshakes_{kLogInterval};
  IntervalCounter handshakeEvictions_{kLogInterval};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::unordered_map<Id, Slot> slots_;
  std::list<Id> idle_;         // the idle slots, longest idle first
  std::list<Id> handshaking_;  // the slots in a TLS handshake, oldest first
  Id next_ = 1;
  std::size_t max_;
  std::size_t perClient_;
  std::size_t maxHandshakes_;
  std::size_t peak_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> total_;
};

// What the sessions of one server share.
struct SessionShared {
  std::shared_ptr<const Router> router;
  const ServerLimits* limits = nullptr;  // outlives every session
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<LoadPool> loads;
  std::shared_ptr<const BasicAuth> auth;  // null: every request is served
  std::shared_ptr<CheckPool> checks;      // the password checks, with `auth`
};

// Serves `socket`, a connection from `clientIp` that the table has admitted as slot `id`, until
// it ends, and then gives its slot back. With `tls` (the context for this connection, kept as
// long as the connection uses it) the connection starts with a TLS handshake; null serves plain
// HTTP. With authentication, a credential the memory of successes cannot answer is checked on
// the check pool while the session waits (no thread does); quick routes run on the thread that
// read the request; the routes that read the store run on the load threads, and a client that
// goes away meanwhile cancels its load. `socket` must have a strand as its executor.
void StartSession(boost::asio::ip::tcp::socket socket, std::string clientIp, ConnectionTable::Id id,
                  std::shared_ptr<boost::asio::ssl::context> tls, const SessionShared& shared);

}  // namespace vek::server
