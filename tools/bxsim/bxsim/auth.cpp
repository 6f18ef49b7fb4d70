/*
 * Checks admin logins against a user table and hands out random session tokens that later requests
 * present instead of a credential. A login passes one of three checks (certificate name, clear
 * password or bcrypt text) and then ends in issue, which stores the session; Authenticate later
 * finds the session by its token and applies the expiry. Users, sessions, expected salt and
 * lifetime share one mutex that is not recursive, so checkCredential, checkClearPassword and
 * issue, which lock it themselves, must be called without it.
 */
#include "bxsim/auth.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <memory>
#include <string_view>

#include "bxsim/default_salt.h"

namespace bxsim {
namespace {

// Fixed text: the database's password hash prefix
constexpr std::string_view kSaltPrefix = "$2a$10$";
// 7 prefix characters plus 22 of salt; the digest adds 31 more, which gives the 60 below.
constexpr std::size_t kSaltLength = 29;
constexpr std::size_t kHashLength = 60;
// Bounds the session table against clients that log in without end.
constexpr std::size_t kMaxSessions = 100'000;

bool isRadix64(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// Only cost 10 is accepted, so a hostile credential cannot ask for an expensive hash.
bool wellFormed(std::string_view text, std::size_t length) {
  // Passing starts_with means the text has at least the 7 prefix characters, so the substr below
  // cannot throw.
  if (text.size() != length || !text.starts_with(kSaltPrefix)) return false;
  for (char c : text.substr(kSaltPrefix.size())) {
    if (!isRadix64(c)) return false;
  }
  return true;
}

}  // namespace

std::string BcryptHash(const std::string& password, const std::string& salt29) {
  if (!wellFormed(salt29, kSaltLength)) return {};
  // crypt_r wants scratch space that starts zeroed, which make_unique gives by value-initialising.
  // The struct is large, so it is kept off the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), salt29.c_str(), data.get());
  // Failure shows as null or as text starting with '*', depending on the library. A real hash
  // starts with '$', so the two cannot be confused.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

std::string DefaultExpectedSalt() {
#ifdef BXSIM_DEFAULT_SALT
  return BXSIM_DEFAULT_SALT;
#else
  return {};
#endif
}

namespace {
// bcrypt keeps 128 of the 132 bits a 22-character salt spells, so the last character of a salt
// may come back changed in the hash. Compare against the salt as hashes carry it.
std::string normalisedSalt(const std::string& salt29) {
  if (salt29.empty()) return {};
  const std::string hash = BcryptHash("", salt29);
  // A malformed salt cannot be hashed and is kept as given, so it still restricts logins instead
  // of becoming the empty value that accepts any salt.
  return hash.empty() ? salt29 : hash.substr(0, kSaltLength);
}
}  // namespace

Auth::Auth() {
  // Hashed once per process: every node makes an Auth.
  static const std::string kDefault = normalisedSalt(DefaultExpectedSalt());
  expectedSalt_ = kDefault;
}

void Auth::SetSecurity(bool enabled) {
  std::lock_guard lock(mu_);
  security_ = enabled;
}

bool Auth::SecurityEnabled() const {
  std::lock_guard lock(mu_);
  return security_;
}

void Auth::AddUser(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so a hash remembered for the previous password goes with it.
  // Sessions already issued to the user stay.
  users_[user] = User{password, std::nullopt};
}

void Auth::AddUserHash(const std::string& user, const std::string& hash) {
  std::lock_guard lock(mu_);
  users_[user] = User{std::nullopt, hash};
}

void Auth::RemoveUser(const std::string& user) {
  std::lock_guard lock(mu_);
  users_.erase(user);
  // Sessions must go too, or adding the same name again would revive tokens issued before the
  // removal.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
}

void Auth::SetExpectedSalt(std::string salt29) {
  // Normalising costs a bcrypt run, so it happens before the lock is taken.
  std::string normalised = normalisedSalt(salt29);
  std::lock_guard lock(mu_);
  expectedSalt_ = std::move(normalised);
}

void Auth::SetSessionTtl(std::optional<std::chrono::seconds> ttl) {
  std::lock_guard lock(mu_);
  ttl_ = ttl;
}

void Auth::ExpireSessions() {
  std::lock_guard lock(mu_);
  // One second back satisfies both the strict comparison in issue and the one in Authenticate. The
  // entries stay in the table so that Authenticate can tell an expired token from an unknown one.
  const auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& [token, session] : sessions_) session.expiry = past;
}

void Auth::RevokeSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::size_t Auth::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool Auth::checkCredential(const std::string& user, const std::string& credential) {
  std::optional<std::string> password;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) return false;
    // Position 0 is in range even for an empty credential, so compare cannot throw; one shorter
    // than the salt is simply unequal.
    if (!expectedSalt_.empty() && credential.compare(0, kSaltLength, expectedSalt_) != 0) {
      return false;
    }
    if (it->second.hash) return *it->second.hash == credential;
    password = it->second.password;
  }
  if (!password || !wellFormed(credential, kHashLength)) return false;
  // The costly hash runs without the lock.
  const std::string hash = BcryptHash(*password, credential.substr(0, kSaltLength));
  if (hash.empty() || hash != credential) return false;
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  // The users may have changed while the hash ran, hence the fresh lookup. Storing the hash over a
  // new password would let the old one keep working.
  if (it != users_.end() && it->second.password == password) it->second.hash = hash;
  return true;
}

bool Auth::checkClearPassword(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  // A user added with the hash alone has no password to compare, so a clear-password login fails
  // for it.
  return it != users_.end() && it->second.password && *it->second.password == password;
}

AdminAnswer Auth::issue(const std::string& user) {
  AdminAnswer answer;
  answer.user = user;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    answer.resultCode = result::kNotAuthenticated;
    return answer;
  }
  // The token is raw bytes that may include zeros, so the length is passed; without it the copy
  // would end at the first zero.
  answer.token.assign(reinterpret_cast<const char*>(raw), sizeof raw);
  std::lock_guard lock(mu_);
  if (sessions_.size() >= kMaxSessions) {
    const auto now = Clock::now();
    std::erase_if(sessions_,
                  [&](const auto& kv) { return kv.second.expiry && *kv.second.expiry < now; });
    // Reached only when no expired session could be dropped. The map is ordered by token and
    // tokens are random, so this removes an arbitrary session, not the oldest.
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  }
  Session session{user, std::nullopt};
  if (ttl_) {
    session.expiry = Clock::now() + *ttl_;
    answer.lifetime = static_cast<std::uint32_t>(ttl_->count());
  }
  sessions_.insert_or_assign(answer.token, std::move(session));
  return answer;
}

AdminAnswer Auth::Login(const AdminMessage& request, const std::string& certCommonName) {
  if (!SecurityEnabled()) return AdminAnswer{result::kSecurityNotEnabled, {}, {}, {}};
  const AdminField* user = request.Find(FieldId::kUser);
  const AdminField* credential = request.Find(FieldId::kCredential);
  const AdminField* clear = request.Find(FieldId::kClearPassword);
  if (user == nullptr && credential == nullptr && clear == nullptr) {
    // Certificate login: the verified client certificate names the user.
    if (certCommonName.empty()) return AdminAnswer{result::kNotAuthenticated, {}, {}, {}};
    {
      // The inner scope releases the mutex before issue locks it again.
      std::lock_guard lock(mu_);
      if (!users_.contains(certCommonName)) {
        return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
      }
    }
    return issue(certCommonName);
  }
  // Once any of the three fields is present the certificate name is no longer consulted, so a user
  // name alone is refused here.
  if (user == nullptr || (credential == nullptr && clear == nullptr)) {
    return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  }
  // An external login is checked against the clear password (the "external directory");
  // otherwise the hash must match.
  const bool ok = clear != nullptr ? checkClearPassword(user->data, clear->data)
                                   : checkCredential(user->data, credential->data);
  if (!ok) return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  return issue(user->data);
}

AdminAnswer Auth::Authenticate(const AdminMessage& request) {
  // Takes and releases the mutex itself, so it must stay ahead of the lock_guard below.
  if (!SecurityEnabled()) return AdminAnswer{result::kSecurityNotEnabled, {}, {}, {}};
  const AdminField* token = request.Find(FieldId::kSessionToken);
  if (token == nullptr) return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  const AdminField* user = request.Find(FieldId::kUser);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token->data);
  if (it == sessions_.end()) return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  if (user != nullptr && user->data != it->second.user) {
    return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  }
  // Erasing the session means the expired code is given once; the next use of the same token is
  // answered as an invalid credential.
  if (it->second.expiry && Clock::now() >= *it->second.expiry) {
    sessions_.erase(it);
    return AdminAnswer{result::kExpiredSession, {}, {}, {}};
  }
  // A user removed between the check in Login and the insert in issue can leave a session behind;
  // this refuses it.
  if (!users_.contains(it->second.user)) return AdminAnswer{result::kInvalidCredential, {}, {}, {}};
  return AdminAnswer{result::kOk, {}, {}, it->second.user};
}

}  // namespace bxsim
