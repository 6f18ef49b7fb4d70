// Basic authentication: credential parsing, bcrypt checks and the memory of successes.
#include "server/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "common/base64.h"
#include "log/logger.h"
#include "server/util.h"

namespace vek::server {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// User names repeat client input in a log line: no control characters, and not without end.
// Fixed text: a long user name cut in log lines
std::string loggable(std::string_view user) {
  constexpr std::size_t kMax = 64;
  std::string text = log::EscapeControls(user.substr(0, kMax));
  if (user.size() > kMax) text += "...";
  return text;
}

// The cost of a bcrypt hash text ("$2y$10$..." -> 10); 0 when it has none.
int bcryptCost(const std::string& hash) {
  if (hash.size() < 7 || hash[6] != '$' || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return 0;
  }
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

}  // namespace

bool BcryptCheckable(std::string_view password) {
  return password.find('\0') == std::string_view::npos && password.size() < kMaxBcryptPassword;
}

bool BcryptMatches(std::string_view password, const std::string& hash) {
  if (!BcryptCheckable(password)) return false;
  std::string pw(password);
  // crypt_data is about 32 KiB: not on the stack of a server thread.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(pw.data(), pw.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

// Fixed text: the credential scheme name
std::optional<BasicCredential> ParseBasicAuthorization(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !equalsIgnoreCase(value.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string_view encoded = value.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  auto decoded = common::DecodeBase64(encoded);
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  BasicCredential credential{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return credential;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Verifier verify, std::size_t perUser)
    : users_(std::move(users)),
      verify_(std::move(verify)),
      perUser_(std::max<std::size_t>(1, perUser)) {
  // The decoy costs what the dearest real check costs: it is the hash of highest cost, so an
  // unknown user never answers sooner than a known one.
  for (const auto& [user, hash] : users_) {
    if (decoyHash_.empty() || bcryptCost(hash) > bcryptCost(decoyHash_)) decoyHash_ = hash;
  }
  decoyCost_ = bcryptCost(decoyHash_);
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without a random key the memory would be a plain hash table of passwords' hashes: go
    // without it rather than with a guessable key.
    perUser_ = 0;
    // Fixed text
    log::Warn("No random key for the authentication cache: every request is checked in full");
  }
}

BasicAuth::Digest BasicAuth::digest(std::string_view user, std::string_view password) const {
  // The user name's length goes first, so ("ab", "c") and ("a", "bc") differ.
  std::string message;
  message.reserve(8 + user.size() + password.size());
  const std::uint64_t length = user.size();
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(user);
  message.append(password);
  Digest d{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &size);
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool BasicAuth::remembered(const std::string& user, const Digest& d) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(user);
  if (it == cache_.end()) return false;
  bool found = false;
  // Every slot is compared, whether or not an earlier one matched.
  for (const Digest& slot : it->second.digests) {
    found |= CRYPTO_memcmp(slot.data(), d.data(), d.size()) == 0;
  }
  if (found) ++hits_;
  return found;
}

void BasicAuth::remember(const std::string& user, const Digest& d) const {
  if (perUser_ == 0) return;
  std::lock_guard lock(mutex_);
  Remembered& r = cache_[user];
  if (r.digests.size() < perUser_) {
    r.digests.push_back(d);
  } else {
    r.digests[r.next] = d;
    r.next = (r.next + 1) % perUser_;
  }
}

PendingCheck::~PendingCheck() { OPENSSL_cleanse(password_.data(), password_.size()); }

PendingCheck::PendingCheck(PendingCheck&& other) noexcept
    : user_(std::move(other.user_)), password_(std::move(other.password_)), hash_(other.hash_) {
  // A short password may have been copied rather than moved: wipe what is left behind.
  OPENSSL_cleanse(other.password_.data(), other.password_.size());
  other.password_.clear();
}

std::variant<AuthVerdict, PendingCheck> BasicAuth::Begin(
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  using Outcome = AuthVerdict::Outcome;
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    // Fixed text: the header name
    if (!equalsIgnoreCase(name, "Authorization")) continue;
    // Two credentials in one request: which one counts is ambiguous, so neither does.
    if (value != nullptr) return AuthVerdict{Outcome::kMalformed, "", {}};
    value = &v;
  }
  if (value == nullptr) return AuthVerdict{Outcome::kMissing, "", {}};
  auto credential = ParseBasicAuthorization(*value);
  if (!credential) return AuthVerdict{Outcome::kMalformed, "", {}};

  auto user = users_.find(credential->user);
  if (user != users_.end() && perUser_ > 0 &&
      remembered(credential->user, digest(credential->user, credential->password))) {
    OPENSSL_cleanse(credential->password.data(), credential->password.size());
    return AuthVerdict{Outcome::kAccepted, std::move(credential->user), {}};
  }
  PendingCheck pending(std::move(credential->user), std::move(credential->password),
                       user == users_.end() ? nullptr : &user->second);
  OPENSSL_cleanse(credential->password.data(), credential->password.size());
  return pending;
}

AuthVerdict BasicAuth::Finish(PendingCheck& pending) const {
  using Outcome = AuthVerdict::Outcome;
  using Clock = std::chrono::steady_clock;
  const std::string& hash = pending.hash_ == nullptr ? decoyHash_ : *pending.hash_;
  // A password bcrypt refuses at once (a zero byte, or longer than the library takes) is never
  // right, but it is still checked, as a stand-in of the length bcrypt reads, so that its answer
  // takes as long as any wrong password's and its time can stand for the decoy's.
  const bool checkable = BcryptCheckable(pending.password_);
  std::string standIn;
  if (!checkable) {
    standIn = pending.password_.substr(0, kBcryptPasswordBytes);
    std::replace(standIn.begin(), standIn.end(), '\0', '?');
  }
  const std::string& checked = checkable ? pending.password_ : standIn;
  const auto start = Clock::now();
  const bool ok = verify_(checked, hash) && checkable && pending.hash_ != nullptr;
  AuthVerdict verdict{ok ? Outcome::kAccepted : Outcome::kWrongCredentials, pending.user_, {}};
  if (ok && perUser_ > 0) remember(pending.user_, digest(pending.user_, pending.password_));
  if (bcryptCost(hash) >= decoyCost_) {
    decoyTime_.store((Clock::now() - start).count());
  } else if (!ok) {
    // A wrong password checked against a cheaper hash than the decoy's is not answered sooner
    // than an unknown user: the answer waits out the decoy check's last measured time.
    const Clock::duration decoy(decoyTime_.load());
    if (decoy == Clock::duration::zero()) {
      // Not measured yet: measure it now, which also makes this refusal take that long.
      const auto decoyStart = Clock::now();
      (void)verify_(checked, decoyHash_);
      decoyTime_.store((Clock::now() - decoyStart).count());
    } else {
      verdict.notBefore = start + decoy;
    }
  }
  OPENSSL_cleanse(standIn.data(), standIn.size());
  OPENSSL_cleanse(pending.password_.data(), pending.password_.size());
  pending.password_.clear();
  return verdict;
}

std::expected<std::string, BasicAuth::Rejection> BasicAuth::Check(
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  auto step = Begin(headers);
  AuthVerdict verdict = std::holds_alternative<AuthVerdict>(step)
                            ? std::move(std::get<AuthVerdict>(step))
                            : Finish(std::get<PendingCheck>(step));
  switch (verdict.outcome) {
    case AuthVerdict::Outcome::kAccepted:
      return std::move(verdict.user);
    case AuthVerdict::Outcome::kMissing:
      return std::unexpected(Rejection{Failure::kMissing, ""});
    case AuthVerdict::Outcome::kMalformed:
      return std::unexpected(Rejection{Failure::kMalformed, ""});
    default:
      return std::unexpected(Rejection{Failure::kWrongCredentials, std::move(verdict.user)});
  }
}

std::size_t BasicAuth::CacheHits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

// Fixed text: the log messages, status texts and headers of a refused request
HandlerFunc BasicAuth::Middleware() {
  return [self = shared_from_this()](Context& c) {
    using Outcome = AuthVerdict::Outcome;
    const AuthVerdict& verdict = c.request().auth;
    if (verdict.outcome == Outcome::kAccepted) {
      c.Next();
      return;
    }
    c.Abort();
    const std::string& client = c.request().clientIp;
    if (verdict.outcome == Outcome::kThrottled) {
      if (auto count = self->throttled_.Count()) {
        log::Warn(
            "Too many failed authentications from {}: answered 429 without a check ({} since the "
            "last report)",
            client, *count);
      }
      c.JSON(429, errorBody("Too Many Requests"));
      c.response().headers.emplace_back(
          "Retry-After", std::to_string(std::max<long long>(1, verdict.retryAfter.count())));
      return;
    }
    // kUnchecked: a request the server did not authenticate first is refused, never served.
    if (verdict.outcome == Outcome::kWrongCredentials || verdict.outcome == Outcome::kMalformed) {
      if (auto count = self->refused_.Count()) {
        const std::string who =
            verdict.outcome == Outcome::kMalformed
                ? fmt::format("from {}: the Authorization header is not a Basic credential", client)
                : fmt::format("for user \"{}\" from {}", loggable(verdict.user), client);
        if (*count == 1) {
          log::Warn("Authentication failed {}", who);
        } else {
          log::Warn("Authentication failed {} ({} failed authentications since the last report)",
                    who, *count);
        }
      }
    }
    c.JSON(401, errorBody("Unauthorized"));
    c.response().headers.emplace_back("WWW-Authenticate", "Basic realm=\"vek\"");
  };
}

}  // namespace vek::server
