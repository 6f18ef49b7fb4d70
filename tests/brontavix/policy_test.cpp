/*
 * Checks the client's value types and its buffer pool without a server: how a host reads as text
 * and compares, when a client policy calls for a login, which defaults the policies carry, and
 * which buffers the pool takes back. The login and buffer size tables build a fresh policy or pool
 * for each row, so no row depends on an earlier one. The reuse test instead relies on its order of
 * Get and Put calls.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "brontavix/buffer_pool.h"
#include "brontavix/client_policy.h"
#include "brontavix/host.h"
#include "brontavix/info_policy.h"

namespace brontavix {
namespace {

using namespace std::chrono_literals;

TEST(HostTest, TextForms) {
  struct Case {
    Host host;
    const char* text;
  };
  // A name that contains colons is put in brackets, so "::1" with port 3000 gives "[::1]:3000" and
  // the port stays separable. The TLS name "tls1" does not show up in the text.
  const Case cases[] = {
      {NewHost("a", 3000), "a:3000"},
      {NewHost("10.0.0.1", 3000), "10.0.0.1:3000"},
      {NewHost("::1", 3000), "[::1]:3000"},
      {NewHost("2001:db8::1", 4333), "[2001:db8::1]:4333"},
      {Host{"node1", "tls1", 4333}, "node1:4333"},
      {NewHost("", 0), ":0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.host.String(), c.text);
}

// One address under two TLS names is equal for equals, which looks at name and port, yet takes two
// entries in a hash set, where == decides.
TEST(HostTest, EqualsIgnoresTlsNameButMapKeyDoesNot) {
  Host a{"10.0.0.1", "tls-a", 3000};
  Host b{"10.0.0.1", "tls-b", 3000};
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.equals(Host{"10.0.0.1", "tls-a", 3001}));
  std::unordered_set<Host, HostHash> aliases{a, b};
  EXPECT_EQ(aliases.size(), 2u);
  EXPECT_TRUE(NewHost("x", 1).TLSName.empty());
}

TEST(PolicyTest, RequiresAuthentication) {
  struct Case {
    std::string user, password;
    AuthMode mode;
    bool want;
  };
  // With INTERNAL either a user or a password is enough, while PKI requires authentication even
  // when both are empty.
  const Case cases[] = {
      {"", "", AuthMode::INTERNAL, false}, {"u", "", AuthMode::INTERNAL, true},
      {"", "p", AuthMode::INTERNAL, true}, {"", "", AuthMode::PKI, true},
      {"", "", AuthMode::EXTERNAL, false},
  };
  for (const Case& c : cases) {
    ClientPolicy p = NewClientPolicy();
    p.User = c.user;
    p.Password = c.password;
    p.AuthMode = c.mode;
    EXPECT_EQ(p.RequiresAuthentication(), c.want) << c.user << "/" << c.password;
  }
}

TEST(PolicyTest, Defaults) {
  ClientPolicy p = NewClientPolicy();
  EXPECT_EQ(p.AuthMode, AuthMode::INTERNAL);
  EXPECT_EQ(p.Timeout, 30s);
  EXPECT_EQ(p.IdleTimeout, 0s);
  EXPECT_EQ(p.LoginTimeout, 10s);
  EXPECT_EQ(p.ConnectionQueueSize, 100);
  EXPECT_EQ(p.MinConnectionsPerNode, 0);
  EXPECT_EQ(p.MaxErrorRate, 100);
  EXPECT_EQ(p.ErrorRateWindow, 1);
  EXPECT_TRUE(p.LimitConnectionsToQueueSize);
  EXPECT_EQ(p.OpeningConnectionThreshold, 0);
  EXPECT_TRUE(p.FailIfNotConnected);
  EXPECT_EQ(p.TendInterval, 1s);
  EXPECT_FALSE(p.UseServicesAlternate);
  EXPECT_FALSE(p.RackAware);
  EXPECT_FALSE(p.TlsConfig.has_value());
  EXPECT_FALSE(p.SeedOnlyCluster);

  EXPECT_EQ(NewInfoPolicy().Timeout, 2s);
  // Zero and negative timeouts fall back to the 2s default; a positive one is kept.
  EXPECT_EQ(InfoPolicy{0ns}.EffectiveTimeout(), 2s);
  EXPECT_EQ(InfoPolicy{-5s}.EffectiveTimeout(), 2s);
  EXPECT_EQ(InfoPolicy{7s}.EffectiveTimeout(), 7s);

  BasePolicy b = NewPolicy();
  EXPECT_EQ(b.TotalTimeout, 1s);
  EXPECT_EQ(b.SocketTimeout, 30s);
  EXPECT_EQ(b.MaxRetries, 2);
  EXPECT_EQ(b.SleepBetweenRetries, 1ms);
  EXPECT_EQ(b.SleepMultiplier, 1.0);
  EXPECT_EQ(b.ReplicaPolicy, 3);
  EXPECT_FALSE(b.UseCompression);
}

TEST(BufferPoolTest, SizeRule) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // Both limits are inclusive: one byte below the default size or above the maximum is refused.
  const Case cases[] = {
      {DefaultBufferSize - 1, false}, {DefaultBufferSize, true},  {1 << 20, true},
      {MaxBufferSize, true},          {MaxBufferSize + 1, false}, {0, false},
  };
  for (const Case& c : cases) {
    BufferPool pool;
    EXPECT_EQ(pool.Put(std::vector<std::uint8_t>(c.size)), c.kept) << c.size;
    EXPECT_EQ(pool.Pooled(), c.kept ? 1u : 0u);
  }
}

TEST(BufferPoolTest, ReusesReleasedBuffers) {
  BufferPool pool(2);
  std::vector<std::uint8_t> b = pool.Get();
  EXPECT_EQ(b.size(), DefaultBufferSize);
  // Moving a vector keeps its allocation, so an equal address later proves reuse.
  const std::uint8_t* data = b.data();
  EXPECT_TRUE(pool.Put(std::move(b)));
  std::vector<std::uint8_t> again = pool.Get();
  EXPECT_EQ(again.data(), data);
  // The pool is empty here because "again" is still held, so two buffers fill its capacity of 2
  // and the third is refused.
  EXPECT_TRUE(pool.Put(std::vector<std::uint8_t>(DefaultBufferSize)));
  EXPECT_TRUE(pool.Put(std::vector<std::uint8_t>(DefaultBufferSize)));
  EXPECT_FALSE(pool.Put(std::vector<std::uint8_t>(DefaultBufferSize))) << "bounded";
}

}  // namespace
}  // namespace brontavix
