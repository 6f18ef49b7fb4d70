// Users, credential checks and session tokens of the admin protocol. One `Auth` may be shared by
// every node of a cluster, so that a token issued by one node is accepted by the others, as a
// real cluster does. Thread-safe.
//
// A credential is the 60-character bcrypt 2a text (cost 10) of the user's password. A user
// configured with a password is checked by hashing the password with the salt the credential
// carries; when an expected salt is set, the credential must use exactly that salt (a client
// with the wrong salt is refused). A verified credential is remembered, so each user costs one
// bcrypt run. Users can also be configured with the hash alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bxsim/wire.h"

namespace bxsim {

// bcrypt 2a of `password` with `salt29` ("$2a$10$" and 22 radix-64 characters). Empty when the
// salt is malformed or hashing fails.
std::string BcryptHash(const std::string& password, const std::string& salt29);

// The salt the client library is built with, when the build passes it in; else empty.
std::string DefaultExpectedSalt();

struct AdminAnswer {
  std::uint8_t resultCode = result::kOk;
  std::string token;                      // set on a successful login
  std::optional<std::uint32_t> lifetime;  // seconds, sent with the token when set
  std::string user;                       // who was authenticated
};

class Auth {
 public:
  using Clock = std::chrono::steady_clock;

  Auth();

  // Security switched off: every login and token exchange answers 52 and info needs no login.
  void SetSecurity(bool enabled);
  bool SecurityEnabled() const;
  void AddUser(const std::string& user, const std::string& password);
  void AddUserHash(const std::string& user, const std::string& hash);
  void RemoveUser(const std::string& user);
  // Salt every credential must carry; empty accepts any well-formed cost-10 2a salt.
  void SetExpectedSalt(std::string salt29);
  // Lifetime of new sessions, sent to the client in the login answer. Absent: the login answer
  // carries no lifetime field and the session never expires here.
  void SetSessionTtl(std::optional<std::chrono::seconds> ttl);
  // Marks every issued session as expired (66 on its next use); new logins work as before.
  void ExpireSessions();
  // Forgets every issued session (65 on its next use).
  void RevokeSessions();
  std::size_t SessionCount() const;

  // Full login (command 20). `certCommonName` is the verified client certificate's name, if any.
  AdminAnswer Login(const AdminMessage& request, const std::string& certCommonName);
  // Token authentication (command 0).
  AdminAnswer Authenticate(const AdminMessage& request);

 private:
  struct User {
    std::optional<std::string> password;
    std::optional<std::string> hash;  // verified or configured credential
  };
  struct Session {
    std::string user;
    std::optional<Clock::time_point> expiry;
  };
  bool checkCredential(const std::string& user, const std::string& credential);
  bool checkClearPassword(const std::string& user, const std::string& password);
  AdminAnswer issue(const std::string& user);

  mutable std::mutex mu_;
  bool security_ = true;
  std::map<std::string, User> users_;
  std::string expectedSalt_;
  std::optional<std::chrono::seconds> ttl_ = std::chrono::hours(24);
  std::map<std::string, Session> sessions_;
};

}  // namespace bxsim
