// The entry record, its JSON form and the agent state.
#include "common/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/state.h"
#include "support/scoped_tz.h"

namespace vek::common {
namespace {

using namespace std::chrono;

using vek::testing::ScopedTz;

// 2021-07-02T22:26:29Z
const system_clock::time_point kMoment = system_clock::time_point{seconds{1625264789}};

// An entry of a small healthy cluster at kMoment with the error texts `errors`.
Entry entryWithErrors(std::vector<std::string> errors,
                      std::map<std::string, NamespaceEntry> namespaces = {}) {
  // The figures are those of a healthy cluster, so in the tests below the error texts alone decide
  // the level and nearly all of the size.
  return NewEntry({.takenAt = kMoment,
                   .cluster = "c",
                   .generation = 1,
                   .stable = true,
                   .numNodes = 3,
                   .hoursRunning = 0,
                   .numMasterObjects = 1,
                   .uniqueData = 1,
                   .perNamespace = std::move(namespaces),
                   .errorTexts = std::move(errors)});
}

TEST(Entry, DocumentedExampleIsOneCompactLine) {
  // In this POSIX form a positive number lies west of UTC, so "PDT+7" is written as -07:00, and
  // 22:26:29 UTC becomes 15:26:29.
  ScopedTz tz("PDT+7");
  // The extra 94932906 ns are less than half a second and are rounded away, leaving :29 in the
  // text.
  Entry e = NewEntry({.takenAt = kMoment + nanoseconds{94932906},
                      .cluster = "brontavix-west-1",
                      .generation = 11,
                      .stable = true,
                      .numNodes = 3,
                      .hoursRunning = 152,
                      .numMasterObjects = 99879,
                      .uniqueData = 349576,
                      .perNamespace = {{"test", {99879, 349576}}},
                      .errorTexts = {}});
  // The whole text is compared, so the order of the keys is fixed here as well as their names and
  // values.
  EXPECT_EQ(EncodeEntry(e),
            R"({"time":"2021-07-02T15:26:29-07:00","hours_since_start":152,)"
            R"("cluster_name":"brontavix-west-1","cluster_generation":11,"cluster_stable":true,)"
            R"("node_count":3,"level":"info","master_objects":99879,"unique_data_bytes":349576,)"
            R"("namespaces":{"test":{"master_objects":99879,"unique_data_bytes":349576}},)"
            R"("errors":[]})");
}

TEST(Entry, LevelErrorsRoundingAndOrder) {
  ScopedTz tz("UTC0");
  Entry withErrors = NewEntry({.takenAt = kMoment + milliseconds{500},
                               .cluster = "c",
                               .generation = -1,
                               .stable = false,
                               .numNodes = -1,
                               .hoursRunning = 0,
                               .numMasterObjects = -1,
                               .uniqueData = -1,
                               .perNamespace = {},
                               .errorTexts = {"a", "b"}});
  EXPECT_EQ(withErrors.Level, "error");
  // Exactly half a second rounds up to :30; one millisecond less, in the entry below, rounds down
  // to :29.
  EXPECT_EQ(withErrors.Time.Format(), "2021-07-02T22:26:30Z");
  std::string json = EncodeEntry(withErrors);
  // An empty map is written as {}, whereas an entry decoded without the key writes null (see
  // RoundTripAndZeroValues).
  EXPECT_NE(json.find(R"("namespaces":{},"errors":["a","b"]})"), std::string::npos) << json;

  Entry down = NewEntry({.takenAt = kMoment + milliseconds{499},
                         .cluster = "c",
                         .generation = 0,
                         .stable = false,
                         .numNodes = 0,
                         .hoursRunning = 0,
                         .numMasterObjects = 0,
                         .uniqueData = 0,
                         .perNamespace = {{"zeta", {1, 2}}, {"alpha", {3, 4}}},
                         .errorTexts = {}});
  EXPECT_EQ(down.Time.Format(), "2021-07-02T22:26:29Z");
  // This cluster is unstable and has no nodes, yet without error texts the level remains "info".
  EXPECT_EQ(down.Level, "info");
  json = EncodeEntry(down);
  // Namespaces come out sorted by name, although "zeta" was given first.
  EXPECT_LT(json.find("\"alpha\""), json.find("\"zeta\""));
}

TEST(Entry, OffsetsInTheTimeText) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {{"UTC0", "2021-07-02T22:26:29Z"},
               {"IST-5:30", "2021-07-03T03:56:29+05:30"},
               {"PDT+7", "2021-07-02T15:26:29-07:00"}};
  for (const auto& c : cases) {
    // The zone is set for the whole loop body, so it covers both the making of the entry and its
    // formatting. "IST-5:30" lies east of UTC, which moves 22:26:29 to 03:56:29 on the next day.
    ScopedTz tz(c.tz);
    EXPECT_EQ(NewEntry({.takenAt = kMoment, .cluster = "", .perNamespace = {}, .errorTexts = {}})
                  .Time.Format(),
              c.want);
  }
}

TEST(Entry, ErrorListIsBoundedToTheEntrySize) {
  ScopedTz tz("UTC0");
  // Makes `n` distinct texts of exactly `length` bytes. The length must not be below that of the
  // numbered prefix, or the unsigned subtraction wraps; the longest prefix used, "node 199999 ",
  // has 12 bytes against a length of 40.
  auto errorsOf = [](std::size_t n, std::size_t length) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = "node " + std::to_string(i) + " ";
      out.push_back(text + std::string(length - text.size(), '<'));  // escaped six times longer
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> errors;
  } cases[] = {
      {"many short errors", errorsOf(200000, 40)},
      {"a few long errors", errorsOf(40, 15000)},
      {"one error longer than the cap", errorsOf(1, 3 * kMaxErrorTextBytes)},
  };
  for (const auto& c : cases) {
    Entry e = entryWithErrors(c.errors, {{"test", {1, 1}}});
    const std::string json = EncodeEntry(e);
    // The limit applies to the encoded line, so the growth through escaping counts and not just
    // the length of the texts.
    EXPECT_LE(json.size(), kMaxEntryBytes) << c.what;
    EXPECT_EQ(e.Level, "error") << c.what;
    ASSERT_TRUE(e.Errors && !e.Errors->empty()) << c.what;
    const auto& kept = *e.Errors;
    // The first errors are kept whole, in order (or cut when one alone is too long) ...
    std::size_t whole = 0;
    // Counts how many items at the front are unchanged input; the first altered or added item ends
    // the run.
    while (whole < kept.size() && whole < c.errors.size() && kept[whole] == c.errors[whole]) {
      ++whole;
    }
    // Here the only error is three times the cap: one cap of text stays and the note reports the
    // other two. Nothing was left out as a whole, so there is no closing count to check.
    if (c.errors[0].size() > kMaxErrorTextBytes) {
      ASSERT_EQ(kept.size(), 1u) << c.what;
      EXPECT_TRUE(kept[0].starts_with(c.errors[0].substr(0, kMaxErrorTextBytes))) << c.what;
      EXPECT_TRUE(
          kept[0].ends_with(" [cut: " + std::to_string(2 * kMaxErrorTextBytes) + " more bytes]"))
          << c.what;
      continue;
    }
    // ... and one last item counts the others.
    ASSERT_EQ(whole, kept.size() - 1) << c.what;
    EXPECT_GT(whole, 0u) << c.what;
    EXPECT_EQ(kept.back(), std::to_string(c.errors.size() - whole) +
                               " more errors left out: the entry would be too large")
        << c.what;
    // The room was used: one more error would not have fitted.
    EXPECT_GT(json.size() + 6 * c.errors[whole].size(), kMaxEntryBytes - 200) << c.what;
  }
}

TEST(Entry, ErrorCutAtACharacterBoundary) {
  // "é" is two bytes; an odd cap position falls inside one of them.
  std::string text = "x";
  while (text.size() < kMaxErrorTextBytes + 10) text += "\xc3\xa9";
  Entry e = entryWithErrors({text});
  ASSERT_EQ(e.Errors->size(), 1u);
  const std::string& cut = (*e.Errors)[0];
  // The position of the note is also the number of bytes kept from the text.
  std::size_t kept = cut.find(" [cut: ");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(cut.substr(0, kept), text.substr(0, kept));
  // Characters end after 1, 3, 5 and so on bytes, so an even count would mean that one was split.
  EXPECT_EQ(kept % 2, 1u);  // "x" and whole two-byte characters
  EXPECT_EQ(EncodeEntry(e).find("\\ufffd"), std::string::npos);
}

TEST(Entry, SmallErrorListsAreKeptAsTheyAre) {
  std::vector<std::string> errors(1000, std::string(500, 'e'));
  Entry e = entryWithErrors(errors);
  // 500000 bytes of text that needs no escaping fit in the entry, so nothing is cut and no closing
  // count is added.
  EXPECT_EQ(e.Errors, errors);
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Decode, RoundTripAndZeroValues) {
  ScopedTz tz("PDT+7");
  Entry e = NewEntry({.takenAt = kMoment,
                      .cluster = "c<1>",
                      .generation = 11,
                      .stable = true,
                      .numNodes = 3,
                      .hoursRunning = 152,
                      .numMasterObjects = 5,
                      .uniqueData = -7,
                      .perNamespace = {{"a", {1, 2}}},
                      .errorTexts = {"x"}});
  auto back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back) << back.error();
  // The name "c<1>" is escaped in the line, so equality also shows that decoding undoes the
  // escapes.
  EXPECT_EQ(*back, e);
  EXPECT_EQ(EncodeEntry(*back), EncodeEntry(e));

  // Missing keys leave zero values; unknown keys are ignored; fractions are kept.
  auto sparse =
      DecodeEntry(R"({"time":"2021-07-02T15:26:29.5000-07:00","other":[1,{}],"level":null})");
  ASSERT_TRUE(sparse) << sparse.error();
  // "Kept" concerns the value: .5000 comes back as .5. A null level acts like a missing one, and
  // missing namespaces and errors stay absent and are written as null, not as an empty object or
  // list.
  EXPECT_EQ(EncodeEntry(*sparse),
            R"({"time":"2021-07-02T15:26:29.5-07:00","hours_since_start":0,"cluster_name":"",)"
            R"("cluster_generation":0,"cluster_stable":false,"node_count":0,"level":"",)"
            R"("master_objects":0,"unique_data_bytes":0,"namespaces":null,"errors":null})");
  auto noTime = DecodeEntry("{}");
  ASSERT_TRUE(noTime);
  // The zero time is the start of year 1, not the 1970 epoch.
  EXPECT_EQ(noTime->Time.Format(), "0001-01-01T00:00:00Z");
}

TEST(Decode, Failures) {
  // Among these are a day and an hour that do not exist (30 February, 24:00), and
  // 9223372036854775808, which is one more than a signed 64-bit integer can hold.
  const char* cases[] = {
      R"({"time":"2021-07-02 15:26:29Z"})",
      R"({"time":"2021-07-02T15:26:29"})",
      R"({"time":"2021-02-30T15:26:29Z"})",
      R"({"time":"2021-07-02T24:00:00Z"})",
      R"({"time":5})",
      R"({"hours_since_start":"1"})",
      R"({"hours_since_start":1.5})",
      R"({"node_count":9223372036854775808})",
      R"({"cluster_stable":"true"})",
      R"({"namespaces":[]})",
      R"({"namespaces":{"a":{"master_objects":"1"}}})",
      R"({"errors":"a"})",
      R"({"errors":[1]})",
      R"([])",
      R"({"time":)",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeEntry(c)) << c;
}

// The one rule by which the readers tell a measured entry from a failed measurement: -1 totals,
// and the zeros of an error entry without namespaces that earlier versions stored.
TEST(MeasuredFigures, FailedMeasurementsOfEitherFormHaveNoFigures) {
  // A namespace whose own figures are zero: its mere presence marks zero totals as measured.
  const std::map<std::string, NamespaceEntry> one{{"test", {0, 0}}};
  struct Case {
    const char* what;
    std::string level;
    std::int64_t objects, bytes;
    std::optional<std::map<std::string, NamespaceEntry>> namespaces;
    std::int64_t wantObjects, wantBytes;
    bool wantNamespaces;
    // Zero totals become -1 without namespaces if the level is "error" or there are no nodes. The
    // default of 3 nodes keeps the second condition out of every case but the last.
    std::int64_t nodes = 3;
  } cases[] = {
      {"measured", "info", 5, 7, one, 5, 7, true},
      {"an empty cluster measured without errors", "info", 0, 0,
       std::map<std::string, NamespaceEntry>{}, 0, 0, false},
      {"an empty cluster, namespaces absent", "info", 0, 0, std::nullopt, 0, 0, false},
      {"a failed measurement", "error", -1, -1, std::map<std::string, NamespaceEntry>{}, -1, -1,
       false},
      {"a failed measurement of an older store", "error", 0, 0,
       std::map<std::string, NamespaceEntry>{}, -1, -1, false},
      {"the same without a namespaces key", "error", 0, 0, std::nullopt, -1, -1, false},
      {"errors beside real figures", "error", 3, 4, one, 3, 4, true},
      {"errors beside zero totals with a namespace", "error", 0, 0, one, 0, 0, true},
      {"errors beside one zero total", "error", 0, 9, std::map<std::string, NamespaceEntry>{}, 0, 9,
       false},
      {"one figure not obtained", "info", -1, 9, std::nullopt, -1, 9, false},
      {"a gone cluster of an older store: no node, info", "info", 0, 0,
       std::map<std::string, NamespaceEntry>{}, -1, -1, false, 0},
  };
  for (const auto& c : cases) {
    // The fields are set directly so that level, totals and namespaces can be combined freely,
    // without NewEntry deriving the level from error texts.
    Entry e;
    e.Level = c.level;
    e.MasterObjects = c.objects;
    e.UniqueDataBytes = c.bytes;
    e.Namespaces = c.namespaces;
    e.NodeCount = c.nodes;
    const MeasuredFigures f = MeasuredFiguresOf(e);
    EXPECT_EQ(f.totalMasterObjects, c.wantObjects) << c.what;
    EXPECT_EQ(f.totalUniqueDataBytes, c.wantBytes) << c.what;
    // The pointer is null for an empty map as well as for an absent one.
    EXPECT_EQ(f.measuredNamespaces != nullptr, c.wantNamespaces) << c.what;
    if (f.measuredNamespaces) {
      // The result points into the entry and holds no copy, so it must not be used after the entry
      // is gone.
      EXPECT_EQ(f.measuredNamespaces, &*e.Namespaces) << c.what;
    }
    // One figure is enough: -1 objects beside 9 bytes still counts as measured.
    EXPECT_EQ(f.Measured(), c.wantObjects != -1 || c.wantBytes != -1) << c.what;
  }
}

TEST(State, WholeHoursSinceStart) {
  AgentState state;
  // Times are taken relative to the recorded start, so the real clock plays no part. Part hours
  // are dropped: 3 h 59 min gives 3.
  auto at = [&](minutes m) { return state.HoursSinceStart(state.startTime + m); };
  EXPECT_EQ(at(minutes{59}), 0);
  EXPECT_EQ(at(minutes{61}), 1);
  EXPECT_EQ(at(hours{3} + minutes{59}), 3);
  EXPECT_EQ(State().recentMissedSamples.load(), 0);
}

}  // namespace
}  // namespace vek::common

namespace vek::common {
namespace {

TEST(EntryTimeText, ParsedTimesFormatBackToTheSameText) {
  for (const char* text :
       {"0001-01-01T00:00:00Z", "2021-07-02T15:26:29.123456789+05:45",
        "2021-12-31T23:59:59.1-00:30", "9999-12-31T23:59:59Z", "1970-01-01T00:00:00.000001Z",
        "2000-02-29T12:00:00.5+14:00", "2021-07-02T15:26:29-23:59"}) {
    // No zone is set in this test: the offset has to come from the text itself. In "-00:30" the
    // sign must survive although the hours are zero.
    auto time = EntryTime::Parse(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(time->Format(), text);
    std::string appended = "x";
    // AppendTo must leave what the string already holds, here the "x".
    time->AppendTo(appended);
    EXPECT_EQ(appended, std::string("x") + text);
  }
}

}  // namespace
}  // namespace vek::common
