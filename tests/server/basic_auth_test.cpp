// Basic authentication: credential parsing, the bcrypt check and the memory of successes.
#include "server/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/secure_fixture.h"
#include "server/tls_client.h"

namespace vek::server::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(BasicAuthTest, ParsesOnlyBasicCredentials) {
  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  } cases[] = {
      {BasicAuthorization("alice", "s3cret"), true, "alice", "s3cret"},
      {"basic " + BasicAuthorization("a", "b:c").substr(6), true, "a", "b:c"},
      {BasicAuthorization("", ""), true, "", ""},
      {BasicAuthorization("bob", "pw") + "  ", true, "bob", "pw"},
      {"Bearer abc", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U=", false, "", ""},       // "alice": no colon
      {"Basic YWxpY2U6cw==x", false, "", ""},  // not a multiple of four
      {"Basic YW=pY2U6cw==", false, "", ""},   // padding in the middle
  };
  for (const auto& c : cases) {
    auto parsed = ParseBasicAuthorization(c.value);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.value;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->user, c.user);
      EXPECT_EQ(parsed->password, c.password);
    }
  }
}

TEST(BasicAuthTest, BcryptMatchesTheRightPasswordOnly) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string hash = BcryptHash("right horse", prefix);
    EXPECT_TRUE(BcryptMatches("right horse", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("right hors", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches(std::string_view("right horse\0", 12), hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("", hash)) << prefix;
  }
}

// A verifier that counts its calls, so the memory's effect is seen without timing anything.
struct CountingVerifier {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  BasicAuth::Verifier Get() {
    return [calls = calls](std::string_view password, const std::string& hash) {
      calls->fetch_add(1);
      return BcryptMatches(password, hash);
    };
  }
};

TEST(BasicAuthTest, RemembersSuccessesAndNothingElse) {
  CountingVerifier counter;
  auto auth = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"alice", BcryptHash("a-pass")},
                                         {"bob", BcryptHash("b-pass")}},
      counter.Get(), 2);
  auto check = [&](const std::string& user, const std::string& password) {
    return auth->Check(Headers{{"authorization", BasicAuthorization(user, password)}});
  };

  ASSERT_TRUE(check("alice", "a-pass"));
  EXPECT_EQ(counter.calls->load(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*check("alice", "a-pass"), "alice");
  EXPECT_EQ(counter.calls->load(), 1) << "remembered";
  EXPECT_EQ(auth->CacheHits(), 5u);

  // A remembered password does not open another user, a longer or shorter one, or a wrong one.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"bob", "a-pass"},   {"alice", "a-pas"},  {"alice", "a-passs"},
                 {"alicea", "-pass"}, {"alic", "ea-pass"}, {"carol", "a-pass"}};
  for (const auto& c : refused) {
    int before = counter.calls->load();
    auto r = check(c.user, c.password);
    ASSERT_FALSE(r) << c.user << ":" << c.password;
    EXPECT_EQ(r.error().failure, BasicAuth::Failure::kWrongCredentials);
    EXPECT_EQ(r.error().user, c.user);
    // Unknown users cost a check too.
    EXPECT_EQ(counter.calls->load(), before + 1) << c.user;
  }
  // Failures are not remembered: each costs a check again.
  int before = counter.calls->load();
  EXPECT_FALSE(check("alice", "wrong"));
  EXPECT_FALSE(check("alice", "wrong"));
  EXPECT_EQ(counter.calls->load(), before + 2);

  // The memory is bounded per user: the oldest of three passwords is forgotten.
  auto three = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"u", BcryptHash("p")}}, counter.Get(), 2);
  before = counter.calls->load();
  EXPECT_TRUE(three->Check(Headers{{"Authorization", BasicAuthorization("u", "p")}}));
  EXPECT_FALSE(three->Check(Headers{{"Authorization", BasicAuthorization("u", "q")}}));
  EXPECT_TRUE(three->Check(Headers{{"Authorization", BasicAuthorization("u", "p")}}));
  EXPECT_EQ(counter.calls->load(), before + 2);
}

TEST(BasicAuthTest, AnUnknownUserCostsTheDearestCheck) {
  // "alice" comes first and is cheap; the decoy must cost what "zoe" costs.
  const std::string cheap = BcryptHash("a", "$2b$", 4);
  const std::string dear = BcryptHash("z", "$2b$", 6);
  auto used = std::make_shared<std::vector<std::string>>();
  BasicAuth auth({{"alice", cheap}, {"zoe", dear}},
                 [used](std::string_view password, const std::string& hash) {
                   used->push_back(hash);
                   return BcryptMatches(password, hash);
                 });
  EXPECT_EQ(auth.DecoyHash(), dear);
  EXPECT_FALSE(auth.Check({{"Authorization", BasicAuthorization("mallory", "a")}}));
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ(used->front().substr(0, 7), "$2b$06$");
}

// A wrong password of a user whose hash is cheaper than the decoy must not be answered sooner
// than an unknown user is. The decoy "costs" at least 50 ms here: its check spins that long.
constexpr std::chrono::milliseconds kDecoyTime{50};

// Takes the processor for kDecoyTime: the dear check of the tests below.
void spinDecoyTime() {
  const auto until = std::chrono::steady_clock::now() + kDecoyTime;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Begin, then Finish, for a credential the memory of successes cannot answer.
AuthVerdict finishCheck(const BasicAuth& auth, const std::string& user,
                        const std::string& password) {
  auto step = auth.Begin({{"Authorization", BasicAuthorization(user, password)}});
  EXPECT_TRUE(std::holds_alternative<PendingCheck>(step)) << user;
  return auth.Finish(std::get<PendingCheck>(step));
}

TEST(BasicAuthTest, ARefusalAfterACheapCheckWaitsAsLongAsTheDecoyTakes) {
  using Clock = std::chrono::steady_clock;
  const std::string cheap = BcryptHash("a", "$2b$", 4);
  const std::string dear = BcryptHash("z", "$2b$", 5);
  auto used = std::make_shared<std::vector<std::string>>();
  BasicAuth auth({{"alice", cheap}, {"zoe", dear}},
                 [used, dear](std::string_view password, const std::string& hash) {
                   used->push_back(hash);
                   if (hash == dear) spinDecoyTime();
                   return BcryptMatches(password, hash);
                 });
  auto finish = [&](const std::string& user, const std::string& password) {
    return finishCheck(auth, user, password);
  };
  using Outcome = AuthVerdict::Outcome;

  // Nothing measured yet: the first cheap refusal runs the decoy check itself.
  AuthVerdict first = finish("alice", "wrong");
  EXPECT_EQ(first.outcome, Outcome::kWrongCredentials);
  EXPECT_EQ(*used, (std::vector<std::string>{cheap, dear}));
  EXPECT_EQ(first.notBefore, Clock::time_point{}) << "it took the decoy's time already";

  // From then on the cheap refusal is checked once and held back instead.
  used->clear();
  const auto before = Clock::now();
  AuthVerdict second = finish("alice", "wrong again");
  EXPECT_EQ(second.outcome, Outcome::kWrongCredentials);
  EXPECT_EQ(*used, std::vector<std::string>{cheap});
  EXPECT_GE(second.notBefore, before + kDecoyTime);

  // Nothing else is held back: a right password, or a check that costs the decoy's price.
  const std::pair<std::string, std::string> unheld[] = {
      {"alice", "a"}, {"zoe", "wrong"}, {"mallory", "a"}};
  for (const auto& [user, password] : unheld) {
    EXPECT_EQ(finish(user, password).notBefore, Clock::time_point{}) << user << ":" << password;
  }
}

// Passwords bcrypt refuses without hashing (a zero byte, 512 bytes or more) must neither be
// answered sooner than a wrong password nor cut the decoy's measured time short, or the next
// cheap refusal would tell a known user from an unknown one. The fake check refuses them at once,
// as libcrypt does; a checkable password of the decoy's cost spins kDecoyTime.
TEST(BasicAuthTest, PasswordsBcryptRefusesAtOnceStillTakeTheDecoysTime) {
  using Clock = std::chrono::steady_clock;
  const std::string cheap = BcryptHash("a", "$2b$", 4);
  const std::string dear = BcryptHash("z", "$2b$", 5);
  struct Call {
    std::string password;
    std::string hash;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  BasicAuth auth({{"alice", cheap}, {"zoe", dear}},
                 [calls, dear](std::string_view password, const std::string& hash) {
                   calls->push_back({std::string(password), hash});
                   if (!BcryptCheckable(password)) return false;
                   if (hash == dear) spinDecoyTime();
                   return BcryptMatches(password, hash);
                 });
  auto finish = [&](const std::string& user, const std::string& password) {
    return finishCheck(auth, user, password);
  };
  (void)finish("mallory", "x");  // the decoy's time is measured
  const std::string poisons[] = {std::string("z\0z", 3), std::string(600, 'z'),
                                 std::string("a\0", 2), std::string(512, 'a')};
  for (const std::string user : {"zoe", "mallory"}) {
    for (const std::string& poison : poisons) {
      SCOPED_TRACE(user + " with a password of " + std::to_string(poison.size()) + " bytes");
      calls->clear();
      const auto start = Clock::now();
      EXPECT_EQ(finish(user, poison).outcome, AuthVerdict::Outcome::kWrongCredentials);
      EXPECT_GE(Clock::now() - start, kDecoyTime) << "refused sooner than a wrong password";
      ASSERT_EQ(calls->size(), 1u);
      EXPECT_EQ(calls->front().hash, dear);
      EXPECT_TRUE(BcryptCheckable(calls->front().password));
      // The next cheap refusal still waits out the decoy's whole time.
      const auto before = Clock::now();
      EXPECT_GE(finish("alice", "wrong").notBefore, before + kDecoyTime);
    }
  }
  // The right password with a zero byte after it is still wrong.
  EXPECT_EQ(finish("zoe", std::string("z\0", 2)).outcome, AuthVerdict::Outcome::kWrongCredentials);
}

TEST(BasicAuthTest, BeginAnswersFromMemoryAndLeavesTheRestToFinish) {
  CountingVerifier counter;
  BasicAuth auth({{"alice", BcryptHash("pw")}}, counter.Get());
  const Headers right{{"Authorization", BasicAuthorization("alice", "pw")}};
  auto first = auth.Begin(right);
  ASSERT_TRUE(std::holds_alternative<PendingCheck>(first)) << "nothing remembered yet";
  EXPECT_EQ(counter.calls->load(), 0) << "Begin never checks a hash";
  AuthVerdict verdict = auth.Finish(std::get<PendingCheck>(first));
  EXPECT_EQ(verdict.outcome, AuthVerdict::Outcome::kAccepted);
  EXPECT_EQ(verdict.user, "alice");
  auto second = auth.Begin(right);
  ASSERT_TRUE(std::holds_alternative<AuthVerdict>(second));
  EXPECT_EQ(std::get<AuthVerdict>(second).outcome, AuthVerdict::Outcome::kAccepted);
  auto wrong = auth.Begin({{"Authorization", BasicAuthorization("alice", "pX")}});
  ASSERT_TRUE(std::holds_alternative<PendingCheck>(wrong));
  EXPECT_EQ(auth.Finish(std::get<PendingCheck>(wrong)).outcome,
            AuthVerdict::Outcome::kWrongCredentials);
  EXPECT_EQ(counter.calls->load(), 2);
}

TEST(BasicAuthTest, MissingMalformedAndDoubleCredentialsAreRefused) {
  CountingVerifier counter;
  BasicAuth auth({{"alice", BcryptHash("pw")}}, counter.Get());
  const std::string good = BasicAuthorization("alice", "pw");
  struct Case {
    Headers headers;
    BasicAuth::Failure failure;
  } cases[] = {
      {{}, BasicAuth::Failure::kMissing},
      {{{"X-Authorization", good}}, BasicAuth::Failure::kMissing},
      {{{"Authorization", "Digest x"}}, BasicAuth::Failure::kMalformed},
      {{{"Authorization", good}, {"authorization", good}}, BasicAuth::Failure::kMalformed},
  };
  for (const auto& c : cases) {
    auto r = auth.Check(c.headers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, c.failure);
  }
  EXPECT_EQ(counter.calls->load(), 0) << "no hash check without a credential";
  EXPECT_TRUE(auth.Check({{"AUTHORIZATION", good}}));
}

TEST(BasicAuthTest, ManyThreadsAtOnce) {
  CountingVerifier counter;
  BasicAuth auth({{"alice", BcryptHash("pw")}, {"bob", BcryptHash("qw")}}, counter.Get());
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const bool a = (i + t) % 2 == 0;
          auto r = auth.Check(
              {{"Authorization", BasicAuthorization(a ? "alice" : "bob", a ? "pw" : "qw")}});
          if (!r || *r != (a ? "alice" : "bob")) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(counter.calls->load(), 8) << "each thread checks each user at most once";
}

}  // namespace
}  // namespace vek::server::testing
