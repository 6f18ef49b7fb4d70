// The index, time and key/value filters and their text conversions.
#include <gtest/gtest.h>

#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "store_test_util.h"

namespace vek::common::filters {
namespace {

using testing::MakeEntry;

constexpr std::int64_t kT0 = 1625264789;  // 2021-07-02T22:26:29Z

EntryTime At(std::string_view text) { return *EntryTime::Parse(text); }

TEST(IndexRange, StopsAfterTheEndAndSkipsBeforeTheStart) {
  IndexRange r(1, 3);
  Entry e = MakeEntry(kT0);
  const int want[] = {kSkip, kKeep, kKeep, kKeep, kStop, kStop};
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(r.Apply(i, e), want[i]) << i;
}

TEST(TimeRange, InclusiveBoundsCompareAsInstants) {
  struct Case {
    const char* name;
    std::optional<EntryTime> start, end;
    std::string entryTime;
    int want;
  } cases[] = {
      {"start equal", At("2021-07-02T10:00:00Z"), At("2021-07-02T12:00:00Z"),
       "2021-07-02T10:00:00Z", kKeep},
      {"end equal", At("2021-07-02T10:00:00Z"), At("2021-07-02T12:00:00Z"), "2021-07-02T12:00:00Z",
       kKeep},
      {"one second after the end", At("2021-07-02T10:00:00Z"), At("2021-07-02T12:00:00Z"),
       "2021-07-02T12:00:01Z", kStop},
      {"before the start", At("2021-07-02T10:00:00Z"), std::nullopt, "2021-07-02T09:59:59Z", kSkip},
      {"other zone inside", At("2021-07-02T08:00:00Z"), std::nullopt, "2021-07-02T10:00:00+02:00",
       kKeep},
      {"other zone before", At("2021-07-02T08:00:01Z"), std::nullopt, "2021-07-02T10:00:00+02:00",
       kSkip},
      {"open range", std::nullopt, std::nullopt, "1999-01-01T00:00:00Z", kKeep},
      {"fraction past the end", std::nullopt, At("2021-07-02T12:00:00Z"), "2021-07-02T12:00:00.5Z",
       kStop},
  };
  for (const auto& c : cases) {
    auto range = NewTimeRange(c.start, c.end);
    ASSERT_TRUE(range) << c.name;
    Entry e = MakeEntry(kT0);
    e.Time = At(c.entryTime);
    EXPECT_EQ(range->Apply(0, e), c.want) << c.name;
  }
}

TEST(TimeRange, StartMustNotComeAfterEnd) {
  auto bad = NewTimeRange(At("2021-07-02T12:00:01Z"), At("2021-07-02T12:00:00Z"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "start time must come before end time");
  EXPECT_TRUE(NewTimeRange(At("2021-07-02T12:00:00Z"), At("2021-07-02T14:00:00+02:00")));
}

TEST(JSONFilter, MatchesByFieldNameOrKey) {
  Entry e = MakeEntry(kT0, 3, "error");
  e.Time = At("2021-07-02T15:26:29-07:00");
  e.ClusterStable = true;
  struct Case {
    std::string key;
    FilterValue val;
    std::string op;
    int want;
  } cases[] = {
      {"node_count", std::string("3"), "==", kKeep},
      {"NodeCount", std::string("3"), "==", kKeep},
      {"node_count", std::string("+3"), "==", kKeep},
      {"node_count", std::string("4"), "==", kSkip},
      {"node_count", std::string("4"), "!=", kKeep},
      {"node_count", std::string("three"), "==", kSkip},
      {"node_count", std::string("three"), "!=", kSkip},  // a conversion error always skips
      {"node_count", std::int64_t{3}, "==", kKeep},
      {"node_count", true, "==", kSkip},
      {"node_count", std::string("3"), "<", kSkip},
      {"cluster_stable", std::string("TRUE"), "==", kKeep},
      {"ClusterStable", std::string("t"), "==", kKeep},
      {"cluster_stable", std::string("0"), "==", kSkip},
      {"cluster_stable", std::string("yes"), "==", kSkip},
      {"time", std::string("2021-07-02T22:26:29Z"), "==", kKeep},
      {"Time", std::string("2021-07-03T00:26:29+02:00"), "==", kKeep},
      {"time", std::string("2021-07-02T22:26:30Z"), "==", kSkip},
      {"time", std::string("2021-07-02 22:26:29Z"), "==", kSkip},
      {"level", std::string("error"), "==", kKeep},
      {"Level", std::string("info"), "!=", kKeep},
      {"cluster_name", std::string("brontavix-west-1"), "==", kKeep},
      {"cluster_name", std::string("BRONTAVIX-WEST-1"), "==", kSkip},
      {"namespaces", std::string("test"), "==", kSkip},
      {"errors", std::string("node down"), "==", kSkip},
      {"Errors", std::string(""), "==", kSkip},
      {"nodes", std::string("3"), "==", kSkip},
      {"NODE_COUNT", std::string("3"), "==", kSkip},
      {"nodes", std::string("3"), "!=", kKeep},
      {"master_objects", std::string("99879"), "==", kKeep},
      {"unique_data_bytes", std::string("349576"), "==", kKeep},
      {"hours_since_start", std::string("1"), "==", kKeep},
      {"cluster_generation", std::string("11"), "==", kKeep},
  };
  for (const auto& c : cases) {
    JSONFilter f(c.key, c.val, c.op);
    EXPECT_EQ(f.Apply(0, e), c.want) << c.key << " " << c.op;
  }
}

TEST(JSONFilter, TextConversions) {
  struct IntCase {
    std::string text;
    std::optional<std::int64_t> want;
  } ints[] = {{"0", 0},
              {"-12", -12},
              {"+7", 7},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN},
              {"9223372036854775808", std::nullopt},
              {"", std::nullopt},
              {"+", std::nullopt},
              {"+-1", std::nullopt},
              {"--1", std::nullopt},
              {" 1", std::nullopt},
              {"1 ", std::nullopt},
              {"0x10", std::nullopt},
              {"1_000", std::nullopt}};
  for (const auto& c : ints) {
    auto got = ParseFilterInt(c.text);
    EXPECT_EQ(got ? std::optional<std::int64_t>(*got) : std::nullopt, c.want) << c.text;
  }
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseFilterBool(t), true);
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseFilterBool(f), false);
  }
  for (std::string bad : {"yes", "tRUE", "", "2", "true "}) EXPECT_FALSE(ParseFilterBool(bad));

  EXPECT_TRUE(BOOL_OP("=="));
  EXPECT_TRUE(BOOL_OP("!="));
  auto unsupported = BOOL_OP(">=");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "boolean operation not supported");
}

}  // namespace
}  // namespace vek::common::filters
