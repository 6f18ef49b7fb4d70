// Blocking HTTPS test client: OpenSSL over a POSIX socket with send and receive deadlines.
#include "server/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace vek::server::testing {
namespace {

// Opens a TLS connection to the loopback address with the trust anchor, client certificate,
// highest version and suites the caller chose, then either performs one GET or sends a request and
// drops the connection. Both uses go through connectTls, which returns the context, socket and SSL
// object as one owning bundle, or a reason drawn from OpenSSL's error queue. TlsGet reads until
// the connection ends, so it asks the server to close after the answer. The deleters let
// unique_ptr own the OpenSSL objects, so an early return releases them.
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Drains the thread's OpenSSL error queue, oldest entry first, joining the entries to `what` with
// colons. When the queue is empty the result is `what` alone.
std::string errors(const std::string& what) {
  std::string text = what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  return text;
}

// The BIO reads straight from the string's memory without copying it, so `pem` must outlive the
// returned object.
std::unique_ptr<BIO, BioFree> memBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace {

// Members are destroyed in reverse order: the SSL object, then the socket, then the context.
// SSL_set_fd does not hand over the descriptor, so Fd alone closes it.
struct Connected {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<Fd> fd;
  std::unique_ptr<SSL, SslFree> ssl;
};

// A connection to 127.0.0.1:`port` with the handshake done.
std::expected<Connected, std::string> connectTls(std::uint16_t port,
                                                 const TlsClientOptions& options) {
  // Entries left by an earlier call on this thread would otherwise show up in errors() and could
  // mislead SSL_get_error.
  ERR_clear_error();
  Connected c;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = c.ctx.get();
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
  if (!options.cipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str()) != 1) {
    return std::unexpected(errors("cipher list"));
  }
  {
    auto bio = memBio(options.caPem);
    std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The store takes its own reference, so `ca` may be released at the end of this block.
    if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) != 1) {
      return std::unexpected(errors("test CA"));
    }
  }
  if (!options.certPem.empty()) {
    auto certBio = memBio(options.certPem);
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    auto keyBio = memBio(options.keyPem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together.
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      return std::unexpected(errors("client certificate"));
    }
  }
  // A client does not insist on a valid server certificate by default; with this flag a bad chain
  // or a wrong host name fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  c.fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Ten seconds for each blocking send or receive, not for the whole exchange.
  timeval tv{10, 0};
  ::setsockopt(c.fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected("connect failed");
  }
  c.ssl.reset(SSL_new(ctx));
  SSL_set_fd(c.ssl.get(), c.fd->get());
  SSL_set_tlsext_host_name(c.ssl.get(), options.serverName.c_str());
  SSL_set1_host(c.ssl.get(), options.serverName.c_str());
  if (SSL_connect(c.ssl.get()) != 1) return std::unexpected(errors("handshake"));
  return c;
}

}  // namespace

struct AbandonedTlsRequest::State {
  Connected connection;
};

// When connecting fails, ok_ stays false and state_ holds an empty connection, which the
// destructor can still reset.
AbandonedTlsRequest::AbandonedTlsRequest(std::uint16_t port, const std::string& request,
                                         const TlsClientOptions& options)
    : state_(std::make_unique<State>()) {
  auto connected = connectTls(port, options);
  if (!connected) return;
  state_->connection = std::move(*connected);
  ok_ = SSL_write(state_->connection.ssl.get(), request.data(), static_cast<int>(request.size())) ==
        static_cast<int>(request.size());
}

void AbandonedTlsRequest::SendClosingAlert() { SSL_shutdown(state_->connection.ssl.get()); }

AbandonedTlsRequest::~AbandonedTlsRequest() {
  // The socket closes before the SSL object goes: nothing more is sent.
  state_->connection.fd.reset();
}

std::expected<TlsResult, std::string> TlsGet(
    std::uint16_t port, const std::string& target, const TlsClientOptions& options,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto connected = connectTls(port, options);
  if (!connected) return std::unexpected(connected.error());
  SSL* ssl = connected->ssl.get();
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    return std::unexpected(errors("write"));
  }
  // With TLS 1.3 a refused client certificate is reported after the handshake, on the first
  // read: the read fails before any answer arrives.
  std::string raw;
  char buf[65536];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Once some bytes have arrived, an end without the closing alert still counts as the end of
    // the answer; before that it is an error.
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) break;  // the server's closing alert
    if (raw.empty()) return std::unexpected(errors("read"));
    break;
  }
  TlsResult result;
  result.http = ParseResponse(raw);
  result.version = SSL_version(ssl);
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), peer);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied before `out` goes.
    long len = BIO_get_mem_data(out.get(), &data);
    result.peerCertPem.assign(data, static_cast<std::size_t>(len));
  }
  return result;
}

}  // namespace vek::server::testing
