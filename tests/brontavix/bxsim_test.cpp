// Connection, info and login against the simulated node over loopback TCP and TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "brontavix/buffer_pool.h"
#include "brontavix/connection.h"
#include "brontavix/connection_internal.h"
#include "brontavix/info.h"
#include "brontavix/logger.h"
#include "brontavix/login_command.h"
#include "bxsim/node.h"
#include "error_of.h"
#include "fake_node.h"
#include "testutil/tls_material.h"

namespace brontavix {
namespace {

using testing_util::ErrorOf;

using namespace std::chrono_literals;
using testing_util::FakeNode;

// A certificate authority of the test: a server certificate for node1.test and 127.0.0.1 (and
// an expired one), a client certificate for the user "admin", and an unrelated CA.
struct TestCerts {
  std::string caPem;
  std::string serverCertPem, serverKeyPem;
  std::string expiredServerCertPem, expiredServerKeyPem;
  std::string clientCertPem, clientKeyPem;
  std::string otherCaPem;
};

// The static is built on the first call and lives until the process ends, so the tests in this
// program share one set of keys and can hold the returned reference freely. The two authorities
// are independent: caPem vouches for the server, expired and client certificates, while otherCaPem
// vouches for none of them.
const TestCerts& certs() {
  static const TestCerts c = [] {
    const vek::testutil::CertificateAuthority ca("Test CA");
    const vek::testutil::CertificateAuthority other("Other");
    const vek::testutil::CertAndKey server = ca.IssueServer("node1.test");
    // The validity window ended 24 hours before issue, while the name, address and authority match
    // the good certificate. That leaves the date as the one reason for a client to refuse it.
    const vek::testutil::CertAndKey expired = ca.Issue({.commonName = "node1.test",
                                                        .dnsNames = {"node1.test"},
                                                        .ipAddresses = {"127.0.0.1"},
                                                        .notBefore = std::chrono::hours(-48),
                                                        .notAfter = std::chrono::hours(-24)});
    const vek::testutil::CertAndKey client = ca.IssueClient("admin");
    // The members are filled by position and are all strings, so a swapped pair would still
    // compile. Keep this list in the order in which TestCerts declares its fields.
    return TestCerts{ca.CertPem(),   server.certPem, server.keyPem, expired.certPem,
                     expired.keyPem, client.certPem, client.keyPem, other.CertPem()};
  }();
  return c;
}

class BxsimTest : public testing::Test {
 protected:
  // Security stays at the node's default here, under which info is refused before a login; tests
  // that want info without one call SetSecurity(false) themselves. A failed ASSERT in SetUp makes
  // gtest skip the test body, so the tests can take a running node for granted.
  void SetUp() override {
    node_.SetInfo("build", "7.0.0.1");
    node_.SetInfo("namespaces", "test;bar");
    node_.SetNamespace("test", {{"objects", "10"}});
    node_.AddUser("admin", "secret");
    auto started = node_.Start();
    ASSERT_TRUE(started) << started.error();
  }

  Host host(std::string tlsName = {}) const {
    return Host{"127.0.0.1", std::move(tlsName), node_.Port()};
  }

  // The user and password must match the AddUser call in SetUp, or the logins in this file are
  // rejected.
  ClientPolicy policy(AuthMode mode = AuthMode::INTERNAL) const {
    ClientPolicy p = NewClientPolicy();
    p.User = "admin";
    p.Password = "secret";
    p.AuthMode = mode;
    p.Timeout = 5s;
    return p;
  }

  // Serves TLS; `clientCert` also asks for and requires a client certificate.
  void serveTls(bool clientCert = false) {
    auto r = node_.SetTls(certs().serverCertPem, certs().serverKeyPem,
                          clientCert ? certs().caPem : std::string(), clientCert);
    ASSERT_TRUE(r) << r.error();
  }

  static TlsConfig tls(bool clientCert = false, const std::string& ca = certs().caPem) {
    TlsSettings s;
    // With the system roots off, the given authority is the sole root. A server certificate signed
    // by a different one then has to fail, whatever is installed on the machine.
    s.UseSystemRoots = false;
    s.RootCAs = {ca};
    if (clientCert) {
      s.Cert = certs().clientCertPem;
      s.Key = certs().clientKeyPem;
    }
    auto t = TlsConfig::New(s);
    EXPECT_TRUE(t) << t.error()->Error();
    return *t;
  }

  // Opens the connection without logging in and gives it five seconds for what follows. ASSERT
  // macros need a void function, so a failure is recorded with EXPECT and returned as null;
  // callers check the pointer before using it.
  std::unique_ptr<Connection> connect(const ClientPolicy& p, const Host& h) {
    auto c = Connection::NewConnection(p, h);
    EXPECT_TRUE(c) << c.error()->Error();
    if (!c) return nullptr;
    (*c)->SetTimeout(Connection::Clock::now() + 5s, 5s);
    return std::move(*c);
  }

  // The login exchange as a node runs it on a new connection.
  static Error loginAs(Connection& c, const ClientPolicy& p,
                       std::shared_ptr<const SessionInfo> session = nullptr) {
    // Calls the internal login directly instead of Connection::Login, because only there can a
    // test pass in a session. Without a session the login is a full one; with one, the token is
    // presented first and the hash serves as the fallback when the node rejects it.
    auto hash = hashPassword(p.Password);
    EXPECT_TRUE(hash);
    return ErrorOf(detail::login(c, p, *hash, std::move(session)));
  }

  // The counters are kept on the node's side of the connection and can lag behind what the client
  // has already seen. Waiting up to five seconds for the predicate avoids a race that a single
  // read of the statistics would have.
  bool waitStats(const std::function<bool(const bxsim::NodeStats&)>& pred) {
    return node_.WaitFor(pred, 5000ms);
  }

  bxsim::Node node_;
};

TEST_F(BxsimTest, InfoWithOneAndSeveralNames) {
  node_.SetSecurity(false);
  auto c = connect(policy(), host());
  ASSERT_TRUE(c);
  auto one = c->RequestInfo({"build"});
  ASSERT_TRUE(one) << one.error()->Error();
  EXPECT_EQ(*one, (InfoMap{{"build", "7.0.0.1"}}));
  // This reuses the connection of the first request, so it also shows that a complete answer
  // leaves the stream ready for the next one.
  auto several = c->RequestInfo({"build", "namespaces", "namespace/test"});
  ASSERT_TRUE(several) << several.error()->Error();
  EXPECT_EQ(several->at("build"), "7.0.0.1");
  EXPECT_EQ(several->at("namespaces"), "test;bar");
  // The namespace value is searched rather than compared whole, so further statistics may stand
  // next to objects.
  EXPECT_NE(several->at("namespace/test").find("objects=10"), std::string::npos);
  const auto recent = node_.RecentInfoRequests();
  ASSERT_FALSE(recent.empty());
  // The last recorded request holds the three names together and in the order asked, which proves
  // that they travelled in one message and not in three.
  EXPECT_EQ(recent.back(), (std::vector<std::string>{"build", "namespaces", "namespace/test"}));
}

TEST(BxsimIpv6Test, InfoOverIpv6Loopback) {
  bxsim::NodeOptions options;
  options.ipv4 = false;
  options.ipv6 = true;
  bxsim::Node node(options);
  node.SetSecurity(false);
  node.SetInfo("build", "7.0.0.1");
  // A node that cannot start here is taken as a machine without an IPv6 loopback, so the test is
  // skipped instead of failed.
  if (auto started = node.Start(); !started) GTEST_SKIP() << "no ::1 here: " << started.error();
  ClientPolicy p = NewClientPolicy();
  p.Timeout = 5s;
  auto c = Connection::NewConnection(p, NewHost("::1", node.Port()));
  ASSERT_TRUE(c) << c.error()->Error();
  // The address has brackets around the IPv6 part, which keeps its colons apart from the one
  // before the port.
  EXPECT_EQ((*c)->address(), "[::1]:" + std::to_string(node.Port()));
  (*c)->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = (*c)->RequestInfo({"build"});
  ASSERT_TRUE(info) << info.error()->Error();
  EXPECT_EQ(info->at("build"), "7.0.0.1");
}

struct ModeCase {
  const char* name;
  AuthMode mode;
  bool tls;
  bool clientCert;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// BxsimTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class BxsimLoginTest : public BxsimTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(BxsimLoginTest, LoginThenInfo) {
  const ModeCase& m = GetParam();
  if (m.tls) serveTls(m.clientCert);
  ClientPolicy p = policy(m.mode);
  if (m.tls) p.TlsConfig = tls(m.clientCert);
  // In this mode the identity comes from the client certificate, issued for "admin". Clearing the
  // user and password makes sure that the login cannot succeed through them.
  if (m.mode == AuthMode::PKI) {
    p.User.clear();
    p.Password.clear();
  }
  auto c = connect(p, host(m.tls ? "node1.test" : ""));
  ASSERT_TRUE(c);
  auto fake = std::make_shared<FakeNode>();
  // The node must be attached before Login, since the session that the login obtains is handed to
  // it and read back from it below.
  c->setNode(fake);
  ASSERT_TRUE(c->Login(p));
  const auto sessions = fake->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]->isValid());
  EXPECT_FALSE(sessions[0]->token.empty());
  EXPECT_TRUE(waitStats([](const bxsim::NodeStats& s) { return s.loginsOk == 1; }));

  c->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = c->RequestInfo({"build"});
  ASSERT_TRUE(info) << info.error()->Error();
  EXPECT_EQ(info->at("build"), "7.0.0.1") << "the connection is authenticated";
}

INSTANTIATE_TEST_SUITE_P(Modes, BxsimLoginTest,
                         testing::Values(ModeCase{"Internal", AuthMode::INTERNAL, false, false},
                                         ModeCase{"InternalTls", AuthMode::INTERNAL, true, false},
                                         ModeCase{"External", AuthMode::EXTERNAL, true, false},
                                         ModeCase{"Pki", AuthMode::PKI, true, true}),
                         [](const testing::TestParamInfo<ModeCase>& i) { return i.param.name; });

TEST_F(BxsimTest, UnauthenticatedInfoIsRefusedByTheNode) {
  auto c = connect(policy(), host());
  ASSERT_TRUE(c);
  auto info = c->RequestInfo({"build"});
  // The refusal is not an error of the request: the call succeeds and the map simply lacks the
  // name. Code that needs a value must therefore look for the key and not rely on success alone.
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->contains("build"));
}

TEST_F(BxsimTest, TokenIsReusedOnNewConnections) {
  auto fake = std::make_shared<FakeNode>();
  auto first = connect(policy(), host());
  ASSERT_TRUE(first);
  first->setNode(fake);
  ASSERT_EQ(loginAs(*first, policy()), nullptr);
  auto session = fake->Sessions().at(0);

  auto second = connect(policy(), host());
  ASSERT_TRUE(second);
  // A separate FakeNode for the second connection makes a session stored by that connection
  // visible. With the shared one it would be mixed up with the session of the first login.
  auto fake2 = std::make_shared<FakeNode>();
  second->setNode(fake2);
  ASSERT_EQ(loginAs(*second, policy(), session), nullptr);
  // The single full login counted here is that of the first connection, so the second got in by
  // its token alone.
  EXPECT_TRUE(waitStats([](const bxsim::NodeStats& s) {
    return s.tokenAuthsOk == 1 && s.loginsOk == 1;
  })) << "the second connection presented the token and made no full login";
  EXPECT_TRUE(fake2->Sessions().empty()) << "a token exchange alone stores no new session";
  second->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = second->RequestInfo({"build"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("build"), "7.0.0.1");
}

struct RejectCase {
  const char* name;
  bool expire;  // expire (66) or revoke (65) the session
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class BxsimFallbackTest : public BxsimTest, public testing::WithParamInterface<RejectCase> {};

TEST_P(BxsimFallbackTest, RejectedTokenFallsBackToFullLogin) {
  auto fake = std::make_shared<FakeNode>();
  auto first = connect(policy(), host());
  ASSERT_TRUE(first);
  first->setNode(fake);
  ASSERT_EQ(loginAs(*first, policy()), nullptr);
  auto old = fake->Sessions().at(0);
  // Both branches make the old token useless but lead the node to different answers, and the login
  // has to fall back to the password after either.
  if (GetParam().expire) {
    node_.ExpireSessions();
  } else {
    node_.GetAuth()->RevokeSessions();
  }

  auto second = connect(policy(), host());
  ASSERT_TRUE(second);
  second->setNode(fake);
  ASSERT_EQ(loginAs(*second, policy(), old), nullptr);
  const auto sessions = fake->Sessions();
  // Entry 0 is the session of the first login. The second login then stores two more through the
  // same FakeNode: entry 1 is an invalid one that clears the rejected token, and entry 2 is the
  // one from the full login. Clearing first keeps other connections from picking up the rejected
  // token in the meantime.
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions[1]->isValid()) << "the rejected session is dropped first";
  EXPECT_TRUE(sessions[2]->isValid());
  EXPECT_NE(sessions[2]->token, old->token) << "replaced by the new login's session";
  EXPECT_TRUE(waitStats(
      [](const bxsim::NodeStats& s) { return s.tokenAuthsFailed == 1 && s.loginsOk == 2; }));
  // The fallback runs on the same connection: a rejected token alone does not close it, and it can
  // be used for info afterwards.
  EXPECT_TRUE(second->IsConnected());
  second->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = second->RequestInfo({"build"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("build"), "7.0.0.1");
}

TEST_P(BxsimFallbackTest, WithoutPasswordHashTheRejectionStands) {
  auto fake = std::make_shared<FakeNode>();
  auto first = connect(policy(), host());
  ASSERT_TRUE(first);
  first->setNode(fake);
  ASSERT_EQ(loginAs(*first, policy()), nullptr);
  auto old = fake->Sessions().at(0);
  GetParam().expire ? node_.ExpireSessions() : node_.GetAuth()->RevokeSessions();

  auto second = connect(policy(), host());
  ASSERT_TRUE(second);
  second->setNode(fake);
  // Without a hash there is nothing to fall back on, so the node's rejection becomes the result.
  // Unlike in the previous test the connection is closed and counted as failed, and the result
  // code tells an expired session from an unknown one.
  Error err = ErrorOf(detail::login(*second, policy(), "", old));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->resultCode(),
            GetParam().expire ? ResultCode::EXPIRED_SESSION : ResultCode::INVALID_CREDENTIAL);
  EXPECT_EQ(err->message(), "Authentication failed");
  EXPECT_FALSE(second->IsConnected());
  EXPECT_EQ(fake->connectionsFailed, 1);
}

// The last argument turns the case name into the suffix of the test name. gtest accepts only
// letters, digits and underscores there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Rejections, BxsimFallbackTest,
                         testing::Values(RejectCase{"Expired66", true},
                                         RejectCase{"Unknown65", false}),
                         [](const testing::TestParamInfo<RejectCase>& i) { return i.param.name; });

TEST_F(BxsimTest, WrongPasswordIsInvalidCredential) {
  ClientPolicy p = policy();
  p.Password = "wrong";
  auto c = connect(p, host());
  ASSERT_TRUE(c);
  auto fake = std::make_shared<FakeNode>();
  c->setNode(fake);
  Error err = ErrorOf(c->Login(p));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->resultCode(), ResultCode::INVALID_CREDENTIAL);
  EXPECT_EQ(err->message(), "Invalid credential");
  EXPECT_FALSE(c->IsConnected());
  // A failed login is counted once as failed and once as closed. More than one of either would
  // mean that the clean-up ran twice for the same connection.
  EXPECT_EQ(fake->connectionsFailed, 1);
  EXPECT_EQ(fake->connectionsClosed, 1);
  EXPECT_TRUE(fake->Sessions().empty());
}

TEST_F(BxsimTest, SecurityDisabledCountsAsSuccess) {
  node_.SetSecurity(false);
  auto fake = std::make_shared<FakeNode>();
  auto c = connect(policy(), host());
  ASSERT_TRUE(c);
  c->setNode(fake);
  ASSERT_TRUE(c->Login(policy()));
  EXPECT_TRUE(fake->Sessions().empty()) << "52 brings no session";
  // A token exchange answered with 52 succeeds as well.
  auto session = std::make_shared<SessionInfo>(
      SessionInfo{{1, 2, 3}, Connection::Clock::now() + std::chrono::hours(1)});
  auto c2 = connect(policy(), host());
  ASSERT_TRUE(c2);
  // The bytes 1, 2, 3 were not issued by this node, and their expiry an hour ahead makes them look
  // usable to the client. The login therefore succeeds because of the node's answer 52 and not
  // because the token was accepted.
  ASSERT_EQ(loginAs(*c2, policy(), session), nullptr);
  c2->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = c2->RequestInfo({"build"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("build"), "7.0.0.1");
}

TEST_F(BxsimTest, NoCredentialsMeansNoExchange) {
  ClientPolicy p = NewClientPolicy();
  auto c = connect(p, host());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Login(p));
  // Security is still on in the node, so a login attempt would have shown up in this counter. A
  // policy without a user makes Login return success without sending anything.
  EXPECT_EQ(node_.Stats().adminRequests, 0u);
  EXPECT_TRUE(c->IsConnected());
}

// Captures what the library logger writes at warning level and above while it lives.
class LogCapture {
 public:
  // Logger::Default() is shared by the whole process, so the previous level is kept for the
  // destructor to put back. The sink holds a pointer to this object, which is why the class cannot
  // be copied and why the sink has to be removed before the members go.
  LogCapture() : level_(Logger::Default().Level()) {
    Logger::Default().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    Logger::Default().SetLevel(LogLevel::kWarning);
  }
  ~LogCapture() {
    Logger::Default().SetLevel(level_);
    // The sink is set to null, not back to an earlier one, so two captures must not overlap.
    Logger::Default().SetSink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Hands over the lines and empties the list in one step under the lock. In a loop, each call
  // thus returns just the lines written since the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  LogLevel level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(BxsimTest, SessionLifetimes) {
  struct Case {
    std::optional<std::chrono::seconds> ttl;
    bool stored;
    std::optional<std::string> warning;  // the library logger's warning, if any
  };
  // The client takes 60 seconds off the lifetime that the node states. So 86400 leaves 86340 and
  // 61 leaves 1, which are stored; 60 leaves 0 and 30 leaves -30, which are not stored and are
  // reported with that remainder in the warning. An answer without a lifetime stores nothing and
  // is not worth a warning.
  const Case cases[] = {
      {86400s, true, std::nullopt},           {61s, true, std::nullopt},
      {60s, false, "Invalid session TTL: 0"}, {30s, false, "Invalid session TTL: -30"},
      {std::nullopt, false, std::nullopt},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl ? c.ttl->count() : -1);
    node_.SetSessionTtl(c.ttl);
    auto conn = connect(policy(), host());
    ASSERT_TRUE(conn);
    auto fake = std::make_shared<FakeNode>();
    conn->setNode(fake);
    // Login reads the clock at some moment between these two readings. The stored expiry must then
    // lie between before and after, each plus the lifetime less 60 seconds, with no need for a
    // guessed tolerance.
    const auto before = Connection::Clock::now();
    ASSERT_TRUE(conn->Login(policy())) << "a token without usable lifetime still logs in";
    const auto after = Connection::Clock::now();
    const auto sessions = fake->Sessions();
    ASSERT_EQ(sessions.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_GE(sessions[0]->expiration, before + *c.ttl - 60s);
      EXPECT_LE(sessions[0]->expiration, after + *c.ttl - 60s);
    }
    const std::vector<std::string> lines = log.Take();
    if (!c.warning) {
      // The streamed part runs only when the expectation fails, and then the list has a first line
      // to show.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, so whatever the logger writes before the level does
    // not matter.
    const std::string want = " WARN " + *c.warning + "\n";
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
  }
}

TEST_F(BxsimTest, LoginAnswerWithoutTokenFails) {
  // Answers of code 0 that bring no token: the node sends these bytes instead of its answer.
  const auto answer = [](std::uint64_t length, std::uint8_t fieldCount, std::string fields) {
    std::string a = {2, 2};
    // Writes the length as six bytes, highest first, after the two leading bytes. A length of 25
    // becomes five zero bytes and then 0x19. It counts the 16 bytes of the admin header plus the
    // fields, but not these first eight bytes.
    for (int i = 5; i >= 0; --i) a.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    std::string admin(16, '\0');
    admin[2] = 20;
    admin[3] = static_cast<char>(fieldCount);
    return a + admin + fields;
  };
  // The first four bytes give the size 5, which covers the id byte 6 and the four value bytes;
  // 0x00015180 is 86400. The explicit count of 9 is needed because the literal contains zero
  // bytes, at which a plain conversion to string would stop.
  const std::string ttlField = std::string("\0\0\0\5\6\0\1\x51\x80", 9);  // 86400 s
  struct Case {
    const char* name;
    std::string raw;
  };
  // The second case announces a field but leaves no bytes for it. The last one announces twice the
  // default buffer size after the admin header and then sends just nine bytes, so the announced
  // length alone must be enough to give up.
  const Case cases[] = {
      {"NoFields", answer(16, 0, "")},
      {"FieldCountWithoutArea", answer(16, 1, "")},
      {"LifetimeOnly", answer(16 + ttlField.size(), 1, ttlField)},
      {"AreaLargerThanTheBuffer", answer(16 + 2 * DefaultBufferSize, 1, ttlField)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxsim::Faults faults;
    faults.rawAnswer = c.raw;
    ASSERT_TRUE(node_.SetFaults(faults));
    auto conn = connect(policy(), host());
    ASSERT_TRUE(conn);
    auto fake = std::make_shared<FakeNode>();
    conn->setNode(fake);
    Error err = ErrorOf(conn->Login(policy()));
    ASSERT_NE(err, nullptr);
    // The error carries the node's own code, which is 0, so the result code looks like success.
    // Callers have to test the error pointer, not the code.
    EXPECT_EQ(err->resultCode(), ResultCode::OK);
    EXPECT_EQ(err->message(), "Node failed to retrieve session token");
    EXPECT_FALSE(conn->IsConnected());
    EXPECT_EQ(fake->connectionsFailed, 1);
    EXPECT_TRUE(fake->Sessions().empty());
  }
}

// After a login the connection's pooled scratch buffer holds neither the request (user,
// password hash, clear password) nor the token of the answer.
TEST_F(BxsimTest, LoginLeavesNoSecretsInTheScratchBuffer) {
  for (const AuthMode mode : {AuthMode::INTERNAL, AuthMode::EXTERNAL}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // EXTERNAL runs over plain TCP here, which a bare connection accepts. The demand for TLS in
    // that mode is made when a client is built.
    const ClientPolicy p = policy(mode);
    auto hash = hashPassword(p.Password);
    ASSERT_TRUE(hash);
    auto conn = connect(p, host());
    ASSERT_TRUE(conn);
    auto fake = std::make_shared<FakeNode>();
    conn->setNode(fake);
    ASSERT_TRUE(conn->Login(p));
    ASSERT_EQ(fake->Sessions().size(), 1u);
    const std::vector<std::uint8_t>& token = fake->Sessions()[0]->token;
    ASSERT_FALSE(token.empty());

    const std::vector<std::uint8_t>& buf = conn->dataBuffer();
    // The first 24 bytes are the 8 of the message header and the 16 of the admin header, and each
    // field adds 5 bytes for its size and id. For "admin" that gives 24 + 10, then 5 plus the
    // hash; EXTERNAL adds 5 + 6 for "secret".
    std::size_t requestSize = 24 + (5 + p.User.size()) + (5 + hash->size());
    if (mode == AuthMode::EXTERNAL) requestSize += 5 + p.Password.size();
    ASSERT_GE(buf.size(), requestSize);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(requestSize),
                            [](std::uint8_t b) { return b == 0; }));
    // The zero check above covers just the length of the request. This search goes through the
    // whole buffer, so it also finds a hash or token left at another offset, for instance by the
    // answer.
    const auto contains = [&](std::string_view what) {
      return std::search(buf.begin(), buf.end(), what.begin(), what.end()) != buf.end();
    };
    EXPECT_FALSE(contains(*hash));
    EXPECT_FALSE(
        contains(std::string_view(reinterpret_cast<const char*>(token.data()), token.size())));
  }
}

TEST_F(BxsimTest, TlsNamesAndRoots) {
  serveTls();
  struct Case {
    const char* name;
    std::string tlsName;
    std::string ca;
    bool ok;
    bool expired = false;  // the node serves a certificate whose validity has ended
  };
  const Case cases[] = {
      {"DnsName", "node1.test", certs().caPem, true},
      {"IpName", "127.0.0.1", certs().caPem, true},
      {"WrongName", "other.test", certs().caPem, false},
      {"UntrustedCa", "node1.test", certs().otherCaPem, false},
      {"ExpiredCert", "node1.test", certs().caPem, false, true},
  };
  ASSERT_NE(certs().expiredServerCertPem, "");
  node_.SetSecurity(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is set anew for each case, so the expired one does not carry over if cases
    // are added after it.
    auto served = node_.SetTls(c.expired ? certs().expiredServerCertPem : certs().serverCertPem,
                               c.expired ? certs().expiredServerKeyPem : certs().serverKeyPem,
                               std::string(), false);
    ASSERT_TRUE(served) << served.error();
    ClientPolicy p = policy();
    p.TlsConfig = tls(false, c.ca);
    // Calls NewConnection directly, because connect() would record a test failure for the cases
    // that are meant to be refused.
    auto conn = Connection::NewConnection(p, host(c.tlsName));
    if (!c.ok) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error()->resultCode(), ResultCode::NETWORK_ERROR);
      if (c.expired) {
        // A wrong name, an unknown authority and an expired certificate share one result code, so
        // the text is what shows that the date caused the refusal.
        EXPECT_NE(conn.error()->Error().find("certificate has expired"), std::string::npos)
            << conn.error()->Error();
      }
      continue;
    }
    ASSERT_TRUE(conn) << conn.error()->Error();
    (*conn)->SetTimeout(Connection::Clock::now() + 5s, 5s);
    auto info = (*conn)->RequestInfo({"build", "namespaces"});
    ASSERT_TRUE(info) << info.error()->Error();
    EXPECT_EQ(info->at("namespaces"), "test;bar");
  }
}

TEST_F(BxsimTest, TlsHandshakeOfAHangingNodeIsBounded) {
  serveTls();
  node_.SetHang(true);
  ClientPolicy p = policy();
  p.Timeout = 300ms;
  p.TlsConfig = tls();
  const auto start = Connection::Clock::now();
  auto conn = Connection::NewConnection(p, host("node1.test"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error()->resultCode(), ResultCode::NETWORK_ERROR);
  // The limit under test is the policy's 300 ms. Ten seconds is a loose ceiling that a slow
  // machine can still meet, while a handshake without a limit would not.
  EXPECT_LT(Connection::Clock::now() - start, 10s);
}

TEST_F(BxsimTest, AnswerFaults) {
  node_.SetSecurity(false);
  struct Case {
    const char* name;
    std::function<void(bxsim::Node&)> fault;
    std::optional<ResultCode> outer;  // none: success
  };
  // The largest accepted message is 1048576 bytes, which is 1024 times 1024, and the first two
  // cases stand on either side of that limit. Bad headers give COMMON_ERROR, while a stream that
  // ends in the middle of a message gives NETWORK_ERROR.
  const Case cases[] = {
      {"ExactlyOneMiB", [](bxsim::Node& n) { n.SetOversizedHeader(1048576, true); }, {}},
      {"OneByteOver", [](bxsim::Node& n) { n.SetOversizedHeader(1048577, false); },
       ResultCode::COMMON_ERROR},
      {"GarbageHeader", [](bxsim::Node& n) { n.SetGarbageHeader(true); }, ResultCode::COMMON_ERROR},
      {"ClosedMidMessage", [](bxsim::Node& n) { n.SetCloseAfterBytes(12); },
       ResultCode::NETWORK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set on the node until cleared, so without this the next case would run with
    // those of the previous one as well.
    node_.ClearFaults();
    c.fault(node_);
    auto conn = connect(policy(), host());
    ASSERT_TRUE(conn);
    // Uses Info directly, since the size of the raw message is checked below and RequestInfo
    // returns just the parsed map.
    auto info = Info::newInfo(*conn, {"build"});
    if (!c.outer) {
      ASSERT_TRUE(info) << info.error()->Error();
      EXPECT_EQ(info->msg.Data.size(), 1048576u);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error()->resultCode(), *c.outer) << info.error()->Error();
    }
  }
}

TEST_F(BxsimTest, DeadlineInThePastSendsNothing) {
  node_.SetSecurity(false);
  auto conn = connect(policy(), host());
  ASSERT_TRUE(conn);
  conn->SetTimeout(Connection::Clock::now() - 1ms, 1s);
  auto info = conn->RequestInfo({"build"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error()->resultCode(), ResultCode::NETWORK_ERROR);
  // The outer code is NETWORK_ERROR, and Matches also finds the TIMEOUT that the error carries
  // with it. The connection is closed even though nothing was sent, as the request counter
  // confirms.
  EXPECT_TRUE(info.error()->Matches(ResultCode::TIMEOUT));
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_EQ(node_.Stats().infoRequests, 0u);
}

}  // namespace
}  // namespace brontavix
