/*
 * Opens, reads, writes and closes one connection to a node, plain or over TLS, with optional
 * inflating of what is read. The buffer comes from a shared pool when dialling and goes back in
 * Close. SetTimeout only stores limits; Write and Read turn them into a stream deadline as they
 * go. A transfer that fails on the stream passes through `fail`, which closes the connection for
 * good. For compressed data, initInflater must be called with the compressed length before Read.
 */
#include "brontavix/connection.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>

#include "brontavix/buffer_pool.h"
#include "brontavix/connection_internal.h"
#include "brontavix/logger.h"
#include "brontavix/net_stream.h"
#include "brontavix/node_link.h"

namespace brontavix {

// A zlib reader over the next `limit` bytes of the stream (the compressed part of a message).
class Inflater {
  // Only New makes an Inflater: the key to its constructor is private.
  class Key {
    Key() = default;
    friend class Inflater;
  };

 public:
  Inflater(Key, std::size_t limit) : remaining_(limit), in_(16384) {}
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&zs_); }

  static std::expected<std::unique_ptr<Inflater>, CausePtr> New(std::size_t limit) {
    auto in = std::make_unique<Inflater>(Key{}, limit);
    if (int rc = inflateInit(&in->zs_); rc != Z_OK) {
      in->initialised_ = false;
      // Fixed text
      return std::unexpected(
          PlainError::New("zlib: cannot open inflater (" + std::to_string(rc) + ")"));
    }
    return in;
  }

  // Inflates at most `len` bytes into `dst`, pulling compressed bytes from `stream`.
  std::expected<std::size_t, CausePtr> Read(NetStream& stream, std::uint8_t* dst, std::size_t len) {
    // Fixed text
    if (ended_) return std::unexpected(PlainError::New("EOF"));
    zs_.next_out = dst;
    // zlib counts output in a uInt, so a request is capped at 2^30 bytes; a larger one comes back
    // partly filled and Connection::Read asks again.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
    const uInt wanted = zs_.avail_out;
    // Runs until some output appears or the stream ends, so the result may be shorter than `len`.
    // `len` must be above 0, as otherwise there is no output to wait for.
    while (zs_.avail_out == wanted) {
      if (zs_.avail_in == 0) {
        // Fixed text
        if (remaining_ == 0) return std::unexpected(PlainError::New("zlib: unexpected EOF"));
        // Never asks for more than the compressed part has left, so bytes that follow it stay in
        // the stream: with a limit of 20000, a full first read of 16384 leaves at most 3616 for
        // the next.
        auto n = stream.ReadSome(in_.data(), std::min(in_.size(), remaining_));
        if (!n) return std::unexpected(n.error());
        remaining_ -= *n;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(*n);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only means that inflate could make no progress with what it had; the loop goes
      // on and fetches more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Fixed text
        return std::unexpected(
            PlainError::New(std::string("zlib: ") + (zs_.msg != nullptr ? zs_.msg : "error")));
      }
    }
    return static_cast<std::size_t>(wanted - zs_.avail_out);
  }

  bool ended() const { return ended_; }

 private:
  z_stream zs_{};
  bool initialised_ = true;
  std::size_t remaining_;
  std::vector<std::uint8_t> in_;
  bool ended_ = false;
};

// A timeout of a plain cause becomes TIMEOUT; a cause that is already a library error is wrapped
// as a network error without being asked. While dialling there is no connection yet, so no node is
// attached.
Error errToBrontavixErr(const Connection* connection, const CausePtr& error) {
  const bool isLibraryError = dynamic_cast<const BrontavixError*>(error.get()) != nullptr;
  Error e = (!isLibraryError && error->Timeout()) ? newErrorAndWrap(error, ResultCode::TIMEOUT)
                                                  : newWrapNetworkError(error);
  if (connection != nullptr) e->setNode(connection->node());
  return e;
}

Connection::Connection(Key, std::unique_ptr<NetStream> stream, std::string address)
    : conn_(std::move(stream)), connected_(true), address_(std::move(address)) {}

Connection::~Connection() { Close(); }

namespace detail {

struct ConnectionAccess {
  static std::unique_ptr<Connection> open(std::unique_ptr<NetStream> stream, std::string address,
                                          std::vector<std::uint8_t> buffer,
                                          std::chrono::nanoseconds timeout) {
    auto c = std::make_unique<Connection>(Connection::Key{}, std::move(stream), std::move(address));
    c->dataBuffer_ = std::move(buffer);
    // Counted from the end of the dial, so a TLS handshake gets a full timeout of its own: with 5
    // s, both together may take close to 10 s.
    c->deadline_ = Connection::Clock::now() + timeout;
    c->socketTimeout_ = timeout;
    return c;
  }
};

std::expected<std::unique_ptr<Connection>, Error> newConnection(const std::string& address,
                                                                std::chrono::nanoseconds timeout) {
  // A zero or negative timeout selects the default here, not an unlimited wait.
  if (timeout.count() <= 0) timeout = kDefaultDialTimeout;
  std::vector<std::uint8_t> buffer = BufferPool::Default().Get();
  auto stream = NetStream::Dial(address, timeout);
  if (!stream) {
    // No connection exists yet whose Close would return the buffer.
    BufferPool::Default().Put(std::move(buffer));
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug, [&] {
      return "Connection to address `" + address +
             "` failed to establish with error: " + stream.error()->Error();
    });
    return std::unexpected(errToBrontavixErr(nullptr, stream.error()));
  }
  return ConnectionAccess::open(std::move(*stream), address, std::move(buffer), timeout);
}

}  // namespace detail

// Fixed text: the messages of a connection that fails to establish
std::expected<std::unique_ptr<Connection>, Error> Connection::NewConnection(
    const ClientPolicy& policy, const Host& host) {
  const std::string address = host.String();
  auto made = detail::newConnection(address, policy.Timeout);
  if (!made) return made;
  std::unique_ptr<Connection> c = std::move(*made);
  if (!policy.TlsConfig) return c;

  // Closes the stream after a TLS failure; a failing close is chained in front of `err`.
  auto closeAfter = [&](Error err, const char* what) {
    // The stream is closed directly first, because Connection::Close only logs a failing close and
    // the caller's error chain would lack it.
    if (CauseStatus closed = c->conn_->Close(); !closed) {
      Logger::Default().LogLazy(LogLevel::kWarning, [&] {
        return std::string("Closing connection after ") + what +
               " error failed: " + closed.error()->Error();
      });
      err = chainErrors(newWrapNetworkError(closed.error()), err);
    }
    c->Close();
    return std::unexpected(err);
  };

  CauseStatus handshake;
  if (host.TLSName.empty()) {
    handshake = std::unexpected(PlainError::New(
        "tls: host " + address + " has no TLS name, so its certificate cannot be verified"));
  } else {
    handshake = c->conn_->StartTls(policy.TlsConfig->context(), host.TLSName, c->deadline_);
  }
  if (!handshake) return closeAfter(newWrapNetworkError(handshake.error()), "handshake");

  if (CauseStatus verify = c->conn_->VerifyHostName(host.TLSName); !verify) {
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Connection to address `" + address +
             "` failed to establish with error: " + verify.error()->Error();
    });
    return closeAfter(newWrapNetworkError(verify.error()), "VerifyHostName");
  }
  return c;
}

void Connection::SetTimeout(Clock::time_point deadline, std::chrono::nanoseconds socketTimeout) {
  deadline_ = deadline;
  socketTimeout_ = socketTimeout;
}

// Picks the earlier of the total deadline and `now` plus the socket timeout. A default time point
// means no total deadline; with no socket timeout either, the result is nullopt. At 10 s with a
// deadline of 12 s, a socket timeout of 1 s gives 11 s and one of 5 s gives 12 s.
std::expected<std::optional<Connection::Clock::time_point>, Error> Connection::nextSocketDeadline(
    Clock::time_point now, Clock::time_point deadline, std::chrono::nanoseconds socketTimeout) {
  if (deadline == Clock::time_point{}) {
    if (socketTimeout.count() > 0) return now + socketTimeout;
    return std::nullopt;
  }
  if (now > deadline) return std::unexpected(newError(ResultCode::TIMEOUT));
  Clock::time_point socketDeadline = deadline;
  if (socketTimeout.count() > 0) socketDeadline = std::min(deadline, now + socketTimeout);
  // At least 1 ms is granted: with 0.2 ms left, the socket deadline lies 0.8 ms past the total
  // one.
  return std::max(socketDeadline, now + std::chrono::milliseconds(1));
}

std::optional<Connection::Clock::time_point> Connection::socketDeadline() const {
  if (!conn_) return std::nullopt;
  return conn_->Deadline();
}

Status Connection::updateDeadline() {
  auto socketDeadline = nextSocketDeadline(Clock::now(), deadline_, socketTimeout_);
  if (!socketDeadline) return std::unexpected(socketDeadline.error());
  conn_->SetDeadline(*socketDeadline);
  return {};
}

// The error is built and the node's counters are raised before Close, which drops `node_`.
Error Connection::fail(const CausePtr& cause) {
  Error e = errToBrontavixErr(this, cause);
  if (auto n = node()) {
    n->AddSocketError();
    n->AddConnectionFailed();
  }
  Close();
  return e;
}

std::expected<std::size_t, Error> Connection::Write(std::span<const std::uint8_t> buffer) {
  // Fixed text
  if (!conn_) return std::unexpected(fail(PlainError::New("write: connection is closed")));
  // Set once for the whole buffer, unlike in Read, which sets it again per chunk.
  if (auto set = updateDeadline(); !set) return std::unexpected(fail(set.error()));
  CauseStatus written = conn_->WriteAll(buffer.data(), buffer.size());
  if (written) return buffer.size();
  const CausePtr& cause = written.error();
  // Fixed text
  Logger::Default().LogLazy(LogLevel::kDebug,
                            [&] { return "Failed to send command: " + cause->Error(); });
  return std::unexpected(fail(cause));
}

std::expected<std::size_t, Error> Connection::Read(std::span<std::uint8_t> buffer,
                                                   std::size_t length) {
  // Refused before anything is read, so the connection stays open.
  if (length > buffer.size()) {
    // Fixed text
    return std::unexpected(newError(ResultCode::COMMON_ERROR, "read of", std::to_string(length),
                                    "bytes into a buffer of", std::to_string(buffer.size())));
  }
  // Fixed text
  if (!conn_) return std::unexpected(fail(PlainError::New("read: connection is closed")));
  std::size_t total = 0;
  CausePtr cause;
  while (total < length) {
    // Renewed for each chunk: the socket timeout limits every single wait, while the total
    // deadline, if set, bounds a slow but steady reply.
    if (auto set = updateDeadline(); !set) {
      cause = set.error();
      break;
    }
    auto n = compressed_ ? inflater_->Read(*conn_, buffer.data() + total, length - total)
                         : conn_->ReadSome(buffer.data() + total, length - total);
    if (!n) {
      cause = n.error();
      break;
    }
    total += *n;
    if (compressed_ && inflater_->ended() && total == length) {
      compressed_ = false;
      inflater_.reset();
    }
  }
  if (total == length) return length;
  // The loop ends early only with `cause` set, so it is not null here. Bytes already read are
  // given up with the connection.
  return std::unexpected(fail(cause));
}

void Connection::Close() {
  std::call_once(closer_, [this] {
    if (!conn_) return;
    if (auto n = node()) n->ConnectionClosed();
    if (CauseStatus closed = conn_->Close(); !closed) {
      Logger::Default().LogLazy(LogLevel::kWarning, [&] { return closed.error()->Error(); });
    }
    connected_.store(false, std::memory_order_release);
    conn_.reset();
    inflater_.reset();
    compressed_ = false;
    // Must come before the buffer returns to the pool, where another connection may pick it up.
    wipeSecrets();
    BufferPool::Default().Put(std::move(dataBuffer_));
    dataBuffer_ = {};
    node_.reset();
  });
}

void Connection::wipeSecrets() {
  // Capped in case the buffer is now smaller than the recorded count. OPENSSL_cleanse is used
  // because a plain memset could be optimised away.
  const std::size_t n = std::min(secretBytes_, dataBuffer_.size());
  if (n > 0) OPENSSL_cleanse(dataBuffer_.data(), n);
  secretBytes_ = 0;
}

// An idle timeout of 0 or less means the connection never counts as idle.
bool Connection::isIdle() const { return idleTimeout_.count() > 0 && Clock::now() > idleDeadline_; }

// Also drops a half-used inflater, so the next read starts with plain data.
void Connection::refresh() {
  idleDeadline_ = Clock::now() + idleTimeout_;
  inflater_.reset();
  compressed_ = false;
}

Status Connection::initInflater(bool enabled, std::size_t length) {
  compressed_ = enabled;
  inflater_.reset();
  if (!enabled) return {};
  auto in = Inflater::New(length);
  if (!in) {
    // Read uses `inflater_` unchecked whenever `compressed_` is set, so the flag must not stay on
    // without one.
    compressed_ = false;
    return std::unexpected(newCommonError(in.error()));
  }
  inflater_ = std::move(*in);
  return {};
}

}  // namespace brontavix
