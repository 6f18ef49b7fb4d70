// Usage by period: the calendar of the periods and the figures of each row.
#include "common/report.h"

#include <gtest/gtest.h>

namespace vek::common::report {
namespace {

using std::chrono::sys_seconds;

// Keeps only the instant, so the offset written in the text no longer matters:
// "2024-03-05T23:30:00-02:00" and "2024-03-06T01:30:00Z" give the same value. The result of Parse
// is dereferenced unchecked, so `text` must be a valid time.
sys_seconds at(std::string_view text) { return EntryTime::Parse(text)->instant; }
// With the other two fields zero the text comes out in whole seconds and ends in "Z", the form
// every expected time below is written in.
std::string utc(sys_seconds t) { return EntryTime{t, 0, 0}.Format(); }

TEST(Periods, FollowTheUtcCalendarAndIsoWeeks) {
  // `start` belongs to the period and `end` to the next one: 2024-03-10T23:59:59Z falls in the
  // week that ends at 2024-03-11T00:00:00Z, and that very instant opens the week after it.
  struct Case {
    const char* instant;
    Period period;
    const char* start;
    const char* end;
    // The year in a week's label can differ from the year of its start. The week starting
    // 2024-12-30 has its Thursday on 2025-01-02, so it reads "2025-W01".
    const char* label;
  } cases[] = {
      {"2024-03-05T13:14:15Z", Period::kDay, "2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z",
       "2024-03-05"},
      // An entry written in another zone belongs to the UTC day of its instant.
      {"2024-03-05T23:30:00-02:00", Period::kDay, "2024-03-06T00:00:00Z", "2024-03-07T00:00:00Z",
       "2024-03-06"},
      {"2024-02-29T12:00:00Z", Period::kMonth, "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z",
       "2024-02"},
      {"2023-12-31T23:59:59Z", Period::kMonth, "2023-12-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "2023-12"},
      {"2024-01-01T00:00:00+01:00", Period::kYear, "2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "2023"},
      {"2024-07-01T00:00:00Z", Period::kYear, "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
       "2024"},
      // ISO weeks run Monday to Sunday; a week belongs to the year of its Thursday.
      {"2024-03-10T23:59:59Z", Period::kWeek, "2024-03-04T00:00:00Z", "2024-03-11T00:00:00Z",
       "2024-W10"},
      {"2024-03-11T00:00:00Z", Period::kWeek, "2024-03-11T00:00:00Z", "2024-03-18T00:00:00Z",
       "2024-W11"},
      {"2021-01-03T12:00:00Z", Period::kWeek, "2020-12-28T00:00:00Z", "2021-01-04T00:00:00Z",
       "2020-W53"},
      {"2024-12-31T12:00:00Z", Period::kWeek, "2024-12-30T00:00:00Z", "2025-01-06T00:00:00Z",
       "2025-W01"},
      {"2026-01-01T00:00:00Z", Period::kWeek, "2025-12-29T00:00:00Z", "2026-01-05T00:00:00Z",
       "2026-W01"},
      {"2027-01-03T00:00:00Z", Period::kWeek, "2026-12-28T00:00:00Z", "2027-01-04T00:00:00Z",
       "2026-W53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    auto [start, end] = PeriodOf(c.period, at(c.instant));
    EXPECT_EQ(utc(start), c.start);
    EXPECT_EQ(utc(end), c.end);
    // The label is made from the start of the period, not from the instant, so the start alone has
    // to be enough to find the week's year.
    EXPECT_EQ(PeriodLabel(c.period, start), c.label);
  }
  // Period names match exactly, case included; anything else gives nullopt, not a default period.
  EXPECT_EQ(ParsePeriod("week"), Period::kWeek);
  EXPECT_EQ(ParsePeriod("Week"), std::nullopt);
  EXPECT_EQ(ParsePeriod("hour"), std::nullopt);
}

// The totals are passed as bytes, then objects, but a NamespaceEntry is initialised the other way
// round: {{"n", {-1, 4}}} means no object count and 4 bytes. Swapping them compiles without
// complaint.
Entry entry(std::string_view time, std::string cluster, std::int64_t bytes, std::int64_t objects,
            std::map<std::string, NamespaceEntry> namespaces = {}, bool error = false) {
  Entry e;
  e.Time = *EntryTime::Parse(time);
  e.ClusterName = std::move(cluster);
  e.NodeCount = 3;
  // `error` sets the level and nothing else. The totals stay as the caller gave them, so a test
  // can pair the level "error" with zeros as well as with -1.
  e.Level = error ? "error" : "info";
  e.UniqueDataBytes = bytes;
  e.MasterObjects = objects;
  e.Namespaces = std::move(namespaces);
  return e;
}

// Entries go to the Builder in the order given, unsorted, which lets the tests store them out of
// time order. No `now` is passed here; the test of hours not yet begun makes its own Builder.
std::vector<Row> build(Period period, const std::vector<Entry>& entries,
                       std::optional<std::string_view> start = {},
                       std::optional<std::string_view> end = {}) {
  // The empty branch spells out its type because EntryTime and a bare std::nullopt have no common
  // type for the conditional. value() throws on a malformed time, so a typing error in a bound
  // cannot turn into an open range.
  Builder b(period, start ? EntryTime::Parse(*start).value() : std::optional<EntryTime>{},
            end ? EntryTime::Parse(*end).value() : std::optional<EntryTime>{});
  for (const auto& e : entries) b.Add(e);
  return b.Finish();
}

TEST(Builder, RowsPerPeriodAndClusterInTimeOrder) {
  // 2024-02-01T00:30:00+01:00 is 2024-01-31T23:30:00Z, so "a" has two entries in January and none
  // in February. A month without entries of a cluster gets no row, hence three rows and not four.
  auto rows = build(Period::kMonth, {
                                        entry("2024-02-01T00:00:00Z", "b", 1, 1),
                                        entry("2024-01-31T23:00:00Z", "b", 2, 2),
                                        entry("2024-01-15T00:00:00Z", "a", 3, 3),
                                        entry("2024-02-01T00:30:00+01:00", "a", 4, 4),
                                    });
  ASSERT_EQ(rows.size(), 3u);
  // Rows are ordered by period start first and by cluster name within a period, whatever the order
  // in which the entries were added.
  EXPECT_EQ(utc(rows[0].start), "2024-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].clusterName, "a");
  EXPECT_EQ(rows[0].entries, 2);  // the +01:00 entry is still January in UTC
  EXPECT_EQ(rows[1].clusterName, "b");
  EXPECT_EQ(rows[1].entries, 1);
  EXPECT_EQ(utc(rows[2].start), "2024-02-01T00:00:00Z");
  EXPECT_EQ(rows[2].clusterName, "b");
  // 31 * 24: the whole month counts, however few entries it has.
  EXPECT_EQ(rows[0].hours, 744);
  EXPECT_EQ(rows[2].hours, 696);  // February of a leap year
}

TEST(Builder, FiguresLeaveOutMinusOneAndFindTheEarliestPeak) {
  auto rows = build(Period::kDay, {
                                      entry("2024-01-01T05:00:00Z", "a", 10, -1, {{"n", {-1, 4}}}),
                                      entry("2024-01-01T03:00:00Z", "a", 30, -1, {{"n", {-1, 7}}}),
                                      entry("2024-01-01T01:00:00Z", "a", 30, -1),
                                      entry("2024-01-01T07:00:00Z", "a", -1, -1, {}, true),
                                      entry("2024-01-01T09:00:00Z", "a", 20, -1, {{"m", {1, 1}}}),
                                  });
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  EXPECT_EQ(r.entries, 5);
  EXPECT_EQ(r.errorEntries, 1);
  EXPECT_EQ(r.hours, 24);
  // The hours 01, 03, 05 and 09 count although their object totals are -1; a bytes total is enough
  // to make the hour measured.
  EXPECT_EQ(r.hoursMeasured, 4);  // 07:00 recorded -1
  EXPECT_EQ(r.uniqueDataBytes.Peak(), 30);
  // The value 30 was stored first for 03:00 and then for 01:00. On a tie the earlier instant wins,
  // not the entry added first.
  EXPECT_EQ(r.uniqueDataBytes.PeakTime().Format(), "2024-01-01T01:00:00Z");
  EXPECT_EQ(r.uniqueDataBytes.Mean(), 23);  // 90 / 4 = 22.5, halves up
  EXPECT_EQ(r.uniqueDataBytes.Last(), 20);
  EXPECT_FALSE(r.masterObjects.Any());
  // The row holds the union of the namespaces of its entries: "n" comes from 05:00 and 03:00, "m"
  // only from 09:00.
  ASSERT_EQ(r.namespaces.size(), 2u);
  EXPECT_FALSE(r.namespaces.at("n").masterObjects.Any());
  EXPECT_EQ(r.namespaces.at("n").uniqueDataBytes.Peak(), 7);
  EXPECT_EQ(r.namespaces.at("n").uniqueDataBytes.Last(), 4);  // 05:00 is later than 03:00
  EXPECT_EQ(r.namespaces.at("m").uniqueDataBytes.Mean(), 1);

  // A figure without values must come out as null in all four fields, so that it cannot be taken
  // for a measured 0.
  const std::string json = Json(rows);
  EXPECT_NE(json.find("\"master_objects\":{\"peak\":null,\"peak_time\":null,\"mean\":null,"
                      "\"last\":null}"),
            std::string::npos)
      << json;
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_TRUE(
      json.starts_with("{\"periods\":[{\"start\":\"2024-01-01T00:00:00Z\",\"end\":"
                       "\"2024-01-02T00:00:00Z\",\"cluster_name\":\"a\",\"entries\":5,"
                       "\"error_entries\":1,\"hours\":24,\"hours_measured\":4,"
                       "\"unique_data_bytes\":{\"peak\":30,\"peak_time\":"
                       "\"2024-01-01T01:00:00Z\",\"mean\":23,\"last\":20}"))
      << json;
}

TEST(Builder, MeansRoundToTheNearestInteger) {
  // The exact means are 1.5, 1.33, 1.67, 0.25 and 0.6. In the last case the sum of three INT64_MAX
  // does not fit in 64 bits, yet the mean must still be exact.
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t mean;
  } cases[] = {
      {{1, 2}, 2},       {{1, 1, 2}, 1},       {{1, 2, 2}, 2},
      {{0, 0, 0, 1}, 0}, {{0, 0, 1, 1, 1}, 1}, {{INT64_MAX, INT64_MAX, INT64_MAX}, INT64_MAX},
  };
  for (const auto& c : cases) {
    Figure f;
    for (auto v : c.values) f.Add(v, EntryTime{});
    EXPECT_EQ(f.Mean(), c.mean) << c.values.size();
  }
}

TEST(Builder, HoursCountTheRangeAndHolesStayUnmeasured) {
  std::vector<Entry> entries;
  // Hourly entries of 2024-01-10 with a hole from 06:00 to 11:59, and two entries in hour 20.
  for (int h = 0; h < 24; ++h) {
    // Leaves 24 - 6 = 18 distinct hours. The extra entry at 20:30 shares its hour with 20:00, so
    // there are 19 entries but still 18 measured hours.
    if (h >= 6 && h < 12) continue;
    entries.push_back(entry(fmt::format("2024-01-10T{:02}:00:00Z", h), "a", 1, 1));
  }
  entries.push_back(entry("2024-01-10T20:30:00Z", "a", 1, 1));
  auto whole = build(Period::kWeek, entries);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].hours, 168);
  EXPECT_EQ(whole[0].hoursMeasured, 18);
  EXPECT_EQ(whole[0].entries, 19);
  // A range from inside 2024-01-10T10:xx to 2024-01-12T00:00:00 inclusive: 14 + 24 + 1 hours.
  auto ranged = build(Period::kWeek, entries, "2024-01-10T10:15:00Z", "2024-01-12T00:00:00Z");
  // The hour 10:00 counts whole though the range starts at 10:15, and the inclusive end at
  // midnight adds the first hour of 2024-01-12.
  EXPECT_EQ(ranged[0].hours, 39);
  // A range reaching past the period counts only the period's own hours.
  auto wide = build(Period::kDay, entries, "2023-01-01T00:00:00Z", "2025-01-01T00:00:00Z");
  EXPECT_EQ(wide[0].hours, 24);
}

// A failed measurement (-1 totals, or an older store's zeros at level "error" without
// namespaces) counts as an entry and an error entry, and in nothing else: not as a measured hour,
// not in a peak, mean or last. An "N/A" row shows what was measured under that name.
TEST(Builder, FailedMeasurementsCountOnlyAsEntries) {
  auto rows = build(Period::kDay, {
                                      entry("2024-01-01T01:00:00Z", "a", 40, 4, {{"n", {4, 40}}}),
                                      entry("2024-01-01T02:00:00Z", "a", 0, 0, {}, true),
                                      entry("2024-01-01T03:00:00Z", "a", -1, -1, {}, true),
                                      entry("2024-01-01T04:00:00Z", "a", 20, 2, {{"n", {2, 20}}}),
                                      entry("2024-01-01T05:00:00Z", "a", 0, 0, {}, true),
                                      entry("2024-01-01T06:00:00Z", "N/A", 0, 0, {}, true),
                                      entry("2024-01-01T07:00:00Z", "N/A", -1, -1, {}, true),
                                      // Nothing stored, measured without errors: a real 0.
                                      entry("2024-01-01T08:00:00Z", "b", 0, 0),
                                  });
  // One row each for "N/A", "a" and "b". "N/A" comes first because capitals sort before small
  // letters by byte value.
  ASSERT_EQ(rows.size(), 3u);
  const Row& a = rows[0];
  EXPECT_EQ(a.clusterName, "N/A");
  EXPECT_EQ(a.entries, 2);
  EXPECT_EQ(a.errorEntries, 2);
  EXPECT_EQ(a.hoursMeasured, 0);
  EXPECT_FALSE(a.uniqueDataBytes.Any());
  EXPECT_FALSE(a.masterObjects.Any());
  EXPECT_TRUE(a.namespaces.empty());
  const Row& r = rows[1];
  EXPECT_EQ(r.clusterName, "a");
  EXPECT_EQ(r.entries, 5);
  EXPECT_EQ(r.errorEntries, 3);
  // Only 01:00 and 04:00 were measured; 02:00, 03:00 and 05:00 are the three error entries.
  EXPECT_EQ(r.hoursMeasured, 2);
  EXPECT_EQ(r.uniqueDataBytes.Peak(), 40);
  EXPECT_EQ(r.uniqueDataBytes.Mean(), 30);  // not 60 / 4 = 15 with the zeros
  EXPECT_EQ(r.uniqueDataBytes.Last(), 20);  // not the zero of 05:00
  EXPECT_EQ(r.masterObjects.Mean(), 3);
  EXPECT_EQ(r.masterObjects.Last(), 2);
  EXPECT_EQ(r.namespaces.at("n").uniqueDataBytes.Last(), 20);
  const Row& b = rows[2];
  // The entry of "b" has the same zeros and lack of namespaces as the failed ones of "a". Only its
  // level, "info", makes it a measurement, so its figures are 0 and not empty.
  EXPECT_EQ(b.hoursMeasured, 1);
  EXPECT_EQ(b.uniqueDataBytes.Peak(), 0);
  EXPECT_EQ(b.uniqueDataBytes.Last(), 0);
  // The "N/A" row's figures are null in the JSON form.
  EXPECT_TRUE(Json(rows).starts_with(
      "{\"periods\":[{\"start\":\"2024-01-01T00:00:00Z\",\"end\":\"2024-01-02T00:00:00Z\","
      "\"cluster_name\":\"N/A\",\"entries\":2,\"error_entries\":2,\"hours\":24,"
      "\"hours_measured\":0,\"unique_data_bytes\":{\"peak\":null,\"peak_time\":null,"
      "\"mean\":null,\"last\":null},\"master_objects\":{\"peak\":null,\"peak_time\":null,"
      "\"mean\":null,\"last\":null},\"namespaces\":{}}"))
      << Json(rows);
}

// `hours` counts the hours that have begun: the hour holding `now` counts, later ones do not,
// whether the range is open, ends later, or ends earlier than now.
TEST(Builder, HoursThatHaveNotBegunAreNotCounted) {
  // Both entries lie in hours that have begun at each `now` below, so the measured hours stay at 2
  // while `hours` varies.
  const std::vector<Entry> today = {entry("2024-01-10T00:00:00Z", "a", 1, 1),
                                    entry("2024-01-10T01:00:00Z", "a", 1, 1)};
  struct Case {
    const char* what;
    Period period;
    std::optional<std::string_view> start, end;
    const char* now;
    // At 13:20 the hours 00 to 13 have begun, which makes 14; at 13:00:00 sharp it is also 14,
    // since hour 13 has just begun. The month adds nine full days before that. A range ending at
    // 03:00 inclusive gives the hours 00 to 03, so 4, although `now` is later.
    std::int64_t hours;
  } cases[] = {
      {"today, at 13:20", Period::kDay, {}, {}, "2024-01-10T13:20:00Z", 14},
      {"today, on the hour", Period::kDay, {}, {}, "2024-01-10T13:00:00Z", 14},
      {"this month", Period::kMonth, {}, {}, "2024-01-10T13:20:00Z", 9 * 24 + 14},
      {"a range ending later", Period::kDay, {}, "2024-01-10T20:00:00Z", "2024-01-10T05:59:59Z", 6},
      {"a range ending earlier",
       Period::kDay,
       {},
       "2024-01-10T03:00:00Z",
       "2024-01-10T13:20:00Z",
       4},
      {"a day long past", Period::kDay, {}, {}, "2025-01-01T00:00:00Z", 24},
  };
  for (const auto& c : cases) {
    Builder b(c.period, c.start ? EntryTime::Parse(*c.start).value() : std::optional<EntryTime>{},
              c.end ? EntryTime::Parse(*c.end).value() : std::optional<EntryTime>{}, at(c.now));
    for (const auto& e : today) b.Add(e);
    auto rows = b.Finish();
    // Stops the test before rows[0] is read from an empty result.
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].hours, c.hours) << c.what;
    EXPECT_EQ(rows[0].hoursMeasured, 2) << c.what;
  }
}

TEST(Formats, CsvAndTableShowEveryRowAndNamespace) {
  // The comma in the cluster name forces quoting in the CSV. The second entry lacks its bytes
  // total but has an object count, at level "info".
  auto rows =
      build(Period::kMonth, {entry("2024-01-02T00:00:00Z", "x,y", 1536, 5, {{"ns", {5, 1536}}}),
                             entry("2024-01-03T00:00:00Z", "x,y", -1, 4, {{"ns", {4, -1}}})});
  // The second entry adds no measured hour and no error entry, yet its 4 objects count: the last
  // is 4 and the mean of 5 and 4, 4.5, rounds up to 5. The cluster's row leaves the namespace cell
  // empty; the namespace's row repeats the cluster's entry and hour counts. Lines end in CRLF.
  EXPECT_EQ(Csv(rows),
            "start,end,cluster_name,namespace,entries,error_entries,hours,hours_measured,"
            "unique_data_bytes_peak,unique_data_bytes_peak_time,unique_data_bytes_mean,"
            "unique_data_bytes_last,master_objects_peak,master_objects_peak_time,"
            "master_objects_mean,master_objects_last\r\n"
            "2024-01-01T00:00:00Z,2024-02-01T00:00:00Z,\"x,y\",,2,0,744,1,1536,"
            "2024-01-02T00:00:00Z,1536,1536,5,2024-01-02T00:00:00Z,5,4\r\n"
            "2024-01-01T00:00:00Z,2024-02-01T00:00:00Z,\"x,y\",ns,2,0,744,1,1536,"
            "2024-01-02T00:00:00Z,1536,1536,5,2024-01-02T00:00:00Z,5,4\r\n");
  const std::string table = Table(rows, Period::kMonth, true);
  // The table shows the period's label in place of its start and end, and the name without the
  // CSV's quotes.
  EXPECT_NE(table.find("2024-01  x,y"), std::string::npos) << table;
  EXPECT_NE(table.find("1.50 KiB  2024-01-02T00:00:00Z"), std::string::npos) << table;
  EXPECT_NE(table.find("NAMESPACE"), std::string::npos) << table;
  // The third argument alone decides whether the namespace block appears.
  EXPECT_EQ(Table(rows, Period::kMonth, false).find("NAMESPACE"), std::string::npos);
  // Below 1024 the size is a plain byte count, from there on it has two decimals. INT64_MAX is one
  // byte short of 8 EiB and rounds up to it. The `ll` is needed because 5 << 30 does not fit in a
  // 32-bit int.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},         {1023, "1023 B"},        {1024, "1.00 KiB"},
      {1536, "1.50 KiB"}, {5ll << 30, "5.00 GiB"}, {INT64_MAX, "8.00 EiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(BinarySize(bytes), text);
}

}  // namespace
}  // namespace vek::common::report
