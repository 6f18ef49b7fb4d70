// Server-side TLS: an SSL_CTX built from PEM texts, and RAII holders for OpenSSL handles.
#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>

namespace bxsim {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What a node needs to serve TLS.
struct TlsSettings {
  std::string certPem;             // server certificate, optionally followed by its chain
  std::string keyPem;              // the certificate's private key (unencrypted)
  std::string clientCaPem;         // CAs that sign client certificates; empty: none asked for
  bool requireClientCert = false;  // refuse handshakes without a valid client certificate
};

// Builds a server context (TLS 1.2 and later). Fails with a message naming the bad input. With
// `clientCaPem` set, client certificates are asked for and verified against it; with
// `requireClientCert` a handshake without one fails. The context is shared by connections.
std::expected<std::shared_ptr<SSL_CTX>, std::string> MakeServerContext(const TlsSettings& s);

// Common name of the verified client certificate of an established connection, or empty when
// there is none or it did not verify.
std::string PeerCommonName(SSL* ssl);

// Text of the OpenSSL error queue (emptied), for messages.
std::string TakeOpenSslErrors();

}  // namespace bxsim
