// Listening, accepting and the per-connection sessions of the HTTP server.
#include "server/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/logger.h"

namespace vek::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Keeps the count of open connections while a session lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ~ConnectionSlot() { count_->fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<const Router> router, const ServerLimits& limits,
          std::shared_ptr<std::atomic<std::size_t>> active)
      : stream_(std::move(socket)),
        buffer_(limits.headerLimit + limits.bodyLimit + 1024),
        router_(std::move(router)),
        limits_(limits),
        slot_(std::move(active)) {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
      }
      clientIp_ = address.to_string();
    }
  }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::doRead, shared_from_this()));
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    parser_->body_limit(limits_.bodyLimit);
    stream_.expires_after(limits_.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec == http::error::header_limit) return sendError(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return sendError(413, "Request Entity Too Large");
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) return;
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return sendError(400, "Bad Request");
    }
    if (ec) return;  // connection reset or similar: nothing to answer

    http::request<http::string_body> req = parser_->release();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.clientIp = clientIp_;
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Response response;
    try {
      response = router_->Handle(request);
    } catch (...) {
      // The router's recovery middleware normally catches; this is the last line of defence.
      log::Error("Unhandled failure answering {} {}", request.method, request.target);
      response = Response{};
      response.status = 500;
    }
    send(req.version(), req.keep_alive(), std::move(response));
  }

  void sendError(unsigned status, std::string_view text) {
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::string(text);
    send(11, false, std::move(response));
  }

  template <class Body>
  void prepare(http::response<Body>& res, const Response& response, bool keepAlive) {
    res.set(http::field::server, "vek");
    res.set("X-Content-Type-Options", "nosniff");
    if (!response.contentType.empty()) res.set(http::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.keep_alive(keepAlive);
  }

  void send(unsigned version, bool keepAlive, Response response) {
    if (response.file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(response.file->path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version,
                                                                     std::move(body));
        prepare(*res, response, keepAlive);
        res->prepare_payload();
        return write(res, keepAlive);
      }
      log::Error("Internal server error: unable to open the file to send");
      response = Response{};
      response.status = 500;
      response.contentType = "text/plain; charset=utf-8";
      response.body = "500 Internal Server Error";
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version);
    prepare(*res, response, keepAlive);
    res->body() = std::move(response.body);
    res->prepare_payload();
    write(res, keepAlive);
  }

  template <class Message>
  void write(std::shared_ptr<Message> res, bool keepAlive) {
    stream_.expires_after(limits_.writeTimeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (!keepAlive) return self->shutdown();
          self->doRead();
        });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const Router> router_;
  const ServerLimits& limits_;
  ConnectionSlot slot_;
  std::string clientIp_;
};

}  // namespace

struct HttpServer::Impl {
  ServerLimits limits;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;
  std::shared_ptr<const Router> router;
  std::shared_ptr<std::atomic<std::size_t>> active;

  void doAccept() {
    acceptor->async_accept(net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      log::Warn("Accepting a connection failed: {}", ec.message());
      retryTimer->expires_after(std::chrono::milliseconds(100));
      retryTimer->async_wait([this](beast::error_code waitEc) {
        if (!waitEc) doAccept();
      });
      return;
    }
    if (active->load() >= limits.maxConnections) {
      log::Warn("Connection refused: {} connections are open", active->load());
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), router, limits, active)->Run();
    }
    doAccept();
  }
};

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Listen(std::string address,
                                                                           std::uint16_t port,
                                                                           ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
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
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Serve(std::shared_ptr<const Router> router) {
  impl_->router = std::move(router);
  net::dispatch(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->doAccept(); });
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
    threads_.clear();  // joins
    // Destroying the io_context destroys every pending handler and so every session.
    impl_->retryTimer.reset();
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
