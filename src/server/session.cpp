// The session that serves one connection of the HTTP server.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <variant>

#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/check_pool.h"
#include "server/session_internal.h"

namespace vek::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The body of a spooled answer: head, the spool's bytes, tail, read in chunks as they are
// written, so a large answer is never held whole in memory.
struct SpooledBodyType {
  using value_type = SpooledBody;

  static std::uint64_t size(const value_type& body) {
    return body.head.size() + body.spool->Size() + body.tail.size();
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const std::uint64_t spooled = body_.spool->Size();
      if (part_ == 0) {
        part_ = 1;
        if (!body_.head.empty()) {
          return std::make_pair(const_buffers_type(body_.head.data(), body_.head.size()), true);
        }
      }
      if (part_ == 1) {
        if (offset_ < spooled) {
          if (chunk_.empty()) chunk_.resize(kChunk);
          long n = body_.spool->Read(offset_, chunk_);
          if (n <= 0) {
            // Fixed text
            log::Error("Internal server error: unable to read the spooled answer");
            ec = make_error_code(boost::system::errc::io_error);
            return boost::none;
          }
          offset_ += static_cast<std::uint64_t>(n);
          return std::make_pair(const_buffers_type(chunk_.data(), static_cast<std::size_t>(n)),
                                true);
        }
        part_ = 2;
      }
      if (part_ == 2) {
        part_ = 3;
        if (!body_.tail.empty()) {
          return std::make_pair(const_buffers_type(body_.tail.data(), body_.tail.size()), false);
        }
      }
      return boost::none;
    }

   private:
    static constexpr std::size_t kChunk = 64 * 1024;
    const value_type& body_;
    int part_ = 0;  // 0 head, 1 spool, 2 tail, 3 done
    std::uint64_t offset_ = 0;
    std::string chunk_;
  };
};

// Holds a connection's slot in the table while its session lives.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, ConnectionTable::Id id)
      : table_(std::move(table)), id_(id) {}
  ~ConnectionSlot() { table_->Release(id_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  ConnectionTable& Table() { return *table_; }
  ConnectionTable::Id Id() const { return id_; }

 private:
  std::shared_ptr<ConnectionTable> table_;
  ConnectionTable::Id id_;
};

// How a request is to be answered: its HTTP version, whether the connection stays open, and
// whether only the head of the answer goes out (HEAD).
struct Reply {
  unsigned version = 11;
  bool keepAlive = false;
  bool head = false;
};

// One connection, over plain TCP (PlainStream) or TLS (TlsStream): the same requests, limits
// and timeouts; TLS adds the handshake first and its closing alert last.
template <class Stream>
class Session : public Evictable, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  static constexpr auto kWatchPause = std::chrono::milliseconds(200);
  // How long a closing connection waits for the client's closing alert.
  static constexpr std::chrono::milliseconds kCloseWait{2'000};
  // How often a written answer's progress is looked at; no progress over one makes it idle.
  static constexpr std::chrono::seconds kStallCheck{3};
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

 public:
  // The table has admitted `clientIp` as slot `id`; the session gives the slot back when it
  // ends. `tls` is the context of a TLS stream, kept as long as the stream uses it (null for
  // plain TCP).
  Session(Stream&& stream, std::shared_ptr<net::ssl::context> tls, std::string clientIp,
          ConnectionTable::Id id, const SessionShared& shared)
      : tls_(std::move(tls)),
        stream_(std::move(stream)),
        buffer_(shared.limits->headerLimit + shared.limits->bodyLimit + 1024),
        shared_(shared),
        limits_(*shared.limits),
        slot_(shared.table, id),
        clientIp_(std::move(clientIp)) {}

  void Run() {
    slot_.Table().Attach(slot_.Id(), std::weak_ptr<Evictable>(shared_from_this()));
    slot_.Table().SetIdle(slot_.Id(), true);
    if constexpr (kTls) {
      net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        self->tcp().expires_after(self->limits_.handshakeTimeout);
        self->stream_.async_handshake(
            net::ssl::stream_base::server,
            beast::bind_front_handler(&Session::onHandshake, self->shared_from_this()));
      });
    } else {
      net::dispatch(stream_.get_executor(),
                    beast::bind_front_handler(&Session::doRead, shared_from_this()));
    }
  }

  // The table took the slot back to admit a newer connection: the pending read or handshake
  // ends with the socket.
  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->tcp().socket().close(ignored);
    });
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // A failed handshake (plain HTTP on the TLS port, a refused client certificate, a time-out)
  // ends the connection without an answer.
  void onHandshake(beast::error_code ec) {
    slot_.Table().HandshakeDone(slot_.Id());
    if (ec) {
      slot_.Table().HandshakeFailed(clientIp_, ec.message());
      beast::error_code ignored;
      tcp().socket().close(ignored);
      return;
    }
    doRead();
  }

  void doRead() {
    slot_.Table().SetIdle(slot_.Id(), true);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    parser_->body_limit(limits_.bodyLimit);
    tcp().expires_after(limits_.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    slot_.Table().SetIdle(slot_.Id(), false);
    if (ec == http::error::end_of_stream) return shutdown();
    // Fixed text: the status texts of unreadable requests
    if (ec == http::error::header_limit) return sendError(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return sendError(413, "Request Entity Too Large");
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) return;
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      // Fixed text
      return sendError(400, "Bad Request");
    }
    if (ec) return;  // connection reset or similar: nothing to answer

    http::request<http::string_body> req = parser_->release();
    // A transfer coding other than plain "chunked" leaves the body's length unknown (and the
    // parser has not read it as chunks): answered 400, and the connection closed, so that no
    // part of such a body is ever read as a request of its own.
    if (const auto codings = req.count(http::field::transfer_encoding);
        codings > 1 ||
        (codings == 1 && !beast::iequals(req[http::field::transfer_encoding], "chunked"))) {
      // Fixed text
      return sendError(400, "Bad Request");
    }
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.clientIp = clientIp_;
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const Reply reply{req.version(), req.keep_alive(), req.method() == http::verb::head};
    if (shared_.auth) return authenticate(std::move(request), reply);
    route(std::move(request), reply);
  }

  // Decides the request's credential before its chain runs. What the memory of successes
  // cannot answer is checked on the check pool; the session waits without a thread and goes
  // on, on its strand, when the check is done. A client address the pool refuses is answered
  // 429 at once, and so is a request whose check made room for a newcomer's.
  void authenticate(Request request, Reply reply) {
    auto step = shared_.auth->Begin(request.headers);
    if (auto* verdict = std::get_if<AuthVerdict>(&step)) {
      request.auth = std::move(*verdict);
      return route(std::move(request), reply);
    }
    auto pending = std::make_shared<PendingCheck>(std::move(std::get<PendingCheck>(step)));
    auto waiting = std::make_shared<Request>(std::move(request));
    auto refused = shared_.checks->Submit(
        AddressKey(clientIp_),
        [self = shared_from_this(), pending, waiting, reply] {
          waiting->auth = self->shared_.auth->Finish(*pending);
          const bool right = waiting->auth.outcome == AuthVerdict::Outcome::kAccepted;
          net::post(self->stream_.get_executor(),
                    [self, waiting, reply] { self->routeWhenDue(waiting, reply); });
          return right;
        },
        [self = shared_from_this(), pending, waiting, reply](std::chrono::seconds wait) {
          // Made room for a newcomer's check: answered as a refusal of the pool.
          net::post(self->stream_.get_executor(), [self, pending, waiting, reply, wait] {
            waiting->auth =
                AuthVerdict{AuthVerdict::Outcome::kThrottled, pending->UserName(), wait};
            self->route(std::move(*waiting), reply);
          });
        });
    if (refused) {
      waiting->auth = AuthVerdict{AuthVerdict::Outcome::kThrottled, pending->UserName(), *refused};
      route(std::move(*waiting), reply);
    }
  }

  // Routes a checked request, not before the time its verdict names: a refusal after a cheap
  // check waits here, on a timer, while the check pool goes on with other checks.
  void routeWhenDue(std::shared_ptr<Request> request, Reply reply) {
    if (request->auth.notBefore <= std::chrono::steady_clock::now()) {
      return route(std::move(*request), reply);
    }
    authTimer_.expires_at(request->auth.notBefore);
    authTimer_.async_wait([self = shared_from_this(), request, reply](beast::error_code) {
      self->route(std::move(*request), reply);
    });
  }

  // Runs the request's chain: a route reading the store on the load threads, any other here.
  // A request the authentication refused is answered here too: it never reaches its route, so
  // it has no reason to queue behind the loads.
  void route(Request request, Reply reply) {
    const bool admitted = !shared_.auth || request.auth.outcome == AuthVerdict::Outcome::kAccepted;
    if (admitted && shared_.router->KindOf(request) == RouteKind::kBlocking) {
      return handOff(std::move(request), reply);
    }
    Response response;
    try {
      response = shared_.router->Handle(request);
    } catch (...) {
      // The router's recovery middleware normally catches; this is the last line of defence.
      // Fixed text
      log::Error("Unhandled failure answering {} {}", log::EscapeControls(request.method),
                 log::EscapeControls(request.target));
      response = Response{};
      response.status = 500;
    }
    send(reply, std::move(response));
  }

  // Runs a route that reads the store on the load threads; this thread goes on with other
  // connections. While it runs, the connection is watched: a client that goes away cancels it.
  void handOff(Request request, Reply reply) {
    tcp().expires_never();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    watching_ = true;
    watchPeer(cancelled);
    std::weak_ptr<LoadPool> pool = shared_.loads;
    shared_.loads->Submit(
        [self = shared_from_this(), request = std::move(request), reply, cancelled, pool] {
          auto isCancelled = [cancelled, pool] {
            if (cancelled->load()) return true;
            auto loads = pool.lock();
            return !loads || loads->Stopping();
          };
          Response response;
          try {
            response = self->shared_.router->Handle(request, isCancelled);
          } catch (...) {
            // Fixed text
            log::Error("Unhandled failure answering {} {}", log::EscapeControls(request.method),
                       log::EscapeControls(request.target));
            response = Response{};
            response.status = 500;
          }
          net::post(self->stream_.get_executor(),
                    [self, reply, response = std::move(response)]() mutable {
                      // Ends the watch: a wait or a timer still pending sees watching_ false.
                      self->watching_ = false;
                      beast::error_code ignored;
                      self->tcp().socket().cancel(ignored);
                      self->watchTimer_.cancel();
                      if (self->peerGone_) return;
                      self->send(reply, std::move(response));
                    });
        });
  }

  enum class Peer { kQuiet, kData, kGone };

  // What the socket tells of the client, without reading: the end of its stream (even behind
  // bytes not read yet) or a reset means it has gone.
  Peer peerState() {
    pollfd p{tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return Peer::kQuiet;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Peer::kGone;
    return (p.revents & POLLIN) != 0 ? Peer::kData : Peer::kQuiet;
  }

  // Waits for the socket to become readable while a request runs elsewhere, then looks at the
  // client. A wake-up with nothing to read waits again. Bytes waiting (a pipelined request, a
  // TLS record such as a closing alert) are left for the next read; since they keep the socket
  // readable, the client is then looked at again after a pause instead.
  void watchPeer(std::shared_ptr<std::atomic<bool>> cancelled) {
    tcp().socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), cancelled = std::move(cancelled)](beast::error_code ec) {
          if (ec || !self->watching_) return;  // the answer is ready
          self->lookAtPeer(std::move(cancelled));
        });
  }

  void lookAtPeer(std::shared_ptr<std::atomic<bool>> cancelled) {
    switch (peerState()) {
      case Peer::kGone:
        peerGone_ = true;
        cancelled->store(true);
        return;
      case Peer::kQuiet:
        return watchPeer(std::move(cancelled));
      case Peer::kData:
        watchTimer_.expires_after(kWatchPause);
        watchTimer_.async_wait(
            [self = shared_from_this(), cancelled = std::move(cancelled)](beast::error_code ec) {
              if (ec || !self->watching_) return;
              self->lookAtPeer(std::move(cancelled));
            });
        return;
    }
  }

  void sendError(unsigned status, std::string_view text) {
    Response response;
    response.status = status;
    // Fixed text
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::string(text);
    send(Reply{11, false, false}, std::move(response));
  }

  template <class Body>
  void prepare(http::response<Body>& res, const Response& response, bool keepAlive) {
    // Fixed text: the header names and values the server sets
    res.set(http::field::server, "vek");
    res.set("X-Content-Type-Options", "nosniff");
    if (!response.contentType.empty()) res.set(http::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.keep_alive(keepAlive);
  }

  void send(Reply reply, Response response) {
    if (response.spooled) {
      auto res = std::make_shared<http::response<SpooledBodyType>>(
          static_cast<http::status>(response.status), reply.version, std::move(*response.spooled));
      prepare(*res, response, reply.keepAlive);
      res->prepare_payload();
      return write(res, reply);
    }
    if (response.file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(response.file->path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(
            http::status::ok, reply.version, std::move(body));
        prepare(*res, response, reply.keepAlive);
        res->prepare_payload();
        return write(res, reply);
      }
      // Fixed text: the log message and the answer
      log::Error("Internal server error: unable to open the file to send");
      response = Response{};
      response.status = 500;
      response.contentType = "text/plain; charset=utf-8";
      response.body = "500 Internal Server Error";
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), reply.version);
    prepare(*res, response, reply.keepAlive);
    res->body() = std::move(response.body);
    res->prepare_payload();
    write(res, reply);
  }

  // Bytes of the answer still in the socket's send queue, or -1 when unknown.
  long unsent() {
    int queued = 0;
    if (::ioctl(tcp().socket().native_handle(), SIOCOUTQ, &queued) != 0) return -1;
    return queued;
  }

  // While an answer is written, looks every kStallCheck at the socket's send queue: a client
  // that has taken nothing of it since the last look (the queue full and unchanged) counts as
  // idle, so a full table may close it to admit a new client; one that reads again counts as
  // busy again.
  void watchWrite(long lastUnsent) {
    writeTimer_.expires_after(kStallCheck);
    writeTimer_.async_wait([self = shared_from_this(), lastUnsent](beast::error_code ec) {
      if (ec || !self->writing_) return;
      const long now = self->unsent();
      const bool stalled = now > 0 && now == lastUnsent;
      self->slot_.Table().SetIdle(self->slot_.Id(), stalled);
      self->watchWrite(now);
    });
  }

  // Writes the answer; to HEAD only its head, whose Content-Length is the body's that GET gets.
  template <class Body>
  void write(std::shared_ptr<http::response<Body>> res, Reply reply) {
    tcp().expires_after(limits_.writeTimeout);
    writing_ = true;
    watchWrite(-1);
    auto written = [self = shared_from_this(), keepAlive = reply.keepAlive](beast::error_code ec,
                                                                            std::size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      self->slot_.Table().SetIdle(self->slot_.Id(), false);
      if (ec) return;
      if (!keepAlive) return self->shutdown();
      self->doRead();
    };
    if (!reply.head) {
      http::async_write(stream_, *res,
                        [res, written = std::move(written)](beast::error_code ec, std::size_t n) {
                          written(ec, n);
                        });
      return;
    }
    auto serializer = std::make_shared<http::response_serializer<Body>>(*res);
    http::async_write_header(stream_, *serializer,
                             [res, serializer, written = std::move(written)](
                                 beast::error_code ec, std::size_t n) { written(ec, n); });
  }

  void shutdown() {
    if constexpr (kTls) {
      // The closing alert first, so the client can tell the end from a cut-off answer. The
      // client's own alert is waited for only briefly, and meanwhile the connection counts as
      // idle: a client that never sends it cannot hold the slot.
      slot_.Table().SetIdle(slot_.Id(), true);
      tcp().expires_after(std::min(kCloseWait, limits_.writeTimeout));
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        self->tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    } else {
      beast::error_code ec;
      tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  std::shared_ptr<net::ssl::context> tls_;  // before stream_, which refers to it
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  SessionShared shared_;
  const ServerLimits& limits_;
  ConnectionSlot slot_;
  std::string clientIp_;
  // Seen by the connection's strand only.
  bool peerGone_ = false;
  bool watching_ = false;  // a request runs on the load threads and its client is watched
  net::steady_timer watchTimer_{stream_.get_executor()};
  net::steady_timer authTimer_{stream_.get_executor()};  // holds back a padded refusal
  bool writing_ = false;  // an answer is being written (watchWrite looks at it)
  net::steady_timer writeTimer_{stream_.get_executor()};
};

}  // namespace

void StartSession(tcp::socket socket, std::string clientIp, ConnectionTable::Id id,
                  std::shared_ptr<net::ssl::context> tls, const SessionShared& shared) {
  if (tls) {
    TlsStream stream(std::move(socket), *tls);
    std::make_shared<Session<TlsStream>>(std::move(stream), std::move(tls), std::move(clientIp), id,
                                         shared)
        ->Run();
  } else {
    std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), nullptr,
                                           std::move(clientIp), id, shared)
        ->Run();
  }
}

}  // namespace vek::server
