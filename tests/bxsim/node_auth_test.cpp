// The admin protocol of a node: full logins, token authentication, session lifetimes and
// security switched off.
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

#include "bxsim/node.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using bxsim_test::AdminRequest;
using bxsim_test::Field;
using bxsim_test::WireClient;

// Sends admin requests to a single node and checks the result codes, the tokens and the counters.
// adminExchange() performs one request and reply, and hash() supplies the credential a client
// would send. The fixture's login() combines both and returns the session token, which later
// requests present on other connections. Authentication belongs to a connection, so the tests open
// a new client wherever a clean state matters. The last test shares one Auth object between two
// nodes to show that a token is valid on both.
constexpr std::uint8_t kLogin = 20;
constexpr std::uint8_t kAuthenticate = 0;
// Field ids in admin messages. Requests carry the first four, and a successful login returns
// kToken and, if sessions have a lifetime, kTtl.
constexpr std::uint8_t kUser = 0, kCredential = 3, kClear = 4, kToken = 5, kTtl = 6;
// The prefix selects bcrypt with cost 10, and 22 characters of salt follow. The node is told to
// expect this same salt, so a change here reaches both sides.
const std::string kSalt = "$2a$10$abcdefghijklmnopqrstuv";

// The test's own bcrypt, straight from libcrypt.
std::string hash(const std::string& password, const std::string& salt = kSalt) {
  // Kept on the heap because crypt_data is large. make_unique also zeroes it, which crypt_r()
  // needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), salt.c_str(), data.get());
  // A null result becomes an empty string, as a std::string must not be built from a null pointer.
  return out != nullptr ? out : "";
}

// Returns nothing if sending fails, no message arrives or the message is not an admin reply.
// Callers can thus tell a missing reply from one with an error code.
std::optional<bxsim_test::AdminReply> adminExchange(WireClient& c, const std::string& request) {
  if (!c.Send(request)) return std::nullopt;
  auto m = c.ReadMessage();
  // Admin messages have version 2 and type 2, while info messages have type 1.
  if (!m || m->version != 2 || m->type != 2) return std::nullopt;
  return bxsim_test::ParseAdminReply(m->body);
}

// A running node with one user given by password and one given by hash. Nothing here switches
// security on; the tests rely on it being in force already.
class NodeAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be the salt hash() uses by default. A credential made with another salt is refused with
    // 65 even if the password is right.
    node_.GetAuth()->SetExpectedSalt(kSalt);
    node_.AddUser("admin", "secret");
    // The node gets only the hash and is not told the password "other".
    node_.AddUserHash("hashed", hash("other"));
    node_.SetInfo("build", "7.0.0.1");
    ASSERT_TRUE(node_.Start());
  }
  std::unique_ptr<WireClient> connect() {
    auto c = std::make_unique<WireClient>();
    EXPECT_EQ(c->Connect("127.0.0.1", node_.Port()), 0);
    return c;
  }
  // Logs in as "admin" on the given connection, which is authenticated from then on, and returns
  // the token. A missing reply gives an empty token after a recorded failure.
  std::string login(WireClient& c) {
    auto r =
        adminExchange(c, AdminRequest(kLogin, {{kUser, "admin"}, {kCredential, hash("secret")}}));
    EXPECT_TRUE(r && r->resultCode == 0);
    return r ? r->fields[kToken] : "";
  }

  bxsim::Node node_;
};

// Goes through login variants and their result codes: 0 success, 65 refused, 80 no certificate, 54
// unknown command, 52 security off.
TEST_F(NodeAuthTest, LoginResults) {
  struct Case {
    const char* what;
    bool security;
    std::uint8_t command;
    std::vector<Field> fields;
    std::uint8_t code;
  };
  const std::string otherSalt = "$2a$10$zyxwvutsrqponmlkjihgfe";
  // In the cost 12 case substr(7) cuts off "$2a$10$", so salt and digest stay the same and just
  // the cost differs. A login without fields counts as a certificate login and gives 80, while a
  // user without a credential gives 65. In the external cases the clear password decides, even
  // next to a correct credential.
  const Case cases[] = {
      {"internal", true, kLogin, {{kUser, "admin"}, {kCredential, hash("secret")}}, 0},
      {"user given by hash", true, kLogin, {{kUser, "hashed"}, {kCredential, hash("other")}}, 0},
      {"wrong password", true, kLogin, {{kUser, "admin"}, {kCredential, hash("wrong")}}, 65},
      {"unknown user", true, kLogin, {{kUser, "nobody"}, {kCredential, hash("secret")}}, 65},
      {"another salt",
       true,
       kLogin,
       {{kUser, "admin"}, {kCredential, hash("secret", otherSalt)}},
       65},
      {"cost 12 never hashed",
       true,
       kLogin,
       {{kUser, "admin"}, {kCredential, "$2a$12$" + hash("secret").substr(7)}},
       65},
      {"clear text as credential", true, kLogin, {{kUser, "admin"}, {kCredential, "secret"}}, 65},
      {"external",
       true,
       kLogin,
       {{kUser, "admin"}, {kCredential, hash("secret")}, {kClear, "secret"}},
       0},
      {"external, wrong clear password",
       true,
       kLogin,
       {{kUser, "admin"}, {kCredential, hash("secret")}, {kClear, "nope"}},
       65},
      {"user without credential", true, kLogin, {{kUser, "admin"}}, 65},
      {"certificate login without certificate", true, kLogin, {}, 80},
      {"unknown command", true, 7, {}, 54},
      {"security off: login", false, kLogin, {{kUser, "admin"}, {kCredential, "x"}}, 52},
      {"security off: token", false, kAuthenticate, {{kUser, "admin"}, {kToken, "x"}}, 52},
      {"security off: certificate login", false, kLogin, {}, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the client connects, since the cases switch between both modes on the same
    // running node.
    node_.SetSecurity(c.security);
    // A new connection for each case, so that a successful login does not carry over to the next
    // one.
    auto client = connect();
    auto reply = adminExchange(*client, AdminRequest(c.command, c.fields));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->resultCode, c.code);
    // The reply repeats the command of the request, even for the unknown command 7.
    EXPECT_EQ(reply->command, c.command);
    if (c.code == 0) {
      EXPECT_EQ(reply->fields[kToken].size(), 32u);
      // The length 4 is needed because the value begins with a zero byte, which would end a plain
      // literal at once. Big-endian 0x00015180 is 86400.
      EXPECT_EQ(reply->fields[kTtl], std::string("\x00\x01\x51\x80", 4));  // 86400 s
    } else {
      // Replies with an error code carry no fields, so neither token nor lifetime leaks into them.
      EXPECT_TRUE(reply->fields.empty());
    }
  }
  // The three cases with code 0.
  EXPECT_EQ(node_.Stats().loginsOk, 3u);
  // Seven cases with code 65 and the one with 80. The unknown command and the cases with security
  // off are not counted as failed logins.
  EXPECT_EQ(node_.Stats().loginsFailed, 8u);
}

TEST_F(NodeAuthTest, MalformedAdminBodiesAnswer55AndKeepServing) {
  const std::string truncatedField = std::string(16, '\0').replace(3, 1, "\x01") + "\x00\x00\x00";
  // Byte 3 is set to 1, so one field is expected after the 16 fixed bytes. Its four-byte length is
  // 0, which is not accepted.
  const std::string sizeZero =
      std::string(16, '\0').replace(3, 1, "\x01") + std::string("\x00\x00\x00\x00\x00", 5);
  // The field announces 9 bytes but just 3 follow. The literal is split because "\x00ab" would be
  // read as one long hex escape.
  const std::string runsPast =
      std::string(16, '\0').replace(3, 1, "\x01") + std::string(
                                                        "\x00\x00\x00\x09\x00"
                                                        "ab",
                                                        7);
  // Byte 3 stays 0, so no field is expected and the four extra bytes make the body invalid.
  const std::string trailing = std::string(16, '\0') + "junk";
  for (const std::string& body :
       {std::string(3, '\0'), truncatedField, sizeZero, runsPast, trailing}) {
    auto c = connect();
    auto reply = adminExchange(*c, bxsim_test::Header(2, 2, body.size()) + body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->resultCode, 55);
    // This login has no fields and would itself be refused; what matters is that a reply still
    // arrives.
    EXPECT_TRUE(c->Send(AdminRequest(kLogin, {})));  // the connection still works
    EXPECT_TRUE(c->ReadMessage());
  }
}

TEST_F(NodeAuthTest, InfoNeedsAuthentication) {
  auto c = connect();
  EXPECT_EQ(c->Info({"build"}).value_or(""), "ERROR:80:not authenticated\n");
  // Authenticates this connection, after which the same question gets a real answer.
  login(*c);
  EXPECT_EQ(c->Info({"build"}).value_or(""), "build\t7.0.0.1\n");

  // Switched off while the node is running. The second client has not logged in and is served all
  // the same.
  node_.SetSecurity(false);
  auto open = connect();
  EXPECT_EQ(open->Info({"build"}).value_or(""), "build\t7.0.0.1\n");
}

TEST_F(NodeAuthTest, TokenAuthenticationAndFallbackToLogin) {
  auto first = connect();
  const std::string token = login(*first);

  struct Case {
    const char* what;
    std::vector<Field> fields;
    std::uint8_t code;
  };
  // A token works without a user name, but a name that is given must belong to the session:
  // "hashed" with admin's token is refused.
  const Case cases[] = {
      {"user and token", {{kUser, "admin"}, {kToken, token}}, 0},
      {"token alone", {{kToken, token}}, 0},
      {"other user", {{kUser, "hashed"}, {kToken, token}}, 65},
      {"unknown token", {{kUser, "admin"}, {kToken, std::string(32, 'z')}}, 65},
      {"no token", {{kUser, "admin"}}, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect();
    auto reply = adminExchange(*client, AdminRequest(kAuthenticate, c.fields));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->resultCode, c.code);
    // The result is checked by its effect as well: after a refused token the connection must still
    // count as unauthenticated.
    const std::string expected = c.code == 0 ? "build\t7.0.0.1\n" : "ERROR:80:not authenticated\n";
    EXPECT_EQ(client->Info({"build"}).value_or(""), expected);
  }

  // An expired session answers 66 once; a full login on the same connection then works.
  node_.ExpireSessions();
  auto late = connect();
  auto expired =
      adminExchange(*late, AdminRequest(kAuthenticate, {{kUser, "admin"}, {kToken, token}}));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->resultCode, 66);
  const std::string fresh = login(*late);
  EXPECT_NE(fresh, token);
  EXPECT_EQ(late->Info({"build"}).value_or(""), "build\t7.0.0.1\n");
  auto again =
      adminExchange(*late, AdminRequest(kAuthenticate, {{kUser, "admin"}, {kToken, token}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resultCode, 65);  // the expired token is gone
  // Counts the two accepted cases of the table. Neither the refused attempts nor the full logins
  // add to it.
  EXPECT_EQ(node_.Stats().tokenAuthsOk, 2u);
}

// The lifetime is a four-byte big-endian number of seconds: 3600 is 0x0e10 and 30 is 0x1e. Without
// a lifetime the field is missing altogether and is not sent as 0.
TEST_F(NodeAuthTest, SessionLifetimeField) {
  struct Case {
    std::optional<std::chrono::seconds> ttl;
    std::optional<std::string> field;
  };
  const Case cases[] = {
      {3600s, std::string("\x00\x00\x0e\x10", 4)},
      {30s, std::string("\x00\x00\x00\x1e", 4)},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Applies to the next login, without restarting the node.
    node_.SetSessionTtl(c.ttl);
    auto client = connect();
    auto r = adminExchange(*client,
                           AdminRequest(kLogin, {{kUser, "admin"}, {kCredential, hash("secret")}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->resultCode, 0);
    EXPECT_EQ(r->fields.contains(kTtl), c.field.has_value());
    if (c.field) {
      EXPECT_EQ(r->fields[kTtl], *c.field);
    }
  }
}

TEST(SharedAuthTest, TokenFromOneNodeIsAcceptedByAnother) {
  // Holds users and sessions for both nodes. Each gets the same pointer before it starts.
  auto auth = std::make_shared<bxsim::Auth>();
  auth->SetExpectedSalt(kSalt);
  auth->AddUser("admin", "secret");
  bxsim::Node a, b;
  a.SetAuth(auth);
  b.SetAuth(auth);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  WireClient ca, cb;
  ASSERT_EQ(ca.Connect("127.0.0.1", a.Port()), 0);
  ASSERT_EQ(cb.Connect("127.0.0.1", b.Port()), 0);
  auto r =
      adminExchange(ca, AdminRequest(kLogin, {{kUser, "admin"}, {kCredential, hash("secret")}}));
  ASSERT_TRUE(r && r->resultCode == 0);
  auto t = adminExchange(
      cb, AdminRequest(kAuthenticate, {{kUser, "admin"}, {kToken, r->fields[kToken]}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->resultCode, 0);
  // The counter belongs to the node that accepted the token, although the session was created on
  // the other one.
  EXPECT_EQ(b.Stats().tokenAuthsOk, 1u);
}

}  // namespace
