/*
 * Checks the login and authenticate requests byte for byte, the decoding of the answers, the
 * bcrypt hashing of passwords and the validity rule for sessions. The expected requests are put
 * together by small helpers, independently of the builders under test, so a change of layout shows
 * up as a difference in bytes. The same helpers also make the answers that are fed to the
 * decoders. Most tests walk a table of cases, and no test depends on state left by another.
 */
#include "brontavix/admin_command.h"

#include <gtest/gtest.h>

#include "brontavix/bcrypt/bcrypt.h"
#include "brontavix/login_command.h"

namespace brontavix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Protocol header (type 2) and admin header.
Bytes header(std::uint64_t length, std::uint8_t command, std::uint8_t fields) {
  Bytes h = {2, 2};
  // Writes the length as six bytes, highest first: 87 becomes 0, 0, 0, 0, 0, 87. It counts what
  // follows these 8 bytes, including the 16 of the admin header.
  for (int i = 5; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  // Bytes not set below stay 0. Command and field count sit at 2 and 3 here, which is 10 and 11 in
  // the whole request.
  Bytes a(16, 0);
  a[2] = command;
  a[3] = fields;
  return concat({h, a});
}
Bytes field(std::uint8_t id, const Bytes& data) {
  // The size on the wire covers the id byte as well as the data: 4 bytes of data give size 5, and
  // the field takes 4 + 5 = 9 bytes in all.
  const auto n = static_cast<std::uint32_t>(data.size() + 1);
  Bytes f = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), id};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// 7 + 22 + 31 = 60 characters, the length of a real bcrypt hash. The filler is enough because the
// request builder takes the hash as given and the test compares it unchanged.
const std::string kHash = "$2a$10$" + std::string(bcrypt::Salt()) + std::string(31, 'h');

struct RequestCase {
  const char* name;
  AuthMode mode;
  Bytes want;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class LoginRequestTest : public testing::TestWithParam<RequestCase> {};

// The password is set for every mode, yet the expected bytes hold it for External alone, so a
// builder that leaked it in another mode would fail here.
TEST_P(LoginRequestTest, ByteExact) {
  ClientPolicy p = NewClientPolicy();
  p.User = "u";
  p.Password = "pw";
  p.AuthMode = GetParam().mode;
  Bytes buf(4);  // too small on purpose: the request grows it
  auto req = BuildLoginRequest(buf, p, kHash);
  ASSERT_TRUE(req) << req.error()->Error();
  EXPECT_EQ(Bytes(req->begin(), req->end()), GetParam().want);
}

// The lengths are the 16 bytes of the admin header plus the fields: user 4 + 2 = 6 and credential
// 4 + 61 = 65 give 87 for Internal. External adds 4 + 3 = 7 for the password, which gives 94.
INSTANTIATE_TEST_SUITE_P(Modes, LoginRequestTest,
                         testing::Values(
                             // Internal: 2 fields, user (size 2) and credential (size 61).
                             RequestCase{
                                 "Internal", AuthMode::INTERNAL,
                                 concat({header(16 + 6 + 65, 20, 2), Bytes{0, 0, 0, 2, 0, 'u'},
                                         Bytes{0, 0, 0, 61, 3}, bytesOf(kHash)})},
                             // External adds the clear password as field 4.
                             RequestCase{"External", AuthMode::EXTERNAL,
                                         concat({header(16 + 6 + 65 + 7, 20, 3),
                                                 Bytes{0, 0, 0, 2, 0, 'u'}, Bytes{0, 0, 0, 61, 3},
                                                 bytesOf(kHash), Bytes{0, 0, 0, 3, 4, 'p', 'w'}})},
                             // PKI: exactly 24 bytes, length 16, no fields.
                             RequestCase{"Pki", AuthMode::PKI, header(16, 20, 0)}),
                         [](const testing::TestParamInfo<RequestCase>& i) { return i.param.name; });

TEST(LoginRequestTest, PkiIsExactly24Bytes) {
  ClientPolicy p = NewClientPolicy();
  p.AuthMode = AuthMode::PKI;
  // Larger than the request, so the size check shows that the result covers the bytes written and
  // not the whole buffer.
  Bytes buf(64);
  auto req = BuildLoginRequest(buf, p, "");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->size(), 24u);
  // Index 7 is the lowest byte of the length, 10 the command and 11 the field count.
  EXPECT_EQ((Bytes{(*req)[0], (*req)[1], (*req)[7], (*req)[10], (*req)[11]}),
            (Bytes{2, 2, 16, 20, 0}));
}

TEST(LoginRequestTest, UnknownModeIsInvalidCommand) {
  ClientPolicy p = NewClientPolicy();
  // A number cast to the enum must come back as an error, not as a request built for some default
  // mode.
  p.AuthMode = static_cast<AuthMode>(7);
  Bytes buf(64);
  auto req = BuildLoginRequest(buf, p, kHash);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error()->resultCode(), ResultCode::INVALID_COMMAND);
  EXPECT_EQ(req.error()->message(), "Invalid ClientPolicy.AuthMode.");
}

TEST(AuthenticateRequestTest, ByteExact) {
  const Bytes token = {0xde, 0xad, 0xbe, 0xef};
  struct Case {
    AuthMode mode;
    Bytes want;
  };
  // Internal and External send the same bytes here: user and token, 16 + 6 + 9 = 31. PKI leaves
  // the user out although p.User is set, which gives 16 + 9 = 25 and one field.
  const Case cases[] = {
      {AuthMode::INTERNAL,
       concat({header(16 + 6 + 9, 0, 2), field(0, bytesOf("u")), field(5, token)})},
      {AuthMode::EXTERNAL,
       concat({header(16 + 6 + 9, 0, 2), field(0, bytesOf("u")), field(5, token)})},
      {AuthMode::PKI, concat({header(16 + 9, 0, 1), field(5, token)})},
  };
  for (const Case& c : cases) {
    ClientPolicy p = NewClientPolicy();
    p.User = "u";
    p.AuthMode = c.mode;
    Bytes buf;
    auto req = BuildAuthenticateRequest(buf, p, token);
    EXPECT_EQ(Bytes(req.begin(), req.end()), c.want) << static_cast<int>(c.mode);
  }
}

TEST(AdminAnswerTest, DecodeHeader) {
  Bytes a = header(16 + 14, 20, 2);
  // Index 9 is the second byte of the admin header, where the result code is read from.
  a[9] = 65;
  auto h = DecodeAdminAnswer(std::span<const std::uint8_t, 24>(a.data(), 24));
  EXPECT_EQ(h.resultCode, ResultCode::INVALID_CREDENTIAL);
  EXPECT_EQ(h.command, 20);
  EXPECT_EQ(h.fieldCount, 2);
  EXPECT_EQ(h.fieldArea(), 14u);
  // A length of 3 is less than the admin header's 16 bytes. The field area must then be 0; a plain
  // unsigned 3 - 16 would wrap to a huge size.
  Bytes shortOne = header(3, 0, 0);
  EXPECT_EQ(DecodeAdminAnswer(std::span<const std::uint8_t, 24>(shortOne.data(), 24)).fieldArea(),
            0u);
}

TEST(AdminAnswerTest, LoginFields) {
  const Bytes ttl = {0, 1, 0x51, 0x80};  // 86400
  struct Case {
    const char* name;
    Bytes area;
    std::uint8_t count;
    std::optional<Bytes> token;
    std::optional<std::uint32_t> ttl;
    bool truncated;
  };
  // EmptyToken has size 1, just the id, and yields a token that is present but empty, unlike no
  // token at all. SizeZero cannot even cover the id. HugeSize would wrap if it were added to a
  // 32-bit offset. MoreFieldsThanBytes announces three fields but holds one: the token found is
  // kept and truncated is set as well. A ttl of 2 bytes instead of 4 is skipped without counting
  // as truncated.
  const Case cases[] = {
      {"TokenAndTtl", concat({field(5, {1, 2, 3}), field(6, ttl)}), 2, Bytes{1, 2, 3}, 86400,
       false},
      {"OtherIdsSkipped", concat({field(9, {7, 7}), field(5, {4})}), 2, Bytes{4}, {}, false},
      {"CountLimitsWalk", concat({field(6, ttl), field(5, {4})}), 1, {}, 86400, false},
      {"EmptyToken", field(5, {}), 1, Bytes{}, {}, false},
      {"SizeRunsPastArea", Bytes{0, 0, 0, 50, 5, 1, 2}, 1, {}, {}, true},
      {"SizeZero", Bytes{0, 0, 0, 0, 5}, 1, {}, {}, true},
      {"HugeSize", Bytes{0xff, 0xff, 0xff, 0xff, 5, 1}, 1, {}, {}, true},
      {"MoreFieldsThanBytes", field(5, {1}), 3, Bytes{1}, {}, true},
      {"ShortTtlIgnored", field(6, {1, 2}), 1, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFields f = ParseLoginFields(c.area, c.count);
    EXPECT_EQ(f.token, c.token);
    EXPECT_EQ(f.ttlSeconds, c.ttl);
    EXPECT_EQ(f.truncated, c.truncated);
  }
}

TEST(BcryptTest, KnownVectorAndFormat) {
  // A published bcrypt 2a test vector.
  auto v = bcrypt::Hash("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.");
  ASSERT_TRUE(v) << v.error()->Error();
  EXPECT_EQ(*v, "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");

  EXPECT_EQ(bcrypt::Salt().size(), 22u);
  EXPECT_EQ(bcrypt::SaltText(), "$2a$10$" + std::string(bcrypt::Salt()));
  auto h = hashPassword("secret");
  ASSERT_TRUE(h) << h.error()->Error();
  EXPECT_EQ(h->size(), 60u);
  // 29 characters are the 7 of "$2a$10$" and the 22 of the salt; the other 31 are the checksum.
  EXPECT_EQ(h->substr(0, 29), bcrypt::SaltText());
  EXPECT_EQ(*hashPassword("secret"), *h) << "fixed salt: the same hash every time";
  EXPECT_NE(*hashPassword("secret2"), *h);
}

TEST(BcryptTest, Failures) {
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end after "a".
  auto nul = hashPassword(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error()->resultCode(), ResultCode::COMMON_ERROR);
  // The error must also carry the underlying cause, not just the general code.
  EXPECT_NE(nul.error()->Unwrap(), nullptr);
  EXPECT_FALSE(bcrypt::Hash("x", "$2a$10$short"));
}

TEST(SessionInfoTest, Validity) {
  using Clock = Connection::Clock;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> token;
    Clock::time_point expiration;
    bool want;
  };
  // Taken once for the whole table. The one-hour margin keeps the valid case from expiring while
  // the test runs.
  const auto now = Clock::now();
  const Case cases[] = {
      {"Valid", {1}, now + std::chrono::hours(1), true},
      {"NoExpiration", {1}, Clock::time_point{}, false},
      {"NoToken", {}, now + std::chrono::hours(1), false},
      {"Expired", {1}, now - std::chrono::seconds(1), false},
  };
  for (const Case& c : cases) {
    SessionInfo s{c.token, c.expiration};
    EXPECT_EQ(s.isValid(), c.want) << c.name;
  }
  // The free function accepts a null session and reports it as not valid, so callers need no check
  // of their own.
  EXPECT_FALSE(isValid(nullptr));
}

}  // namespace
}  // namespace brontavix
