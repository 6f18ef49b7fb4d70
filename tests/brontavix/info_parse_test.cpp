/*
 * Follows info requests in both directions: building a request body and its message header, and
 * reading an answer of name and value lines back into a map. The answer tests run as a table,
 * while the log tests catch what the parser reports about malformed lines. Those log tests change
 * the one shared default logger, so each must remove its sink, and switch the level off again if
 * it raised it. The last tests cover the eight-byte header and the size limits of the message
 * buffer.
 */
#include <gtest/gtest.h>

#include <regex>

#include "brontavix/info.h"
#include "brontavix/logger.h"
#include "brontavix/types/message.h"

namespace brontavix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs must not repeat a name: emplace keeps the first value, while the parser keeps the last.
InfoMap mapOf(const Pairs& pairs) {
  InfoMap m;
  for (const auto& [k, v] : pairs) m.emplace(k, v);
  return m;
}

struct ParseCase {
  const char* name;
  std::string body;
  Pairs want;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseMultiResponseTest : public testing::TestWithParam<ParseCase> {};

// Line feeds at both ends are stripped, the rest is split into lines and each line at its tab. No
// tab gives an empty value, and two tabs drop that line alone: "a\t1\nb\t2\t3\nc\t4\n" leaves a
// and c. An empty body or an empty line in the middle counts as an empty name with an empty value.
TEST_P(ParseMultiResponseTest, Parses) {
  EXPECT_EQ(ParseInfoAnswer(GetParam().body), mapOf(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseMultiResponseTest,
    testing::Values(
        ParseCase{"NameAndValue", "namespaces\ttest;bar\n", {{"namespaces", "test;bar"}}},
        ParseCase{"BareName", "cluster-name\n", {{"cluster-name", ""}}},
        ParseCase{"Empty", "", {{"", ""}}}, ParseCase{"OnlyLineFeeds", "\n\n\n", {{"", ""}}},
        ParseCase{"Several",
                  "build\t7.0.0.1\nnamespaces\ttest;bar\nnode\tBB9\n",
                  {{"build", "7.0.0.1"}, {"namespaces", "test;bar"}, {"node", "BB9"}}},
        ParseCase{"TwoTabsDropped", "a\t1\nb\t2\t3\nc\t4\n", {{"a", "1"}, {"c", "4"}}},
        ParseCase{"OuterLineFeedsIgnored", "\n\na\t1\n\n", {{"a", "1"}}},
        ParseCase{"EmptyLineBetween", "a\t1\n\nb\t2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        ParseCase{"LaterDuplicateWins", "a\t1\na\t2\n", {{"a", "2"}}},
        ParseCase{"TrailingTabGivesEmptyValue", "a\t\n", {{"a", ""}}},
        ParseCase{"EmptyName", "\tv\n", {{"", "v"}}},
        ParseCase{"SpacesKept", " a \t b \n", {{" a ", " b "}}},
        ParseCase{"CarriageReturnIsData", "a\t1\r\n", {{"a", "1\r"}}},
        ParseCase{"OnlyTwoTabLine", "x\t\t\n", {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ParseMultiResponseLogTest, MalformedLineIsLoggedWithWholeAnswer) {
  std::vector<std::string> lines;
  Logger& log = Logger::Default();
  // The sink refers to the local vector, so it has to be removed before the test returns.
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log.SetLevel(LogLevel::kError);
  InfoMap m = ParseInfoAnswer("\na\t1\nb\t2\t3\n");
  log.SetLevel(LogLevel::kOff);
  log.SetSink(nullptr);
  EXPECT_EQ(m, mapOf({{"a", "1"}}));
  ASSERT_EQ(lines.size(), 1u);
  // The logged text starts at "a", so the answer appears in full but without its leading line
  // feed.
  EXPECT_NE(lines[0].find(" ERROR Requested info buffer does not adhere to the protocol: "
                          "a\t1\nb\t2\t3\n"),
            std::string::npos)
      << lines[0];
}

// A line holds date, time, level, text and a closing line feed. The info message lies below the
// warning level and never reaches the sink, which leaves one line.
TEST(ParseMultiResponseLogTest, LineLayout) {
  std::vector<std::string> lines;
  Logger& log = Logger::Default();
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log.SetLevel(LogLevel::kWarning);
  log.Log(LogLevel::kInfo, "below the level");
  log.Log(LogLevel::kWarning, "Invalid session TTL: 0");
  log.SetLevel(LogLevel::kOff);
  log.SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN Invalid session TTL: 0\n)")))
      << lines[0];
}

// Off silences even errors, with a sink in place. The first check also depends on earlier tests
// having set the level back.
TEST(ParseMultiResponseLogTest, SilentByDefault) {
  std::vector<std::string> lines;
  Logger& log = Logger::Default();
  EXPECT_EQ(log.Level(), LogLevel::kOff);
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  ParseInfoAnswer("b\t2\t3\n");
  log.Log(LogLevel::kError, "x");
  log.SetSink(nullptr);
  EXPECT_TRUE(lines.empty());
}

// The header is version 2, type 1 and a six-byte length, high byte first. For "build" and
// "namespaces" the body has 6 + 11 = 17 bytes, hence 0x11. A lone blank name gives an empty body,
// but an empty name before another still leaves its line feed.
TEST(InfoRequestTest, BodyAndHeader) {
  struct Case {
    std::initializer_list<std::string_view> names;
    std::string body;
    std::array<std::uint8_t, 8> header;
  };
  const Case cases[] = {
      {{"statistics"}, "statistics\n", {2, 1, 0, 0, 0, 0, 0, 0x0B}},
      {{"build", "namespaces"}, "build\nnamespaces\n", {2, 1, 0, 0, 0, 0, 0, 0x11}},
      {{}, "", {2, 1, 0, 0, 0, 0, 0, 0}},
      {{" build "}, "build\n", {2, 1, 0, 0, 0, 0, 0, 6}},
      {{"   "}, "", {2, 1, 0, 0, 0, 0, 0, 0}},
      {{"namespace/test", "cluster-stable:"},
       "namespace/test\ncluster-stable:\n",
       {2, 1, 0, 0, 0, 0, 0, 31}},
      {{"", "a"}, "\na\n", {2, 1, 0, 0, 0, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    const std::string body = InfoRequestBody(c.names);
    EXPECT_EQ(body, c.body);
    types::Message m(types::MessageType::kInfo);
    m.Data.assign(body.begin(), body.end());
    std::vector<std::uint8_t> wire = m.Serialize();
    // Asserted first, since the comparisons below read eight bytes and then the rest.
    ASSERT_EQ(wire.size(), 8 + body.size());
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), wire.begin())) << c.body;
    EXPECT_EQ(std::string(wire.begin() + 8, wire.end()), body);
  }
}

// Different bytes in each place would expose a swapped order. Length covers the last six bytes and
// Word all eight, and seven bytes are too few for a header.
TEST(MessageTest, HeaderDecoding) {
  const std::uint8_t bytes[] = {2, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  auto h = types::DecodeHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, 2);
  EXPECT_EQ(h->Type, 1);
  EXPECT_EQ(h->Length(), 0x010203040506u);
  EXPECT_EQ(h->Word(), 0x0201010203040506u);
  EXPECT_FALSE(types::DecodeHeader(std::span<const std::uint8_t>(bytes, 7)));

  types::MessageHeader w;
  // The largest value six bytes can hold, so a narrower field would lose its upper bits.
  w.SetLength(0xFFFFFFFFFFFFu);
  EXPECT_EQ(w.Length(), 0xFFFFFFFFFFFFu);
}

// An unchanged size keeps the contents, but another size starts from zeros, so growing from 3 to 5
// loses 1, 2, 3. The limit of 1048576 is itself allowed, and one more is refused.
TEST(MessageTest, Resize) {
  types::Message m;
  m.Data = {1, 2, 3};
  ASSERT_TRUE(m.Resize(3));
  EXPECT_EQ(m.Data, (std::vector<std::uint8_t>{1, 2, 3})) << "same size keeps the buffer";
  ASSERT_TRUE(m.Resize(5));
  EXPECT_EQ(m.Data, std::vector<std::uint8_t>(5, 0)) << "new size: new zero-filled buffer";
  ASSERT_TRUE(m.Resize(1048576));
  EXPECT_EQ(m.Data.size(), 1048576u);
  auto tooBig = m.Resize(1048577);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error(),
            "Requested new buffer size is invalid. Requested: 1048577, allowed: 0..1048576");
  EXPECT_EQ(m.Data.size(), 1048576u) << "a refused resize changes nothing";
}

}  // namespace
}  // namespace brontavix
