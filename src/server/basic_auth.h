// HTTP basic authentication against bcrypt hashes, with a memory of recent successes so that a
// client asking every few seconds does not pay a bcrypt computation each time.
//
// The memory holds, per user, a few HMAC-SHA256 values of (user, password) under a key drawn
// at random for the process: never a password, and nothing an attacker who reads the memory
// could test guesses against without the key. Every comparison is constant-time.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace vek::server {

// Whether `password` hashes to `hash` (a bcrypt text) through libcrypt's crypt_r; the result
// is compared in constant time. False for a password with a zero byte. Any thread.
bool BcryptMatches(std::string_view password, const std::string& hash);

// The user name and password of an Authorization header value "Basic <base64(user:pass)>"
// (the scheme name in any case); nothing when the value is not such a credential.
struct BasicCredential {
  std::string user;
  std::string password;
};
std::optional<BasicCredential> ParseBasicAuthorization(std::string_view value);

class BasicAuth : public std::enable_shared_from_this<BasicAuth> {
 public:
  using Verifier = std::function<bool(std::string_view password, const std::string& hash)>;

  // `users` maps user names to bcrypt hashes (checked by the caller). `verify` is the hash
  // check (BcryptMatches; tests count calls). `perUser` is how many passwords are remembered
  // per user (the newest replacing the oldest).
  explicit BasicAuth(std::map<std::string, std::string> users, Verifier verify = BcryptMatches,
                     std::size_t perUser = 4);

  // Why a request was turned away.
  enum class Failure { kMissing, kMalformed, kWrongCredentials };
  struct Rejection {
    Failure failure;
    std::string user;  // the name given, when one was
  };

  // The user of the request's Authorization header when it names a configured user with the
  // right password; the reason otherwise. An unknown user costs one hash check too, so the
  // answer's timing does not tell which users exist. Any thread.
  std::expected<std::string, Rejection> Check(
      const std::vector<std::pair<std::string, std::string>>& headers) const;

  // The middleware: a request that Check refuses is answered 401 with
  // `WWW-Authenticate: Basic realm="vek"` and {"error":"Unauthorized"}; a refused credential
  // is logged (user name and client address, never the password or the header); the rest of
  // the chain runs only for an accepted one. The middleware holds this object.
  HandlerFunc Middleware();

  // Cache lookups answered without a hash check since the start (for tests and benchmarks).
  std::size_t CacheHits() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    std::vector<Digest> digests;
    std::size_t next = 0;
  };

  Digest digest(std::string_view user, std::string_view password) const;
  bool remembered(const std::string& user, const Digest& d) const;
  void remember(const std::string& user, const Digest& d) const;

  std::map<std::string, std::string> users_;
  Verifier verify_;
  std::size_t perUser_;
  std::string decoyHash_;  // checked for unknown users
  std::array<unsigned char, 32> key_{};
  mutable std::mutex mutex_;
  mutable std::map<std::string, Remembered> cache_;
  mutable std::size_t hits_ = 0;
};

}  // namespace vek::server
