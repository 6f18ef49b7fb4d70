// TLS on a node: server certificate checks, required client certificates and certificate login.
#include <gtest/gtest.h>

#include "bxsim/node.h"
#include "testutil/tls_material.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using bxsim_test::TlsClientOptions;
using bxsim_test::WireClient;
using vek::testutil::CertificateAuthority;

// AdminRequest places this value in the command byte of the request.
constexpr std::uint8_t kLogin = 20;

// Both authorities are shared by the whole suite, while each test gets its own node and a fresh
// server certificate. The node is configured but not started in SetUp, because each test chooses
// its own TLS settings first.
class NodeTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<CertificateAuthority>();
    otherCa_ = std::make_unique<CertificateAuthority>("someone else");
  }
  static void TearDownTestSuite() {
    ca_.reset();
    otherCa_.reset();
  }
  void SetUp() override {
    node_.SetInfo("build", "7.0.0.1");
    node_.AddUser("admin", "secret");
    server_ = ca_->IssueServer("bxsim.test");
  }
  // Connects and runs the handshake; returns the handshake error (empty on success).
  std::string handshake(WireClient& c, TlsClientOptions o) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(c.Connect("127.0.0.1", node_.Port()), 0);
    return c.StartTls(o, 5s);
  }
  // Sends a login with no fields, so the certificate from the handshake is the only identity
  // offered. A failed send, a missing message and an unparseable body all come back as nullopt; a
  // reply with a nonzero result code still counts as a reply.
  std::optional<bxsim_test::AdminReply> pkiLogin(WireClient& c) {
    if (!c.Send(bxsim_test::AdminRequest(kLogin, {}))) return std::nullopt;
    auto m = c.ReadMessage();
    if (!m) return std::nullopt;
    return bxsim_test::ParseAdminReply(m->body);
  }

  static std::unique_ptr<CertificateAuthority> ca_;
  static std::unique_ptr<CertificateAuthority> otherCa_;
  vek::testutil::CertAndKey server_;
  bxsim::Node node_;
};
std::unique_ptr<CertificateAuthority> NodeTlsTest::ca_;
std::unique_ptr<CertificateAuthority> NodeTlsTest::otherCa_;

TEST_F(NodeTlsTest, ServerCertificateIsCheckedByTheClient) {
  ASSERT_TRUE(node_.SetTls(server_.certPem, server_.keyPem));
  // The Info calls below send no login, so the node must answer without one.
  node_.SetSecurity(false);
  ASSERT_TRUE(node_.Start());
  struct Case {
    const char* what;
    std::string caPem;
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, right name", ca_->CertPem(), "bxsim.test", true},
      {"trusted, loopback address", ca_->CertPem(), "127.0.0.1", true},
      {"trusted, wrong name", ca_->CertPem(), "other.test", false},
      {"untrusted CA", otherCa_->CertPem(), "bxsim.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient client;
    const std::string err = handshake(client, {c.caPem, c.name, {}, {}});
    // An empty error means the handshake succeeded, so it must be empty exactly in the rows marked
    // ok.
    EXPECT_EQ(err.empty(), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(client.Info({"build"}).value_or(""), "build\t7.0.0.1\n");
    }
  }
  // The first two rows succeed and the last two fail, which gives 2 and 2. The node counts on its
  // own side and may lag behind the client, hence the wait. The plain connection comes later and
  // so stays out of these numbers.
  EXPECT_TRUE(node_.WaitFor(
      [](const bxsim::NodeStats& s) { return s.tlsHandshakes == 2 && s.tlsHandshakeFailures == 2; },
      5s));

  // A plain client on a TLS port gets nothing it could read as an answer.
  WireClient plain;
  ASSERT_EQ(plain.Connect("127.0.0.1", node_.Port()), 0);
  EXPECT_FALSE(plain.Info({"build"}));
}

TEST_F(NodeTlsTest, RequiredClientCertificateAndCertificateLogin) {
  ASSERT_TRUE(node_.SetTls(server_.certPem, server_.keyPem, ca_->CertPem(), true));
  ASSERT_TRUE(node_.Start());
  const auto admin = ca_->IssueClient("admin");
  const auto stranger = ca_->IssueClient("stranger");
  // Carries the same user name as the accepted certificate but comes from the other authority, so
  // a matching name alone must not be enough.
  const auto foreign = otherCa_->IssueClient("admin");
  struct Case {
    const char* what;
    vek::testutil::CertAndKey cert;
    bool connects;
    // Compared only when a reply arrives; the 0 in the two refused rows is never looked at.
    std::uint8_t loginCode;
  };
  const Case cases[] = {
      {"known user", admin, true, 0},
      {"unknown user", stranger, true, 65},
      {"certificate of another CA", foreign, false, 0},
      {"no certificate", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient client;
    // With TLS 1.3 a refused client certificate may only show at the first read.
    const std::string err =
        handshake(client, {ca_->CertPem(), "bxsim.test", c.cert.certPem, c.cert.keyPem});
    // A handshake error skips the login, so a refusal during the handshake and one noticed at the
    // first read both end as "no reply".
    auto reply = err.empty() ? pkiLogin(client) : std::nullopt;
    ASSERT_EQ(reply.has_value(), c.connects) << err;
    if (reply) {
      EXPECT_EQ(reply->resultCode, c.loginCode);
    }
  }
  EXPECT_TRUE(node_.WaitFor(
      [](const bxsim::NodeStats& s) {
        // The known and the unknown user both complete the handshake, and the other two rows fail
        // it. Only the known user logs in, as the unknown one gets code 65, so loginsOk stays at
        // 1.
        return s.tlsHandshakes == 2 && s.tlsHandshakeFailures == 2 && s.loginsOk == 1;
      },
      5s));
}

TEST_F(NodeTlsTest, OptionalClientCertificate) {
  // Same authority as in the required case, but with the last argument false a client without a
  // certificate must still get through the handshake.
  ASSERT_TRUE(node_.SetTls(server_.certPem, server_.keyPem, ca_->CertPem(), false));
  ASSERT_TRUE(node_.Start());
  WireClient without;
  ASSERT_EQ(handshake(without, {ca_->CertPem(), "bxsim.test", {}, {}}), "");
  auto r = pkiLogin(without);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultCode, 80);  // nothing identifies the user

  const auto admin = ca_->IssueClient("admin");
  WireClient with;
  ASSERT_EQ(handshake(with, {ca_->CertPem(), "bxsim.test", admin.certPem, admin.keyPem}), "");
  r = pkiLogin(with);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultCode, 0);
  EXPECT_EQ(with.Info({"build"}).value_or(""), "build\t7.0.0.1\n");
}

TEST_F(NodeTlsTest, BadMaterialIsRefused) {
  const auto other = ca_->IssueServer("other.test");
  struct Case {
    const char* what;
    bxsim::TlsSettings settings;
  };
  // Each row spoils one part of the settings and keeps the server certificate and key otherwise
  // valid, so the refusal can be traced to that part.
  const Case cases[] = {
      {"no certificate", {"", server_.keyPem, "", false}},
      {"garbage certificate", {"-----BEGIN CERTIFICATE-----\nxx\n", server_.keyPem, "", false}},
      {"key of another certificate", {server_.certPem, other.keyPem, "", false}},
      {"required client certificate without CA", {server_.certPem, server_.keyPem, "", true}},
      {"CA text without certificate", {server_.certPem, server_.keyPem, "nothing", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = node_.SetTls(c.settings);
    // Must stop the test here, because error() may be read only when the result holds no success
    // value.
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
  }
  // Checked after all rows: none of the refused settings may leave TLS switched on.
  EXPECT_FALSE(node_.TlsEnabled());
}

}  // namespace
