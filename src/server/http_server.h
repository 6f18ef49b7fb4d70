// The HTTP/1.1 server under the router: a listening socket, a small fixed pool of threads
// running one io_context, and one asynchronous session per connection with every limit set.
//
// Ownership: HttpServer owns its io_context, acceptor and threads. Stop() (also run by the
// destructor) stops accepting, ends every connection and joins the threads; it may be called
// from any thread except the server's own, any number of times.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/check_pool.h"
#include "server/router.h"

namespace vek::server {

class BasicAuth;
class TlsContextSource;

struct ServerLimits {
  std::size_t headerLimit = 8 * 1024;  // request line and headers; more is answered 431
  std::uint64_t bodyLimit = 1024;      // the API takes GET only; more is answered 413
  // Reading one request, including the wait for it on a kept-alive connection.
  std::chrono::milliseconds readTimeout{15'000};
  // Writing one response, a store download included.
  std::chrono::milliseconds writeTimeout{60'000};
  // The TLS handshake of a new connection, on a server with TLS.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Open connections at most, in all and from one client address. When all are taken, the
  // connection idle the longest (waiting for a request, closing, or with an answer its client
  // has stopped taking) is closed to admit a new one; without
  // an idle one, and beyond the share of one address, new ones are closed at once (counted in
  // a warning logged at most every 10 s). Listen raises the process's
  // soft limit of open files to fit them when it can.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerClient = 256;
  // TLS handshakes in progress at once (each holds its buffers and key exchange, some 90 KB).
  // When all are taken, the oldest is closed to admit the new connection (counted in a warning
  // logged at most every 10 s): a client that starts handshakes and never finishes them cannot
  // grow the server's memory, and a handshake that takes its usual milliseconds is never the
  // oldest.
  std::size_t maxHandshakes = 256;
  int threads = 4;  // read requests, run the quick routes and write answers; never wait on a load
  // Run the routes that read the store, one request each at a time; further ones wait their
  // turn (they are never refused), so memory stays bounded whatever the number of clients.
  int loadThreads = 2;
  // The password checks of basic authentication that the memory of successes cannot answer:
  // their own threads, and how much one client address may ask of them.
  CheckLimits checks;
};

class HttpServer {
 public:
  // Binds and listens on `address` ("" for every interface, IPv6 and IPv4) at `port` (0 for
  // any free port). Fails with "listen tcp <address>:<port>: <socket error>" (e.g. the port is
  // taken) or "invalid listen address \"<address>\"". With `tls`, every connection starts with
  // a TLS handshake (within handshakeTimeout) on the context `tls` gives for it, a client that
  // fails it is logged and disconnected, and SIGHUP makes the next connection read the
  // certificate files again. Without `tls`, SIGHUP is logged as having nothing to reload: from
  // Serve until Stop the signal never ends the process.
  static std::expected<std::unique_ptr<HttpServer>, std::string> Listen(
      std::string address, std::uint16_t port, ServerLimits limits,
      std::shared_ptr<TlsContextSource> tls = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  std::uint16_t Port() const { return port_; }
  // Starts the threads and serves `router` until Stop(). With `auth` (the object whose
  // middleware `router` runs), each request's credential is decided before the chain runs,
  // bcrypt checks on threads of their own (ServerLimits::checks). Call once.
  void Serve(std::shared_ptr<const Router> router, std::shared_ptr<const BasicAuth> auth = nullptr);
  void Stop();
  // Blocks until Stop() has finished.
  void Wait();
  // Connections open now.
  std::size_t ActiveConnections() const { return active_->load(); }

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::shared_ptr<std::atomic<std::size_t>> active_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  std::vector<std::jthread> threads_;
  std::mutex mutex_;
  std::condition_variable stoppedCv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace vek::server
