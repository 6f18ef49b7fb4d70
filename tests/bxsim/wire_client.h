// A deliberately small wire client for testing the simulated node from the outside: raw TCP or
// TLS on loopback, exact reads with a deadline, and builders for info and admin requests.
// Written for the tests only; it shares no code with the node it tests.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bxsim_test {

struct TlsClientOptions {
  std::string caPem;       // trusted roots
  std::string serverName;  // SNI and the name checked against the certificate
  std::string certPem;     // client certificate (optional)
  std::string keyPem;
};

enum class ReadResult { kOk, kEof, kTimeout, kError };

class WireClient {
 public:
  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // Connects to host:port (an IP literal). Returns errno on failure, 0 on success.
  int Connect(const std::string& host, std::uint16_t port,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // TLS handshake over the connected socket; empty on success, else the reason.
  std::string StartTls(const TlsClientOptions& options,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool Send(const std::string& bytes);
  ReadResult ReadExact(std::string& out, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes (or the timeout); returns what arrived and whether EOF was seen.
  std::pair<std::string, bool> ReadToEof(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

  // One message: header (version, type, length) and body.
  struct Message {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint64_t length = 0;
    std::string body;
  };
  // Reads a header and its body (bodies above `maxBody` are not read).
  std::optional<Message> ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     std::uint64_t maxBody = std::uint64_t{1} << 20);

  // Sends an info request for `names` and returns the answer body (nullopt on failure).
  std::optional<std::string> Info(const std::vector<std::string>& names);

 private:
  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };
  // Waits for the socket to become readable (POLLIN) or writable (POLLOUT).
  bool wait(short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// --- request builders ---
std::string Header(std::uint8_t version, std::uint8_t type, std::uint64_t length);
std::string InfoRequest(const std::vector<std::string>& names);

struct Field {
  std::uint8_t id;
  std::string data;
};
std::string AdminRequest(std::uint8_t command, const std::vector<Field>& fields);

struct AdminReply {
  std::uint8_t resultCode = 0xff;
  std::uint8_t command = 0xff;
  std::map<std::uint8_t, std::string> fields;
};
// Parses an admin answer body; nullopt when malformed.
std::optional<AdminReply> ParseAdminReply(const std::string& body);

// "name\tvalue" lines → map (the test's own reading of an info answer).
std::map<std::string, std::string> ParseInfo(const std::string& body);

}  // namespace bxsim_test
