// Router pieces and helpers: query parsing, duration text, host text, outbound address.
#include "server/util.h"

#include <gtest/gtest.h>

#include "server/router.h"

namespace vek::server {
namespace {

using namespace std::chrono_literals;

TEST(ParseTargetTest, DecodesTheQuery) {
  struct Case {
    const char* target;
    const char* path;
    // A vector of pairs, not a map, so the comparison also checks the order and would show a key
    // given twice.
    std::vector<std::pair<std::string, std::string>> query;
  };
  // A plus means a space, while an escaped plus stays a plus: a+b%2Bc gives "a b+c". A pair with a
  // broken escape (%zz, or %4 cut short) is dropped whole but its neighbours stay, and the empty
  // pieces left by && add nothing.
  const Case cases[] = {
      {"/v1/ping", "/v1/ping", {}},
      {"/v1/e?key=level&val=info", "/v1/e", {{"key", "level"}, {"val", "info"}}},
      {"/v1/e?val=a+b%2Bc", "/v1/e", {{"val", "a b+c"}}},
      {"/v1/e?start=&end", "/v1/e", {{"start", ""}, {"end", ""}}},
      {"/v1/e?bad=%zz&ok=1&&", "/v1/e", {{"ok", "1"}}},
      {"/v1/e?x=%4", "/v1/e", {}},
      {"/v1/e?a=1#frag", "/v1/e", {{"a", "1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    ParsedTarget parsed = ParseTarget(tc.target);
    EXPECT_EQ(parsed.path, tc.path);
    EXPECT_EQ(parsed.params, tc.query);
  }
}

TEST(ContextTest, DefaultQueryAppliesOnlyToAbsentKeys) {
  // An empty value still counts as given, and the first of two equal keys wins.
  Request request{"GET", "/x?start=&key=a&key=b", "", {}, {}};
  Context c(request, {});
  EXPECT_EQ(c.DefaultQuery("start", "0"), "");
  EXPECT_EQ(c.DefaultQuery("end", "9"), "9");
  EXPECT_EQ(c.Query("key"), "a");
}

TEST(FormatDurationTest, WritesAUnit) {
  // From a minute up the parts are joined: 3723.5 s is 3600 + 120 + 3.5, hence 1h2m3.5s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},      {800ns, "800ns"}, {1500ns, "1.5\u00b5s"},      {1234567ns, "1.234567ms"},
      {2500ms, "2.5s"}, {63s, "1m3s"},    {3723s + 500ms, "1h2m3.5s"}, {-2ms, "-2ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(UtilTest, LineBreaksHostAndOutboundAddress) {
  EXPECT_EQ(removeLineBreaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(getHost("10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(getHost("::1", 8080), "[::1]:8080");
  // A loopback target needs no outside network, and its source address is loopback too.
  auto ip = getOutboundIP("127.0.0.1");
  ASSERT_TRUE(ip.has_value()) << ip.error();
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_FALSE(getOutboundIP("not an address").has_value());
  EXPECT_EQ(errorBody("a \"b\""), "{\"error\":\"a \\\"b\\\"\"}");
}

}  // namespace
}  // namespace vek::server
