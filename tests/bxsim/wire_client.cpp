/*
 * Implements the client side of the wire protocol over a non-blocking TCP socket, together with
 * helpers that build and parse the message bytes. A caller connects first, may then run the TLS
 * handshake on the same socket, and only after that sends and reads. Once ssl_ is set, the send
 * and read loops go through OpenSSL, otherwise straight to the socket. When an operation would
 * block, the loops poll until a deadline fixed at their start, so retries do not extend the time
 * allowed.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bxsim_test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and poll does not return early with time remaining. A deadline
// in the past gives 0, since a negative value would make poll wait forever.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads four bytes, highest first: 00 00 01 02 gives 258. The cast prevents a byte such as 0xff
// from being sign-extended over the upper bits. The caller must make sure that four bytes exist at
// this position.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

WireClient::~WireClient() { Close(); }

// May be called repeatedly. The TLS session goes before the socket it uses, and the socket is
// closed here because SSL_set_fd leaves its ownership with the caller.
void WireClient::Close() {
  ssl_.reset();
  ctx_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Also returns true when poll reports an error or a hang-up; the next socket call then brings out
// the actual cause. After an interrupting signal the remaining time is computed anew.
bool WireClient::wait(short events, Clock::time_point deadline) const {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns 0 or an errno value, and drops an earlier connection first. Only numeric IPv4 and IPv6
// addresses are accepted; a host name gives EINVAL.
int WireClient::Connect(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  Close();
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return EINVAL;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  if (errno != EINPROGRESS) {
    // Saved first because closing the socket may overwrite errno.
    const int e = errno;
    Close();
    return e;
  }
  if (!wait(POLLOUT, Clock::now() + timeout)) {
    Close();
    return ETIMEDOUT;
  }
  // Being writable only means that the attempt has ended. SO_ERROR tells whether it succeeded or,
  // for example, was refused.
  int err = 0;
  socklen_t errLen = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &errLen);
  if (err != 0) Close();
  return err;
}

// Needs a connected socket. Returns an empty string on success and otherwise a text that is never
// empty, so callers can test for empty().
std::string WireClient::StartTls(const TlsClientOptions& o, std::chrono::milliseconds timeout) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(o.caPem.data(), static_cast<int>(o.caPem.size()));
  // Adds each certificate of the text to the trust store, which keeps its own reference. The loop
  // ends when no further certificate can be read, which leaves an entry in OpenSSL's error queue;
  // that is cleared below.
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca);
    X509_free(ca);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!o.certPem.empty()) {
    BIO* cb = BIO_new_mem_buf(o.certPem.data(), static_cast<int>(o.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(o.keyPem.data(), static_cast<int>(o.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // Loading the key also fails when it does not match the certificate already set. The context
    // holds its own references, so both objects are freed on success and on failure.
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx_.get(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx_.get(), key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return "bad client certificate";
  }
  ssl_.reset(SSL_new(ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  SSL_set_tlsext_host_name(ssl_.get(), o.serverName.c_str());
  if (in6_addr a6{}; ::inet_pton(AF_INET6, o.serverName.c_str(), &a6) == 1 ||
                     ::inet_pton(AF_INET, o.serverName.c_str(), &a6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), o.serverName.c_str());
  } else {
    SSL_set1_host(ssl_.get(), o.serverName.c_str());
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a mere
    // "try again" look like a failure.
    ERR_clear_error();
    const int r = SSL_connect(ssl_.get());
    if (r == 1) return {};
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return "timeout";
      continue;
    }
    // This text remains when the queue holds no entry, as can happen when the peer just closes the
    // connection.
    char buf[256] = "handshake failed";
    if (unsigned long err = ERR_get_error()) ERR_error_string_n(err, buf, sizeof buf);
    ssl_.reset();
    return buf;
  }
}

// Sends the whole text or returns false, with five seconds for all of it. Partial writes move done
// forward, and an empty text succeeds at once.
bool WireClient::Send(const std::string& bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (ssl_) {
      std::size_t put = 0;
      // After a "try again" done is unchanged, so the same data and length are passed once more,
      // as OpenSSL requires.
      const int r = SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &put);
      if (r == 1) {
        done += put;
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      // A TLS write may have to read first, so the direction to wait for comes from the error and
      // not from the call.
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
          !wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return false;
      }
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until n bytes have arrived. On kEof and kTimeout, out is cut to what was received, so
// partial data can still be examined.
ReadResult WireClient::ReadExact(std::string& out, std::size_t n,
                                 std::chrono::milliseconds timeout) {
  out.assign(n, '\0');
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < n) {
    if (ssl_) {
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl_.get(), out.data() + done, n - done, &got);
      if (r == 1) {
        done += got;
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      // The peer's TLS close message and a failure at socket level both count as the end of the
      // stream.
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
        out.resize(done);
        return ReadResult::kEof;
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return ReadResult::kError;
      if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        out.resize(done);
        return ReadResult::kTimeout;
      }
      continue;
    }
    // A reset is treated like an orderly close below, since a peer that closes with unread input
    // may cause one.
    const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      out.resize(done);
      return ReadResult::kEof;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait(POLLIN, deadline)) {
        out.resize(done);
        return ReadResult::kTimeout;
      }
    } else {
      return ReadResult::kError;
    }
  }
  return ReadResult::kOk;
}

// Returns what arrived and whether the end was reached; false means a timeout or an error. Reading
// one byte at a time lets each received byte be kept, with one deadline shared by all reads.
std::pair<std::string, bool> WireClient::ReadToEof(std::chrono::milliseconds timeout) {
  std::string all;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string chunk;
    const auto r = ReadExact(chunk, 1, std::chrono::milliseconds(msLeft(deadline)));
    all += chunk;
    if (r == ReadResult::kEof) return {all, true};
    if (r != ReadResult::kOk) return {all, false};
  }
}

// Header and body each get the full timeout. A length above maxBody returns the message with an
// empty body and leaves the body bytes unread, so a caller must compare body.size() with length,
// as Info does.
std::optional<WireClient::Message> WireClient::ReadMessage(std::chrono::milliseconds timeout,
                                                           std::uint64_t maxBody) {
  std::string h;
  if (ReadExact(h, 8, timeout) != ReadResult::kOk) return std::nullopt;
  Message m;
  m.version = static_cast<std::uint8_t>(h[0]);
  m.type = static_cast<std::uint8_t>(h[1]);
  // The length takes six bytes, highest first: 00 00 00 00 01 02 gives 258.
  for (int i = 2; i < 8; ++i) m.length = (m.length << 8) | static_cast<unsigned char>(h[i]);
  if (m.length > maxBody) return m;
  if (ReadExact(m.body, m.length, timeout) != ReadResult::kOk) return std::nullopt;
  return m;
}

std::optional<std::string> WireClient::Info(const std::vector<std::string>& names) {
  if (!Send(InfoRequest(names))) return std::nullopt;
  auto m = ReadMessage();
  // Rejects an answer of another version or type, and one whose body was skipped as too large.
  if (!m || m->version != 2 || m->type != 1 || m->body.size() != m->length) return std::nullopt;
  return m->body;
}

// Fills the length from the last byte backwards: 258 puts 2 in h[7] and 1 in h[6]. Only the low 48
// bits fit.
std::string Header(std::uint8_t version, std::uint8_t type, std::uint64_t length) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(version);
  h[1] = static_cast<char>(type);
  for (int i = 7; i >= 2; --i, length >>= 8) h[i] = static_cast<char>(length & 0xff);
  return h;
}

std::string InfoRequest(const std::vector<std::string>& names) {
  std::string body;
  // Each name ends with a newline, including the last; an empty list gives a header with length 0.
  for (const auto& n : names) body += n + "\n";
  return Header(2, 1, body.size()) + body;
}

// The body starts with 16 bytes that hold the command and the field count, so the count is limited
// to one byte.
std::string AdminRequest(std::uint8_t command, const std::vector<Field>& fields) {
  std::string body(16, '\0');
  body[2] = static_cast<char>(command);
  body[3] = static_cast<char>(fields.size());
  for (const Field& f : fields) {
    // The size covers the id byte too: data "abc" gives 4, followed by the id and three bytes.
    const std::uint32_t size = static_cast<std::uint32_t>(f.data.size() + 1);
    for (int s = 24; s >= 0; s -= 8) body += static_cast<char>((size >> s) & 0xff);
    body += static_cast<char>(f.id);
    body += f.data;
  }
  return Header(2, 2, body.size()) + body;
}

// Reads the layout that AdminRequest writes, with the result code in the second byte. Anything cut
// short or inconsistent gives nullopt.
std::optional<AdminReply> ParseAdminReply(const std::string& body) {
  if (body.size() < 16) return std::nullopt;
  AdminReply r;
  r.resultCode = static_cast<std::uint8_t>(body[1]);
  r.command = static_cast<std::uint8_t>(body[2]);
  const unsigned count = static_cast<unsigned char>(body[3]);
  std::size_t at = 16;
  for (unsigned i = 0; i < count; ++i) {
    if (at + 5 > body.size()) return std::nullopt;
    const std::uint32_t size = be32(body, at);
    // A size of 0 would leave no room for the id and make size - 1 below wrap around. The second
    // test keeps the field within the body.
    if (size == 0 || at + 4 + size > body.size()) return std::nullopt;
    // If an id occurs twice, the later field replaces the earlier one.
    r.fields[static_cast<std::uint8_t>(body[at + 4])] = body.substr(at + 5, size - 1);
    at += 4 + size;
  }
  // Bytes left over after the announced fields make the reply invalid.
  if (at != body.size()) return std::nullopt;
  return r;
}

// Splits each line at its first tab, so later tabs stay in the value. A line without a tab gets an
// empty value, and a repeated name keeps the last one.
std::map<std::string, std::string> ParseInfo(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // Accepts a last line without a newline; start then moves past the end and the loop stops.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      out[line] = "";
    } else {
      out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace bxsim_test
