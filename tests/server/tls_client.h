// A blocking HTTPS client for the server tests over 127.0.0.1 only: OpenSSL on a socket with
// deadlines, trusting only the test CA given, optionally presenting a client certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/http_client.h"
#include "testutil/basic_credentials.h"

namespace vek::server::testing {

struct TlsClientOptions {
  std::string caPem = {};                // the CA the server's certificate must chain to
  std::string certPem = {};              // client certificate, or empty
  std::string keyPem = {};               // its key
  std::string serverName = "localhost";  // checked against the certificate and sent as SNI
  int maxVersion = 0;                    // 0: the newest
  std::string cipherList = {};           // TLS 1.2 suites offered (OpenSSL names); empty: default
};

struct TlsResult {
  HttpResult http;
  std::string peerCertPem;  // the certificate the server presented
  int version = 0;          // the protocol version agreed (TLS1_2_VERSION, ...)
};

// GET `target` with `extra` headers over TLS. Fails with the reason (the handshake's OpenSSL
// error, a closed connection) instead of failing the test, so refusals can be asserted.
std::expected<TlsResult, std::string> TlsGet(
    std::uint16_t port, const std::string& target, const TlsClientOptions& options,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// A TLS connection that sends a request and then goes away without a closing alert, as a
// client that is killed or times out does.
class AbandonedTlsRequest {
 public:
  // Connects, completes the handshake and sends `request`; Ok() tells whether all worked.
  AbandonedTlsRequest(std::uint16_t port, const std::string& request,
                      const TlsClientOptions& options);
  ~AbandonedTlsRequest();  // closes the socket, no alert sent
  AbandonedTlsRequest(const AbandonedTlsRequest&) = delete;
  AbandonedTlsRequest& operator=(const AbandonedTlsRequest&) = delete;
  bool Ok() const { return ok_; }
  // Sends the closing alert, as a client that gives up politely does; the socket stays open
  // until the object goes.
  void SendClosingAlert();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

using testutil::BasicAuthorization;

}  // namespace vek::server::testing
