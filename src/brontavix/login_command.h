// Login: the password hash, the session record and the login and token exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brontavix/admin_command.h"
#include "brontavix/client_policy.h"
#include "brontavix/connection.h"
#include "brontavix/error.h"

namespace brontavix {

// A session token and when the client stops presenting it. Replaced as a whole value (held as
// std::shared_ptr<const SessionInfo>), so any thread may read it.
struct SessionInfo {
  std::vector<std::uint8_t> token;           // empty: no token
  Connection::Clock::time_point expiration;  // the zero time_point: none given

  // True when there is a token, an expiration, and now is not after the expiration.
  bool isValid() const;
};

// isValid of a session that may be absent.
bool isValid(const std::shared_ptr<const SessionInfo>& session);

// The bcrypt 2a hash (cost 10, the library's fixed salt) of `password`: 60 characters. Fails with
// a COMMON_ERROR wrapping the cause.
std::expected<std::string, Error> hashPassword(const std::string& password);

// One admin exchange on a connection. Works in the connection's scratch buffer, or in its own
// 10240-byte buffer when the connection has none. The bytes of a request (credentials, token)
// and of a login answer's fields are wiped from the buffer once sent or read. Used by one thread
// for one exchange.
class LoginCommand {
 public:
  explicit LoginCommand(Connection& conn);
  // Wipes whatever secret the buffer still holds.
  ~LoginCommand();
  LoginCommand(const LoginCommand&) = delete;
  LoginCommand& operator=(const LoginCommand&) = delete;

  // The full login for policy.AuthMode. Code 52 (security not enabled) succeeds without a
  // token; any other non-zero code fails with that code; code 0 without a token fails with
  // "Node failed to retrieve session token" (code 0). Network errors as the connection reports
  // them. When policy.LoginTimeout > 0 the exchange runs with an overall deadline of now +
  // policy.Timeout (none when Timeout is 0) and LoginTimeout as its socket timeout.
  Status login(const ClientPolicy& policy, const std::string& hashedPassword);
  // Presents a session token. Codes 0 and 52 succeed; any other fails with that code and
  // "Authentication failed". Uses the connection's current timeouts.
  Status authenticateViaToken(const ClientPolicy& policy, std::span<const std::uint8_t> token);

  // What the last successful login returned.
  const std::optional<std::vector<std::uint8_t>>& SessionToken() const { return token_; }
  const std::optional<Connection::Clock::time_point>& SessionExpiration() const {
    return expiration_;
  }

 private:
  std::vector<std::uint8_t>& buffer();
  // Marks the first `n` bytes of the buffer as secret; wipeSecret overwrites them with zeros.
  void holdSecret(std::size_t n);
  void wipeSecret();
  // Reads and drops `n` body bytes that follow an answer's 24 bytes.
  Status skipBody(std::uint64_t n);
  // The exchange both commands make: sends `request` (a secret, wiped once written) and reads
  // and decodes the answer's header; the answer's fields are left to the caller.
  std::expected<AdminAnswerHeader, Error> exchange(std::span<const std::uint8_t> request);

  Connection& conn_;
  std::vector<std::uint8_t> own_;
  std::optional<std::vector<std::uint8_t>> token_;
  std::optional<Connection::Clock::time_point> expiration_;
};

}  // namespace brontavix
