// HTTP basic authentication against bcrypt hashes, with a memory of recent successes so that a
// client asking every few seconds does not pay a bcrypt computation each time.
//
// The memory holds, per user, a few HMAC-SHA256 values of (user, password) under a key drawn
// at random for the process: never a password, and nothing an attacker who reads the memory
// could test guesses against without the key. Every comparison is constant-time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/interval_counter.h"
#include "server/router.h"

namespace vek::server {

// The bytes of a password bcrypt reads (it ignores the rest), and the length from which
// libcrypt refuses a passphrase without hashing it.
inline constexpr std::size_t kBcryptPasswordBytes = 72;
inline constexpr std::size_t kMaxBcryptPassword = 512;

// Whether bcrypt can check `password` at all: no zero byte, shorter than kMaxBcryptPassword.
bool BcryptCheckable(std::string_view password);

// Whether `password` hashes to `hash` (a bcrypt text) through libcrypt's crypt_r; the result
// is compared in constant time. False, without hashing, for a password that is not
// BcryptCheckable. Any thread.
bool BcryptMatches(std::string_view password, const std::string& hash);

// The user name and password of an Authorization header value "Basic <base64(user:pass)>"
// (the scheme name in any case); nothing when the value is not such a credential.
struct BasicCredential {
  std::string user;
  std::string password;
};
std::optional<BasicCredential> ParseBasicAuthorization(std::string_view value);

// A credential the memory of successes could not answer: its bcrypt check is still to be made
// (by Finish, on a thread of the check pool). The password is wiped when the object goes.
class PendingCheck {
 public:
  PendingCheck(std::string user, std::string password, const std::string* hash)
      : user_(std::move(user)), password_(std::move(password)), hash_(hash) {}
  ~PendingCheck();
  PendingCheck(PendingCheck&& other) noexcept;
  PendingCheck& operator=(PendingCheck&&) = delete;
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;

  const std::string& UserName() const { return user_; }

 private:
  friend class BasicAuth;
  std::string user_;
  std::string password_;
  const std::string* hash_;  // the user's hash; null for an unknown user (the decoy is checked)
};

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

  // The first step of a request's authentication, quick enough for the thread that read the
  // request: parses the Authorization header and answers from the memory of successes. A
  // credential it cannot answer comes back as a PendingCheck for Finish. Any thread.
  std::variant<AuthVerdict, PendingCheck> Begin(
      const std::vector<std::pair<std::string, std::string>>& headers) const;
  // The bcrypt check of `pending` (remembered when right). An unknown user costs a check too,
  // against a decoy of the highest cost among the users; a wrong password of a user whose hash
  // costs less comes back with a `notBefore` as far from the check's start as the decoy check
  // last took (the first such refusal runs the decoy check to measure it). A password bcrypt
  // would refuse at once is checked as a stand-in of bcrypt's length, so every check computes a
  // hash and the decoy's time is only ever taken from a hash at the decoy's cost. So the
  // answer's timing does not tell which users exist. Any thread; slow.
  AuthVerdict Finish(PendingCheck& pending) const;

  // Begin and Finish on the calling thread: the user of the request's Authorization header
  // when it names a configured user with the right password; the reason otherwise.
  std::expected<std::string, Rejection> Check(
      const std::vector<std::pair<std::string, std::string>>& headers) const;

  // The middleware, acting on the verdict the server put in the request (Begin, then Finish
  // on the check pool): an accepted request runs the rest of the chain; a throttled one is
  // answered 429 with Retry-After and {"error":"Too Many Requests"}; any other is answered 401
  // with `WWW-Authenticate: Basic realm="vek"` and {"error":"Unauthorized"}. Refused
  // credentials and throttled clients are logged at most once per interval each, with a count
  // (the first user name and client address of the interval, never a password or a header).
  // The middleware holds this object.
  HandlerFunc Middleware();

  // Cache lookups answered without a hash check since the start (for tests and benchmarks).
  std::size_t CacheHits() const;
  // The hash an unknown user's credential is checked against (tests).
  const std::string& DecoyHash() const { return decoyHash_; }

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
  int decoyCost_ = 0;      // its bcrypt cost
  // How long the last check at the decoy's cost took (steady_clock ticks; 0: none yet).
  mutable std::atomic<std::int64_t> decoyTime_{0};
  std::array<unsigned char, 32> key_{};
  mutable std::mutex mutex_;
  mutable std::map<std::string, Remembered> cache_;
  mutable std::size_t hits_ = 0;
  IntervalCounter refused_{kLogInterval};
  IntervalCounter throttled_{kLogInterval};
  static constexpr auto kLogInterval = std::chrono::seconds(10);
};

}  // namespace vek::server
