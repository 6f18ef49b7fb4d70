// The unique-data calculation and the record overhead by server build.
#include "client/unique_data.h"

#include <gtest/gtest.h>

namespace vek::client {
namespace {

TEST(RecordOverhead, ByBuild) {
  struct Case {
    std::string build;
    // Zero can serve as the error mark because a real overhead is either 35 or 39.
    double want;  // 0: an error is expected
  } cases[] = {
      {"6.0.0", 39},
      {"5.9.9.9", 35},
      {"6.0.0-rc1", 35},
      {"6.0.0.0-rc1", 39},
      {"v6.0.0", 39},
      {"6.0.0.1", 39},
      {"6.1", 39},
      {"6", 39},
      {"5.7.0.17", 35},
      {"6.1.0.2", 39},
      {"6.0.0.0", 39},
      {"7.0.0.1+build.5", 39},
      {"6.0.0rc1", 35},
      {"6.0.0-", 35},
      {"6.0.0+meta", 39},
      {"5.99999", 35},
      {"abc", 0},
      {"", 0},
      {"6..0", 0},
      {"6.0.0-rc..1", 0},
      {"6.0.0+", 0},
      {"6.0.0 ", 0},
      {"99999999999999999999.0", 0},
  };
  for (const auto& c : cases) {
    auto got = calcRecordOverhead(c.build);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.build;
      EXPECT_EQ(got.error().rfind("unable to parse version: ", 0), 0u) << got.error();
    } else {
      ASSERT_TRUE(got) << c.build << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.build;
    }
  }
  // The text does not fit the pattern of a version at all, so the message quotes it.
  EXPECT_EQ(calcRecordOverhead("abc").error(), "unable to parse version: Malformed version: abc");
  // This text has the right form, but the number is too large for 64 bits; it fails one step
  // later, with another message.
  EXPECT_EQ(calcRecordOverhead("99999999999999999999")
                .error()
                .rfind("unable to parse version: Error parsing version: ", 0),
            0u);
}

// One build on each side of 6.0.0, so a sum over both hosts uses both overheads. The keys must
// equal the host keys in the statistics.
const std::map<std::string, std::string> kBuilds = {{"10.0.0.1:3000", "6.1.0.2"},
                                                    {"10.0.0.2:3000", "5.7.0.17"}};

TEST(CalcUniqueData, WorkedExample) {
  // "ssd" reports device bytes, so its memory_used_data_bytes of 999 must not count. "mem" has no
  // storage bytes and falls back to data plus index memory. It also spells the object count once
  // with underscores and once with a hyphen; both are read.
  hostNamespaceStatistics stats = {
      {"ssd",
       {{"10.0.0.1:3000",
         {{"effective_replication_factor", "2"},
          {"master_objects", "1000"},
          {"device_used_bytes", "200000"},
          {"memory_used_data_bytes", "999"}}},
        {"10.0.0.2:3000",
         {{"effective_replication_factor", "2"},
          {"master_objects", "1200"},
          {"device_compression_ratio", "0.5"},
          {"device_used_bytes", "120000"}}}}},
      {"mem",
       {{"10.0.0.1:3000",
         {{"replication-factor", "2"},
          {"master_objects", "10"},
          {"memory_used_data_bytes", "3001"},
          {"memory_used_index_bytes", "640"}}},
        {"10.0.0.2:3000",
         {{"replication-factor", "2"},
          {"master-objects", "14"},
          {"memory_used_data_bytes", "4200"},
          {"memory_used_index_bytes", "896"}}}}},
  };
  auto result = calcUniqueData(stats, kBuilds);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // First host: 200000 / 2 - 1000 * 39 = 61000. Second host: 120000 / 0.5 / 2 - 1200 * 35 = 78000.
  EXPECT_EQ(result.perNamespace.at("ssd"), (UniqueData{2200, 139000}));
  // First host: (3001 + 640) / 2 - 10 * 39 = 1430.5. Second host: (4200 + 896) / 2 - 14 * 35 =
  // 2058. The sum 3488.5 is rounded up to 3489.
  EXPECT_EQ(result.perNamespace.at("mem"), (UniqueData{24, 3489}));
  // Rounded from 139000 + 3488.5 = 142488.5.
  EXPECT_EQ(result.sum, (UniqueData{2224, 142489}));

  // A node with replication factor 0 adds nothing, not even its master objects.
  stats["ssd"]["10.0.0.2:3000"]["effective_replication_factor"] = "0";
  result = calcUniqueData(stats, kBuilds);
  // Only the first host's 61000 bytes are left. Its factor 2 next to the other host's 0 is not
  // reported as inconsistent.
  EXPECT_EQ(result.perNamespace.at("ssd"), (UniqueData{1000, 61000}));

  stats["ssd"]["10.0.0.2:3000"]["effective_replication_factor"] = "3";
  result = calcUniqueData(stats, kBuilds);
  // Factors 2 and 3 within one namespace contradict each other, so no division would be right for
  // both.
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"found inconsistent replications factors for namespace ssd"});
  // One bad namespace empties the whole sum, although "mem" could still be calculated.
  EXPECT_EQ(result.sum, UniqueData{});
}

TEST(CalcUniqueData, RoundingAndEdges) {
  using Stats = std::map<std::string, StringMap>;
  // Replication factor 1 and, by default, no objects: nothing is divided or taken off, so the
  // result is the used bytes themselves.
  auto one = [](std::string used, std::string objects = "0") {
    return StringMap{
        {"replication-factor", "1"}, {"master_objects", objects}, {"data_used_bytes", used}};
  };
  // Halves away from zero per namespace; the total is rounded once from the unrounded sum.
  auto halves = calcUniqueData(
      {{"a", Stats{{"10.0.0.1:3000", one("0.5")}}}, {"b", Stats{{"10.0.0.1:3000", one("0.5")}}}},
      kBuilds);
  EXPECT_EQ(halves.perNamespace.at("a").UniqueDataBytes, 1);
  EXPECT_EQ(halves.perNamespace.at("b").UniqueDataBytes, 1);
  // 0.5 + 0.5 = 1 gives 1. Adding the two rounded namespaces would give 2, so the total can differ
  // from the sum of the parts.
  EXPECT_EQ(halves.sum.UniqueDataBytes, 1);

  // Negative when the overhead exceeds the bytes: 36.5 - 39 = -2.5 is stored as -3.
  auto negative = calcUniqueData({{"a", Stats{{"10.0.0.1:3000", one("36.5", "1")}}}}, kBuilds);
  EXPECT_EQ(negative.perNamespace.at("a").UniqueDataBytes, -3);

  // A compression ratio of 0.25 with 1000 used bytes counts 4000 bytes.
  auto ratio = calcUniqueData({{"a", Stats{{"10.0.0.1:3000",
                                            {{"replication-factor", "1"},
                                             {"master_objects", "0"},
                                             {"pmem_compression_ratio", "0.25"},
                                             {"pmem_used_bytes", "1000"}}}}}},
                              kBuilds);
  // The "pmem_" names are treated like the "device_" and "data_" ones used in the other cases.
  EXPECT_EQ(ratio.perNamespace.at("a").UniqueDataBytes, 4000);

  // Every node with replication factor 0: present with zeros.
  auto zero = calcUniqueData(
      {{"a", Stats{{"10.0.0.1:3000", {{"replication-factor", "0"}, {"master_objects", "5"}}}}}},
      kBuilds);
  // The namespace stays in the result, so a caller can tell "no data here" from "unknown
  // namespace".
  EXPECT_EQ(zero.perNamespace.at("a"), UniqueData{});

  // No statistics and no builds is a valid input with a zero sum, not an error.
  auto empty = calcUniqueData({}, {});
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(empty.perNamespace.empty());
  EXPECT_EQ(empty.sum, UniqueData{});
}

TEST(CalcUniqueData, Failures) {
  using Stats = std::map<std::string, StringMap>;
  const std::string h = "10.0.0.1:3000";
  // Each row holds one problem, and the values needed before that point are valid. An empty
  // effective_replication_factor is an error even though replication-factor is there: the fallback
  // is for a missing name, not for a bad value. Whole numbers must be plain decimal, so "0x2" and
  // "1.5" fail. A ratio of 0 is refused because it is a divisor, and "1e999", "inf" and " 1" are
  // refused as byte counts.
  struct Case {
    StringMap stats;
    std::string host;
    std::string want;
  } cases[] = {
      {{{"master_objects", "1"}},
       h,
       "could not find replication factor for host 10.0.0.1:3000 namespace ns"},
      {{{"effective_replication_factor", ""}, {"replication-factor", "2"}},
       h,
       "could not parse replication factor for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "0x2"}},
       h,
       "could not parse replication factor for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}},
       h,
       "could not find master objects for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1.5"}},
       h,
       "could not parse master objects for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "99999999999999999999"}},
       h,
       "could not parse master objects for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}, {"data_compression_ratio", "x"}},
       h,
       "could not parse storage-engine compression_ratio for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}, {"data_compression_ratio", "0"}},
       h,
       "could not parse storage-engine compression_ratio for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}, {"data_used_bytes", "1e999"}},
       h,
       "could not parse storage-engine used_bytes for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}, {"memory_used_data_bytes", "inf"}},
       h,
       "could not parse memory_used_data_bytes for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}, {"memory_used_index_bytes", " 1"}},
       h,
       "could not parse memory_used_index_bytes for host 10.0.0.1:3000 namespace ns"},
      {{{"replication-factor", "2"}, {"master_objects", "1"}},
       "10.0.0.9:3000",
       "could not find host 10.0.0.9:3000 in cluster build responses"},
  };
  for (const auto& c : cases) {
    auto result = calcUniqueData({{"ns", Stats{{c.host, c.stats}}}}, kBuilds);
    // Exactly one error is expected: the calculation must not add follow-up errors after the first
    // problem of a host.
    EXPECT_EQ(result.errors, std::vector<std::string>{c.want});
    EXPECT_EQ(result.sum, UniqueData{});
  }
  // Memory statistics are not read when the storage engine reports bytes.
  auto skipped = calcUniqueData({{"ns", Stats{{h,
                                               {{"replication-factor", "1"},
                                                {"master_objects", "0"},
                                                {"data_used_bytes", "10"},
                                                {"memory_used_data_bytes", "bad"}}}}}},
                                kBuilds);
  // The text "bad" would be an error if it were read, so an empty error list shows that it was
  // not.
  EXPECT_TRUE(skipped.errors.empty());
  EXPECT_EQ(skipped.sum.UniqueDataBytes, 10);

  // The build must be readable even when there are no objects for the overhead to apply to. The
  // parser's message is kept behind the added prefix.
  auto badBuild =
      calcUniqueData({{"ns", Stats{{h, {{"replication-factor", "1"}, {"master_objects", "0"}}}}}},
                     {{h, "letters"}});
  EXPECT_EQ(badBuild.errors,
            std::vector<std::string>{"could not calculate record overhead: unable to parse "
                                     "version: Malformed version: letters"});
}

}  // namespace
}  // namespace vek::client
