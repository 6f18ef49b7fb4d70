// Basic authentication: credential parsing, bcrypt checks and the memory of successes.
#include "server/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "log/logger.h"
#include "server/util.h"

namespace vek::server {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nothing on any other text.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// User names repeat client input in a log line: no line breaks, and not without end.
std::string loggable(std::string_view user) {
  constexpr std::size_t kMax = 64;
  std::string text = removeLineBreaks(user.substr(0, kMax));
  if (user.size() > kMax) text += "...";
  return text;
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return false;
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

std::optional<BasicCredential> ParseBasicAuthorization(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !equalsIgnoreCase(value.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string_view encoded = value.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  auto decoded = decodeBase64(encoded);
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
  // The decoy costs what a real check costs: it has the first user's cost and salt.
  if (!users_.empty()) decoyHash_ = users_.begin()->second;
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without a random key the memory would be a plain hash table of passwords' hashes: go
    // without it rather than with a guessable key.
    perUser_ = 0;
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

std::expected<std::string, BasicAuth::Rejection> BasicAuth::Check(
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    if (!equalsIgnoreCase(name, "Authorization")) continue;
    // Two credentials in one request: which one counts is ambiguous, so neither does.
    if (value != nullptr) return std::unexpected(Rejection{Failure::kMalformed, ""});
    value = &v;
  }
  if (value == nullptr) return std::unexpected(Rejection{Failure::kMissing, ""});
  auto credential = ParseBasicAuthorization(*value);
  if (!credential) return std::unexpected(Rejection{Failure::kMalformed, ""});

  auto user = users_.find(credential->user);
  bool ok = false;
  if (user == users_.end()) {
    (void)verify_(credential->password, decoyHash_);
  } else {
    const Digest d = perUser_ > 0 ? digest(credential->user, credential->password) : Digest{};
    if (perUser_ > 0 && remembered(credential->user, d)) {
      ok = true;
    } else if (verify_(credential->password, user->second)) {
      ok = true;
      remember(credential->user, d);
    }
  }
  OPENSSL_cleanse(credential->password.data(), credential->password.size());
  if (!ok) return std::unexpected(Rejection{Failure::kWrongCredentials, credential->user});
  return credential->user;
}

std::size_t BasicAuth::CacheHits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

HandlerFunc BasicAuth::Middleware() {
  return [self = shared_from_this()](Context& c) {
    auto user = self->Check(c.request().headers);
    if (user) {
      c.Next();
      return;
    }
    const Rejection& why = user.error();
    if (why.failure == Failure::kWrongCredentials) {
      log::Warn("Authentication failed for user \"{}\" from {}", loggable(why.user),
                c.request().clientIp);
    } else if (why.failure == Failure::kMalformed) {
      log::Warn("Authentication failed from {}: the Authorization header is not a Basic credential",
                c.request().clientIp);
    }
    c.Abort();
    c.JSON(401, errorBody("Unauthorized"));
    c.response().headers.emplace_back("WWW-Authenticate", "Basic realm=\"vek\"");
  };
}

}  // namespace vek::server
