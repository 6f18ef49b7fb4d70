// The report's forms: the CSV compared whole against rows summed up by the test itself, sizes on
// every unit boundary, and names in the table shown as the log shows them (a control character
// in a cluster or namespace name reaches neither the terminal nor the table's layout).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/report.h"

namespace vek::common::report {
namespace {

Entry named(std::string cluster, std::string ns) {
  Entry e;
  e.Time = *EntryTime::Parse("2024-01-02T00:00:00Z");
  e.ClusterName = std::move(cluster);
  e.Level = "info";
  e.UniqueDataBytes = 2048;
  e.MasterObjects = 2;
  e.Namespaces = std::map<std::string, NamespaceEntry>{{std::move(ns), {2, 2048}}};
  return e;
}

// `table` has `lines` lines and no byte below 0x20 (or DEL) but their line feeds.
void expectPlain(const std::string& table, std::size_t lines) {
  std::size_t count = 0;
  for (unsigned char c : table) {
    if (c == '\n') {
      ++count;
    } else {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " in\n" << table;
    }
  }
  EXPECT_EQ(count, lines) << table;
}

TEST(Table, EscapesControlCharactersInNames) {
  const struct {
    std::string cluster, ns;
    std::string clusterCell, nsCell;
  } cases[] = {
      {"west\n2024-02  forged", "ns", "west\\n2024-02  forged", "ns"},
      {"\x1b[31mred\x1b[0m", "a\rb", "\\x1b[31mred\\x1b[0m", "a\\rb"},
      {"tab\there", std::string("nul\0x", 5), "tab\\there", "nul\\x00x"},
      {"c1\xc2\x9b"
       "2J",
       "bad\xff", "c1\\u009b2J", "bad\\xff"},
      {"plain \xc3\xa9t\xc3\xa9", "back\\slash", "plain \xc3\xa9t\xc3\xa9", "back\\\\slash"},
  };
  for (const auto& c : cases) {
    Builder b(Period::kMonth, std::nullopt, std::nullopt);
    b.Add(named(c.cluster, c.ns));
    const auto rows = b.Finish();
    const std::string table = Table(rows, Period::kMonth, true);
    SCOPED_TRACE(c.clusterCell);
    // Heading and row, a blank line, heading and row of the namespace block.
    expectPlain(table, 5);
    EXPECT_NE(table.find("2024-01  " + c.clusterCell + "  "), std::string::npos) << table;
    EXPECT_NE(table.find("  " + c.clusterCell + "  " + c.nsCell + "  "), std::string::npos)
        << table;
  }
}

// One stored measurement of the CSV fixture: the time as text, the cluster, its totals and its
// namespaces (none for a failed measurement, whose totals are -1).
struct Stored {
  std::string time;
  std::string cluster;
  std::int64_t bytes, objects;
  std::map<std::string, NamespaceEntry> namespaces;
};

Entry entryOf(const Stored& s) {
  Entry e;
  e.Time = *EntryTime::Parse(s.time);
  e.ClusterName = s.cluster;
  e.NodeCount = 3;
  e.Level = s.bytes == -1 ? "error" : "info";
  e.UniqueDataBytes = s.bytes;
  e.MasterObjects = s.objects;
  e.Namespaces = s.namespaces;
  if (s.bytes == -1) e.Errors = std::vector<std::string>{"no answer"};
  return e;
}

// The report's figure summed up the plain way: the values other than -1 with their times, in
// store order. Times are all "Z" and of one length, so their texts order as the instants do.
std::string csvFigure(const std::vector<std::pair<std::string, std::int64_t>>& values) {
  std::vector<std::pair<std::string, std::int64_t>> kept;
  for (const auto& v : values) {
    if (v.second != -1) kept.push_back(v);
  }
  if (kept.empty()) return ",,,,";
  std::int64_t peak = kept[0].second, sum = 0;
  std::string peakAt = kept[0].first, lastAt = kept[0].first;
  std::int64_t last = kept[0].second;
  for (const auto& [at, v] : kept) {
    sum += v;
    if (v > peak || (v == peak && at < peakAt)) peak = v, peakAt = at;
    if (at >= lastAt) last = v, lastAt = at;  // the later in store order on a tie
  }
  const auto n = static_cast<std::int64_t>(kept.size());
  const std::int64_t mean = (2 * sum + n) / (2 * n);  // halves up; every figure here is >= 0
  return "," + std::to_string(peak) + "," + peakAt + "," + std::to_string(mean) + "," +
         std::to_string(last);
}

// The whole CSV of a month report of `stored`, computed without the Builder: one row per month
// and cluster, then one per namespace, each namespace with its own figures.
std::string expectedCsv(const std::vector<Stored>& stored) {
  struct Month {
    const char *start, *end;
    int hours;
  };
  const std::map<std::string, Month> months{
      {"2024-01", {"2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", 744}},
      {"2024-02", {"2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z", 696}}};
  using Values = std::vector<std::pair<std::string, std::int64_t>>;
  struct Acc {
    int entries = 0, errors = 0;
    std::vector<std::string> hours;  // "YYYY-MM-DDTHH" of each measured entry
    Values bytes, objects;
    std::map<std::string, std::pair<Values, Values>> namespaces;
  };
  std::map<std::pair<std::string, std::string>, Acc> rows;  // (month, cluster)
  for (const Stored& s : stored) {
    Acc& a = rows[{s.time.substr(0, 7), s.cluster}];
    ++a.entries;
    if (s.bytes == -1) {
      ++a.errors;
      continue;
    }
    a.hours.push_back(s.time.substr(0, 13));
    a.bytes.emplace_back(s.time, s.bytes);
    a.objects.emplace_back(s.time, s.objects);
    for (const auto& [name, ns] : s.namespaces) {
      a.namespaces[name].first.emplace_back(s.time, ns.UniqueDataBytes);
      a.namespaces[name].second.emplace_back(s.time, ns.MasterObjects);
    }
  }
  std::string out =
      "start,end,cluster_name,namespace,entries,error_entries,hours,hours_measured,"
      "unique_data_bytes_peak,unique_data_bytes_peak_time,unique_data_bytes_mean,"
      "unique_data_bytes_last,master_objects_peak,master_objects_peak_time,"
      "master_objects_mean,master_objects_last\r\n";
  for (auto& [key, a] : rows) {
    const Month& m = months.at(key.first);
    std::sort(a.hours.begin(), a.hours.end());
    const auto measured = std::unique(a.hours.begin(), a.hours.end()) - a.hours.begin();
    const std::string head = std::string(m.start) + "," + m.end + "," + key.second + ",";
    const std::string counts = "," + std::to_string(a.entries) + "," + std::to_string(a.errors) +
                               "," + std::to_string(m.hours) + "," + std::to_string(measured);
    out += head + counts + csvFigure(a.bytes) + csvFigure(a.objects) + "\r\n";
    for (const auto& [name, figures] : a.namespaces) {
      out += head + name + counts + csvFigure(figures.first) + csvFigure(figures.second) + "\r\n";
    }
  }
  return out;
}

TEST(Csv, EveryRowAndColumnMatchesFiguresSummedUpIndependently) {
  // Two clusters over two months. Each namespace has figures of its own, none equal to the
  // cluster's; the clock of "east" steps back an hour and a half (its latest entry is not the
  // last stored, and a peak repeats earlier in time than where it was first stored); a
  // namespace misses one measurement (-1) and one measurement failed altogether.
  const std::vector<Stored> stored{
      {"2024-01-30T10:00:00Z", "east", 1000, 10, {{"alpha", {4, 600}}, {"beta", {6, 400}}}},
      {"2024-01-30T11:00:00Z", "east", 1500, 15, {{"alpha", {5, 900}}, {"beta", {10, 600}}}},
      {"2024-01-30T12:00:00Z", "east", 1301, 13, {{"alpha", {9, 1300}}, {"beta", {4, 1}}}},
      {"2024-01-30T10:30:00Z", "east", 1500, 12, {{"alpha", {-1, -1}}, {"beta", {12, 1500}}}},
      {"2024-01-30T11:00:00Z", "west", 70, 7, {{"gamma", {3, 30}}}},
      {"2024-01-30T12:00:00Z", "west", -1, -1, {}},
      {"2024-02-02T00:00:00Z", "east", 2048, 20, {{"alpha", {2, 48}}, {"beta", {18, 2000}}}},
      {"2024-02-01T23:00:00Z", "west", 80, 8, {{"gamma", {8, 80}}, {"delta", {0, 0}}}},
  };
  Builder b(Period::kMonth, std::nullopt, std::nullopt);
  for (const Stored& s : stored) b.Add(entryOf(s));
  const std::string want = expectedCsv(stored);
  // The fixture is what it claims to be: 4 cluster rows and 7 namespace rows.
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 12) << want;
  EXPECT_EQ(Csv(b.Finish()), want);
}

TEST(BinarySize, EveryUnitBoundary) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {std::int64_t{1} << 10, "1.00 KiB"},
      {(std::int64_t{1} << 10) + 512, "1.50 KiB"},
      {std::int64_t{1} << 20, "1.00 MiB"},
      {(std::int64_t{1} << 20) + (std::int64_t{1} << 19), "1.50 MiB"},
      {std::int64_t{1} << 30, "1.00 GiB"},
      {std::int64_t{5} << 30, "5.00 GiB"},
      {std::int64_t{1} << 40, "1.00 TiB"},
      {std::int64_t{1} << 50, "1.00 PiB"},
      {std::int64_t{1} << 60, "1.00 EiB"},
      {INT64_MAX, "8.00 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(BinarySize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vek::common::report
