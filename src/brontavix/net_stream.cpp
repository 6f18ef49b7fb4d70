/*
 * Opens a non-blocking TCP connection and carries bytes over it, in the clear or through OpenSSL.
 * Dial makes the stream, StartTls may then put TLS on top, and ReadSome and WriteAll pick the TLS
 * or the plain path by whether ssl_ is set. Both paths try the call first and go to wait, which
 * polls against deadline_, when the socket would block. On the TLS path OpenSSL reaches the socket
 * through BioFns, which leaves the errno of a failing call in bio_ for sslRetry to turn into a
 * message. Failures come back as causes, with the time-out ones marked as such.
 */
#include "brontavix/net_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brontavix/resolver.h"

namespace brontavix {

// Fixed text: the form of an OpenSSL error
CausePtr opensslError(const std::string& what) {
  // Takes every queued error, oldest first, so the text reads "what: first; second", or just
  // `what` when the queue is empty. Emptying the queue also matters for the next TLS call, because
  // SSL_get_error looks at it.
  std::string text = what;
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return PlainError::New(text);
}

namespace {

// The system's text for an errno value, starting in lower case like the rest of our texts.
std::string errnoText(int err) {
  char buf[128];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the returned
  // pointer is what counts. "Connection refused" becomes "connection refused".
  std::string text(strerror_r(err, buf, sizeof buf));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A socket BIO that sends with MSG_NOSIGNAL, so that a peer closing the connection yields an
// error instead of a SIGPIPE that would end the process.
struct BioFns {
  static int write(BIO* b, const char* data, int len) {
    auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(st->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
      // Saved at once, since later calls may change errno before sslRetry builds its message.
      st->lastErrno = errno;
      // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send
      // buffer would look like a broken connection.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
      return -1;
    }
    return static_cast<int>(n);
  }
  static int read(BIO* b, char* data, int len) {
    auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(st->fd, data, static_cast<std::size_t>(len), 0);
    if (n < 0) {
      st->lastErrno = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
      return -1;
    }
    // A 0 here means the peer closed. lastErrno keeps the 0 set before the TLS call, which lets
    // sslRetry tell an end of stream from a socket error.
    return static_cast<int>(n);
  }
  // OpenSSL flushes the BIO during the handshake and takes a result of 0 as a failure. Nothing is
  // buffered here, so a flush has nothing to do and reports success.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int create(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised. The state
    // it works on is attached later, in StartTls.
    BIO_set_init(b, 1);
    return 1;
  }
};

// No destroy function is set, so freeing the BIO leaves the descriptor open; closing it stays with
// UniqueFd.
BIO_METHOD* socketBioMethod() {
  // Created once and kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brontavix socket");
    BIO_meth_set_write(m, &BioFns::write);
    BIO_meth_set_read(m, &BioFns::read);
    BIO_meth_set_ctrl(m, &BioFns::ctrl);
    BIO_meth_set_create(m, &BioFns::create);
    return m;
  }();
  return method;
}

// Splits "host:port" or "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  // The last colon is the separator, because a v6 host has colons of its own: "[::1]:3000" gives
  // host "::1" and port "3000". "host:" fails for its empty port.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// Rounds up, so that 0 means the deadline has really been reached: 0.3 ms left gives 1, where
// cutting off would give 0 and an early time-out. Long waits are capped at the largest int that
// poll takes.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Forgotten even when close fails. Linux has normally freed the number by then, and a second
  // close could hit a descriptor that another thread has just been given.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

NetStream::NetStream(Key, UniqueFd fd, std::string address)
    : fd_(std::move(fd)), address_(std::move(address)) {
  // Only a copy of the number; fd_ remains the owner.
  bio_.fd = fd_.get();
}

// The result is dropped here, so a caller that wants to know of a failing close has to call Close
// itself.
NetStream::~NetStream() { Close(); }

// Fixed text: the dial error messages
std::expected<std::unique_ptr<NetStream>, CausePtr> NetStream::Dial(
    const std::string& address, std::chrono::nanoseconds timeout) {
  // One deadline is shared by all the addresses, so a slow first address leaves less time for the
  // next.
  const auto deadline = Clock::now() + timeout;
  std::string host, port;
  if (!splitAddress(address, host, port)) {
    return std::unexpected(PlainError::New("dial tcp " + address + ": missing port in address"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(PlainError::New("dial tcp: lookup " + host + ": " + ::gai_strerror(rc)));
  }
  // Frees the address list on each way out of the loop below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  // Holds the failure of the latest address tried, which is the one reported when none connects.
  CausePtr last = PlainError::New("dial tcp " + address + ": no address");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = PlainError::New("dial tcp " + address + ": socket: " + errnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // On a non-blocking socket EINPROGRESS is the normal answer: the connect goes on and poll
    // tells when it has ended.
    if (rc != 0 && errno != EINPROGRESS) {
      last = PlainError::New("dial tcp " + address + ": connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, remainingMs(deadline));
      } while (n < 0 && errno == EINTR);
      // Returns instead of trying the next address, since the shared deadline has passed.
      if (n == 0) {
        return std::unexpected(PlainError::New("dial tcp " + address + ": i/o timeout", true));
      }
      // Writable only means that the connect has ended, well or badly. SO_ERROR holds the outcome,
      // with 0 for connected.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        last = PlainError::New("dial tcp " + address + ": connect: " + errnoText(soErr));
        continue;
      }
    }
    // Sends small writes at once instead of holding them back to be merged. The result is ignored,
    // so a failure here does not fail the dial.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<NetStream>(Key{}, std::move(fd), address);
  }
  return std::unexpected(last);
}

// Fixed text: the time-out and poll error messages
CauseStatus NetStream::wait(short events, const char* op) const {
  pollfd p{fd_.get(), events, 0};
  for (;;) {
    int timeoutMs = -1;
    // The time left is worked out anew on each turn, so a poll cut short by a signal does not
    // extend the wait. With no deadline the -1 makes poll wait forever.
    if (deadline_) {
      timeoutMs = remainingMs(*deadline_);
      if (timeoutMs == 0) break;
    }
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return {};  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) {
      return std::unexpected(
          PlainError::New(std::string(op) + " tcp " + address_ + ": poll: " + errnoText(errno)));
    }
  }
  return std::unexpected(
      PlainError::New(std::string(op) + " tcp " + address_ + ": i/o timeout", true));
}

// Fixed text: the read and write error messages
CauseStatus NetStream::sslRetry(int ret, const char* op) {
  // Must directly follow the TLS call on the same thread, as it judges by `ret` and by this
  // thread's error queue. A read can ask for WANT_WRITE and a write for WANT_READ, so the wait
  // follows the answer and not `op`.
  int e = SSL_get_error(ssl_.get(), ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return wait(POLLIN, op);
    case SSL_ERROR_WANT_WRITE:
      return wait(POLLOUT, op);
    case SSL_ERROR_ZERO_RETURN:
      return std::unexpected(PlainError::New("EOF"));
    case SSL_ERROR_SYSCALL:
      // Looks in order of detail: OpenSSL's own errors, then the errno the BIO saved, and with
      // neither the peer has simply closed.
      if (ERR_peek_error() != 0) {
        return std::unexpected(opensslError(std::string(op) + " tls " + address_));
      }
      if (bio_.lastErrno != 0) {
        return std::unexpected(PlainError::New(std::string(op) + " tcp " + address_ + ": " +
                                               errnoText(bio_.lastErrno)));
      }
      return std::unexpected(PlainError::New("EOF"));
    default:
      return std::unexpected(opensslError(std::string(op) + " tls " + address_));
  }
}

// Fixed text: the TLS error messages
CauseStatus NetStream::StartTls(SSL_CTX* ctx, const std::string& serverName,
                                Clock::time_point deadline) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return std::unexpected(opensslError("SSL_new"));
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) return std::unexpected(opensslError("BIO_new"));
  // OpenSSL keeps this pointer for as long as the BIO lives. It stays valid because a NetStream
  // cannot be copied or moved and Close frees ssl_ before bio_ goes.
  BIO_set_data(bio, &bio_);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  // An IP address is matched against the certificate's address entries and sent without a server
  // name, as SNI carries only DNS names. For a DNS name the first call tells the server which host
  // is wanted and the second sets the name that the certificate must match.
  if (IsIPLiteral(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str()) != 1) {
      return std::unexpected(opensslError("setting TLS name " + serverName));
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), serverName.c_str()) != 1) {
      return std::unexpected(opensslError("setting TLS name " + serverName));
    }
  }
  // Stored before the handshake because sslRetry works on ssl_ and wait on deadline_. The deadline
  // stays in force for later reads and writes until SetDeadline changes it.
  ssl_ = std::move(ssl);
  deadline_ = deadline;
  for (;;) {
    bio_.lastErrno = 0;
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    long verify = SSL_get_verify_result(ssl_.get());
    CauseStatus again = sslRetry(rc, "handshake");
    if (again) continue;
    // The reason for rejecting the certificate says more than the general handshake error, so it
    // takes that error's place.
    if (verify != X509_V_OK) {
      return std::unexpected(PlainError::New("tls: failed to verify certificate: " +
                                             std::string(X509_verify_cert_error_string(verify))));
    }
    return again;
  }
}

// Fixed text: the certificate error messages
CauseStatus NetStream::VerifyHostName(const std::string& name) const {
  X509* cert = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
  if (cert == nullptr) return std::unexpected(PlainError::New("tls: no peer certificate"));
  int ok = IsIPLiteral(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                             : X509_check_host(cert, name.data(), name.size(), 0, nullptr);
  // 0 means no match and a negative value an error in the check itself, so only 1 passes.
  if (ok != 1)
    return std::unexpected(PlainError::New("x509: certificate is not valid for " + name));
  return {};
}

// Fixed text: the read error messages
std::expected<std::size_t, CausePtr> NetStream::ReadSome(std::uint8_t* buf, std::size_t len) {
  if (ssl_) {
    for (;;) {
      std::size_t n = 0;
      bio_.lastErrno = 0;
      // An old error left on the queue would make SSL_get_error misjudge this call.
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_.get(), buf, len, &n);
      if (rc == 1) return n;
      if (CauseStatus again = sslRetry(rc, "read"); !again) return std::unexpected(again.error());
    }
  }
  // Tries before it waits, so bytes that have already arrived are returned even when the deadline
  // has passed.
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(PlainError::New("EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(PlainError::New("read tcp " + address_ + ": " + errnoText(errno)));
    }
    if (CauseStatus ready = wait(POLLIN, "read"); !ready) return std::unexpected(ready.error());
  }
}

// Fixed text: the write error messages
CauseStatus NetStream::WriteAll(const std::uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  // `done` moves only by what was accepted: if 4 of 10 bytes go out, the next call starts at buf +
  // 4 with 6. After a TLS retry it is unchanged, which gives OpenSSL the same buffer and length
  // again, as it requires.
  while (done < len) {
    if (ssl_) {
      std::size_t n = 0;
      bio_.lastErrno = 0;
      ERR_clear_error();
      int rc = SSL_write_ex(ssl_.get(), buf + done, len - done, &n);
      if (rc == 1) {
        done += n;
        continue;
      }
      if (CauseStatus again = sslRetry(rc, "write"); !again) return again;
      continue;
    }
    ssize_t n = ::send(fd_.get(), buf + done, len - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(PlainError::New("write tcp " + address_ + ": " + errnoText(errno)));
    }
    if (CauseStatus ready = wait(POLLOUT, "write"); !ready) return ready;
  }
  return {};
}

CauseStatus NetStream::Close() {
  // Makes a second Close, such as the one from the destructor, do nothing.
  if (fd_.get() < 0) return {};
  if (ssl_) {
    // Best effort close notify; the socket is non-blocking, so this never waits.
    SSL_shutdown(ssl_.get());
    // Drops what SSL_shutdown may have queued, so that it does not turn up in the message of
    // another stream on this thread.
    ERR_clear_error();
    ssl_.reset();
  }
  if (int err = fd_.reset(); err != 0) {
    // Fixed text
    return std::unexpected(PlainError::New("close tcp " + address_ + ": " + errnoText(err)));
  }
  return {};
}

}  // namespace brontavix
