// Listening and accepting: the HTTP server's socket, threads and lifetime. Each accepted
// connection is handed to a session (session.cpp).
#include "server/http_server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "log/logger.h"
#include "server/check_pool.h"
#include "server/session_internal.h"
#include "server/tls_context.h"

namespace vek::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The address text of a connection's peer (an IPv4 address mapped into IPv6 as IPv4), or "".
std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Raises the soft limit of open files so that `connections` sockets fit beside the store files
// and the cluster's connections; warns when the hard limit does not allow it.
void raiseOpenFileLimit(std::size_t connections) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  const rlim_t want = static_cast<rlim_t>(connections) + 256;
  if (rl.rlim_cur >= want) return;
  const rlim_t target = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  struct rlimit raised {
    target, rl.rlim_max
  };
  if (target > rl.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    raised.rlim_cur = rl.rlim_cur;
  if (raised.rlim_cur < want) {
    // Fixed text
    log::Warn("The open file limit ({}) is below the {} the HTTP server may need", raised.rlim_cur,
              want);
  }
}

}  // namespace

struct HttpServer::Impl {
  ServerLimits limits;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;
  std::shared_ptr<const Router> router;
  std::shared_ptr<std::atomic<std::size_t>> active;
  std::shared_ptr<ConnectionTable> connections;
  std::shared_ptr<LoadPool> loads;
  std::shared_ptr<CheckPool> checks;
  SessionShared shared;  // what every session gets; complete once Serve has run
  std::shared_ptr<TlsContextSource> tls;
  std::unique_ptr<net::signal_set> reloadSignal;
  std::unique_ptr<net::steady_timer> trimTimer;

  // How often the memory of connections gone is looked at, and by how many connections their
  // number must have fallen since the last look for it to be given back.
  static constexpr std::chrono::seconds kTrimInterval{10};
  static constexpr std::size_t kTrimAfter = 64;

  // After a burst of connections (TLS handshakes above all, some 90 KB each) their freed memory
  // lies scattered between blocks still in use, and the allocator keeps it: it is handed back
  // to the system once the burst is over.
  void watchMemory() {
    trimTimer->expires_after(kTrimInterval);
    trimTimer->async_wait([this](beast::error_code ec) {
      if (ec) return;
      if (connections->TakePeak() >= active->load() + kTrimAfter) ::malloc_trim(0);
      watchMemory();
    });
  }

  // SIGHUP asks for the certificate files to be read again by the next connection. Without
  // TLS there is nothing to read again, and the signal only says so: it never ends the server.
  void watchReloadSignal() {
    reloadSignal->async_wait([this](beast::error_code ec, int) {
      if (ec) return;
      if (tls) {
        tls->RequestReload();
        // Fixed text
        log::Info("SIGHUP received: the TLS certificate is read again for the next connection");
      } else {
        // Fixed text
        log::Info("SIGHUP received: nothing to reload, the HTTP API has no TLS certificate");
      }
      watchReloadSignal();
    });
  }

  void doAccept() {
    acceptor->async_accept(net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      // Fixed text
      log::Warn("Accepting a connection failed: {}", ec.message());
      retryTimer->expires_after(std::chrono::milliseconds(100));
      retryTimer->async_wait([this](beast::error_code waitEc) {
        if (!waitEc) doAccept();
      });
      return;
    }
    std::string client = peerAddress(socket);
    auto slot = connections->Admit(client, tls != nullptr);
    if (!slot) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // Answers are written whole, each in as few writes as they take: nothing is gained by
      // holding a small one back (a TLS 1.3 answer behind the session tickets would wait for
      // the client's delayed acknowledgement).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      StartSession(std::move(socket), std::move(client), *slot,
                   tls ? tls->ForNewConnection() : nullptr, shared);
    }
    doAccept();
  }
};

// Fixed text: the listen error messages
std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Listen(
    std::string address, std::uint16_t port, ServerLimits limits,
    std::shared_ptr<TlsContextSource> tls) {
  raiseOpenFileLimit(limits.maxConnections);
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->tls = std::move(tls);
  impl->io = std::make_unique<net::io_context>(limits.threads);
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->io);
  impl->retryTimer = std::make_unique<net::steady_timer>(*impl->io);

  auto open = [&](const tcp::endpoint& endpoint, bool dualStack) -> beast::error_code {
    beast::error_code ec;
    tcp::acceptor& a = *impl->acceptor;
    if (a.is_open()) a.close(ec);
    a.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if (dualStack) a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(endpoint, ec);
    if (ec) return ec;
    a.listen(net::socket_base::max_listen_connections, ec);
    return ec;
  };

  beast::error_code ec;
  if (address.empty()) {
    ec = open(tcp::endpoint(tcp::v6(), port), true);
    // A host without IPv6 serves IPv4 only.
    if (ec == net::error::address_family_not_supported) {
      ec = open(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    auto ip = net::ip::make_address(address, ec);
    if (ec) return std::unexpected("invalid listen address \"" + address + "\"");
    ec = open(tcp::endpoint(ip, port), false);
  }
  if (ec) {
    return std::unexpected(
        fmt::format("listen tcp {}:{}: {}", address.empty() ? "" : address, port, ec.message()));
  }
  std::uint16_t bound = impl->acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), bound));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : active_(std::make_shared<std::atomic<std::size_t>>(0)), impl_(std::move(impl)), port_(port) {
  impl_->active = active_;
  impl_->connections = std::make_shared<ConnectionTable>(impl_->limits, active_);
}

HttpServer::~HttpServer() { Stop(); }

// Fixed text: the log messages
void HttpServer::Serve(std::shared_ptr<const Router> router,
                       std::shared_ptr<const BasicAuth> auth) {
  impl_->router = std::move(router);
  impl_->loads = std::make_shared<LoadPool>(impl_->limits.loadThreads);
  if (auth) impl_->checks = std::make_shared<CheckPool>(impl_->limits.checks);
  impl_->shared = SessionShared{impl_->router, &impl_->limits,  impl_->connections,
                                impl_->loads,  std::move(auth), impl_->checks};
  net::dispatch(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->doAccept(); });
  impl_->reloadSignal = std::make_unique<net::signal_set>(*impl_->io, SIGHUP);
  impl_->watchReloadSignal();
  impl_->trimTimer = std::make_unique<net::steady_timer>(*impl_->io);
  impl_->watchMemory();
  for (int i = 0; i < std::max(1, impl_->limits.threads); ++i) {
    threads_.emplace_back([io = impl_->io.get()] {
      // A failure escaping a handler must not end the server: log it and go on running.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::Error("HTTP server thread recovered from: {}", e.what());
        } catch (...) {
          log::Error("HTTP server thread recovered from an unknown failure");
        }
      }
    });
  }
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (impl_ && impl_->io) {
    impl_->io->stop();
    // The load threads go first: their jobs hold sessions, whose sockets belong to the
    // io_context destroyed below.
    if (impl_->loads) impl_->loads->Stop();
    impl_->loads.reset();
    if (impl_->checks) impl_->checks->Stop();
    impl_->checks.reset();
    threads_.clear();  // joins
    // Destroying the io_context destroys every pending handler and so every session.
    impl_->retryTimer.reset();
    impl_->reloadSignal.reset();
    impl_->trimTimer.reset();
    impl_->acceptor.reset();
    impl_->io.reset();
  }
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stoppedCv_.notify_all();
}

void HttpServer::Wait() {
  std::unique_lock lock(mutex_);
  stoppedCv_.wait(lock, [this] { return stopped_; });
}

}  // namespace vek::server
