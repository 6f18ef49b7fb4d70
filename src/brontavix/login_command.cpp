/*
 * Logs a connection in, by session token when a valid one is at hand and by full login otherwise
 * or after the token is rejected. detail::login makes that choice, closes the connection on
 * failure and publishes a new session on the node. Each LoginCommand builds its request in a
 * buffer, and exchange sends it, wipes it and decodes the answer's header from the same buffer.
 * The caller must then read or skip the answer's fields before the connection can carry another
 * exchange.
 */
#include "brontavix/login_command.h"

#include <openssl/crypto.h>

#include "brontavix/admin_command.h"
#include "brontavix/bcrypt/bcrypt.h"
#include "brontavix/connection_internal.h"
#include "brontavix/logger.h"
#include "brontavix/node_link.h"
#include "brontavix/types/message.h"

namespace brontavix {
namespace {

constexpr std::size_t kLoginBufferSize = 10240;
// A lifetime is shortened by this much, so that the client stops presenting a token before the
// server stops accepting it.
constexpr std::uint32_t kSessionMarginSeconds = 60;

}  // namespace

bool SessionInfo::isValid() const {
  return !token.empty() && expiration != Connection::Clock::time_point{} &&
         !(Connection::Clock::now() > expiration);
}

bool isValid(const std::shared_ptr<const SessionInfo>& session) {
  return session && session->isValid();
}

std::expected<std::string, Error> hashPassword(const std::string& password) {
  auto hash = bcrypt::Hash(password, bcrypt::SaltText());
  if (!hash) return std::unexpected(newCommonError(hash.error()));
  return *hash;
}

LoginCommand::LoginCommand(Connection& conn) : conn_(conn) {
  // An empty own_ is also the flag that the connection's buffer is in use; buffer, holdSecret and
  // wipeSecret all test it.
  if (conn_.dataBuffer().empty()) own_.resize(kLoginBufferSize);
}

LoginCommand::~LoginCommand() { wipeSecret(); }

std::vector<std::uint8_t>& LoginCommand::buffer() {
  return own_.empty() ? conn_.dataBuffer() : own_;
}

void LoginCommand::holdSecret(std::size_t n) {
  if (own_.empty()) conn_.markSecret(n);
}

void LoginCommand::wipeSecret() {
  // The own buffer is small and used only when the connection has none: wiped whole.
  if (own_.empty()) {
    conn_.wipeSecrets();
  } else {
    OPENSSL_cleanse(own_.data(), own_.size());
  }
}

Status LoginCommand::skipBody(std::uint64_t n) {
  std::vector<std::uint8_t>& buf = buffer();
  // The body may be larger than the buffer: 25000 bytes through 10240 are read as 10240, 10240 and
  // 4520. Zero reads nothing.
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    if (auto r = conn_.Read(buf, chunk); !r) return std::unexpected(r.error());
    n -= chunk;
  }
  return {};
}

std::expected<AdminAnswerHeader, Error> LoginCommand::exchange(
    std::span<const std::uint8_t> request) {
  holdSecret(request.size());
  auto written = conn_.Write(request);
  // Wiped before the result is checked, so a failed write leaves no credentials behind either.
  wipeSecret();
  if (!written) return std::unexpected(written.error());
  // The request may have grown the buffer; take it again.
  std::vector<std::uint8_t>& answer = buffer();
  if (auto r = conn_.Read(answer, kAdminHeaderSize); !r) return std::unexpected(r.error());
  return DecodeAdminAnswer(std::span<const std::uint8_t, kAdminHeaderSize>(answer.data(), 24));
}

Status LoginCommand::login(const ClientPolicy& policy, const std::string& hashedPassword) {
  std::vector<std::uint8_t>& buf = buffer();
  auto request = BuildLoginRequest(buf, policy, hashedPassword);
  if (!request) return std::unexpected(request.error());

  // Without a LoginTimeout the connection keeps the timeouts it already has.
  if (policy.LoginTimeout.count() > 0) {
    // A policy without Timeout gets no overall deadline rather than one that has already passed.
    const auto deadline = policy.Timeout.count() > 0 ? Connection::Clock::now() + policy.Timeout
                                                     : Connection::Clock::time_point{};
    conn_.SetTimeout(deadline, policy.LoginTimeout);
  }
  auto header = exchange(*request);
  if (!header) return std::unexpected(header.error());
  const AdminAnswerHeader& h = *header;
  std::vector<std::uint8_t>& answer = buffer();

  // This counts as success with token_ left unset; the body is drained so that the next answer
  // starts at its own header.
  if (h.resultCode == ResultCode::SECURITY_NOT_ENABLED) return skipBody(h.fieldArea());
  if (h.resultCode != ResultCode::OK) return std::unexpected(newError(h.resultCode));

  const std::uint64_t area = h.fieldArea();
  // An answer with no fields, or with more bytes than the buffer holds, is not read and ends in
  // the missing-token error below.
  if (area > 0 && area <= answer.size() && h.fieldCount > 0) {
    // Marked before the read, so that if it fails the destructor still wipes what had arrived.
    holdSecret(static_cast<std::size_t>(area));
    if (auto r = conn_.Read(answer, static_cast<std::size_t>(area)); !r) {
      // Fixed text
      Logger::Default().LogLazy(LogLevel::kDebug, [&] {
        return "Error reading data from connection for login command: " + r.error()->Error();
      });
      return std::unexpected(r.error());
    }
    LoginFields fields = ParseLoginFields(
        std::span<const std::uint8_t>(answer.data(), static_cast<std::size_t>(area)), h.fieldCount);
    wipeSecret();
    if (fields.ttlSeconds) {
      const std::uint32_t ttl = *fields.ttlSeconds;
      // A lifetime of 3600 seconds gives an expiration 3540 seconds from now. At 60 or less the
      // unsigned subtraction would give zero or wrap, so expiration_ stays unset; the login can
      // still succeed, but its session is not valid for reuse.
      if (ttl > kSessionMarginSeconds) {
        expiration_ = Connection::Clock::now() + std::chrono::seconds(ttl - kSessionMarginSeconds);
      } else {
        // Fixed text
        Logger::Default().LogLazy(LogLevel::kWarning, [&] {
          return "Invalid session TTL: " +
                 std::to_string(static_cast<std::int64_t>(ttl) - kSessionMarginSeconds);
        });
      }
    }
    // Only a token makes the login succeed. The error below carries code OK, so callers must test
    // the Status and not the result code.
    if (fields.token) {
      token_ = std::move(fields.token);
      return {};
    }
  }
  // Fixed text
  return std::unexpected(newError(ResultCode::OK, "Node failed to retrieve session token"));
}

Status LoginCommand::authenticateViaToken(const ClientPolicy& policy,
                                          std::span<const std::uint8_t> token) {
  std::vector<std::uint8_t>& buf = buffer();
  auto header = exchange(BuildAuthenticateRequest(buf, policy, token));
  if (!header) return std::unexpected(header.error());
  const AdminAnswerHeader& h = *header;
  // Whatever the answer carries after its header is read, so that a full login can follow on
  // this connection after a rejected token.
  if (auto skipped = skipBody(h.fieldArea()); !skipped) return skipped;
  if (h.resultCode == ResultCode::OK || h.resultCode == ResultCode::SECURITY_NOT_ENABLED) {
    return {};
  }
  // Fixed text
  return std::unexpected(newError(h.resultCode, "Authentication failed"));
}

Status Connection::Login(const ClientPolicy& policy) {
  auto hash = hashPassword(policy.Password);
  if (!hash) return std::unexpected(hash.error());
  // The null session forces a full login.
  Status done = detail::login(*this, policy, *hash, nullptr);
  OPENSSL_cleanse(hash->data(), hash->size());
  return done;
}

namespace detail {

Status login(Connection& conn, const ClientPolicy& policy, const std::string& hashedPassword,
             std::shared_ptr<const SessionInfo> session) {
  if (!policy.RequiresAuthentication()) return {};
  Status done;
  // Declared out here because the token and expiration are read from it at the end; it stays null
  // when the session token was accepted.
  std::unique_ptr<LoginCommand> full;
  const auto fullLogin = [&] {
    full = std::make_unique<LoginCommand>(conn);
    done = full->login(policy, hashedPassword);
  };
  if (isValid(session)) {
    LoginCommand tokenCmd(conn);
    done = tokenCmd.authenticateViaToken(policy, session->token);
    // Only a rejected token leads to a second attempt; other failures, such as network errors, go
    // straight to the failure path.
    if (!done && (done.error()->resultCode() == ResultCode::INVALID_CREDENTIAL ||
                  done.error()->resultCode() == ResultCode::EXPIRED_SESSION)) {
      // An empty session is never valid, so storing it withdraws the rejected token from the node.
      if (auto n = conn.node()) n->SetSessionInfo(std::make_shared<const SessionInfo>());
      // Without a password hash or a live connection, done keeps the token's error.
      if (!hashedPassword.empty() && conn.IsConnected()) fullLogin();
    }
  } else {
    fullLogin();
  }

  if (!done) {
    // Reached once per failed login, whichever of the two exchanges failed last.
    if (auto n = conn.node()) n->AddConnectionFailed();
    conn.Close();
    return done;
  }
  auto fresh = std::make_shared<SessionInfo>();
  if (full) {
    if (full->SessionToken()) fresh->token = *full->SessionToken();
    if (full->SessionExpiration()) fresh->expiration = *full->SessionExpiration();
  }
  // After a token login fresh is still empty, hence not valid, and the node's current session
  // stays in place. The same holds when the server has security disabled or gave no usable
  // lifetime.
  if (auto n = conn.node(); n && fresh->isValid()) n->SetSessionInfo(std::move(fresh));
  return {};
}

}  // namespace detail

}  // namespace brontavix
