// `vek log --format openmetrics|csv` and `vek report` as a user runs them: exit statuses,
// standard output and standard error apart, promtool's verdict on the export, and the report
// checked against a computation of its own (report_check.py) from `vek log`'s entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/entry.h"
#include "integration/store_files.h"
#include "log/logger.h"
#include "support/process.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Entry;

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // The JSON layer logs every entry it writes; the stores here are made, not measured.
    log::Default().SetOutput(std::make_shared<log::DiscardWriter>());
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-export-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `entries` as the agent would (encrypted lines) to `name` in the test's directory.
  std::string store(const std::vector<Entry>& entries, const std::string& name = "vek.store") {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(AppendToStore(path, entries));
    return path;
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  RunResult vek(std::vector<std::string> args) {
    // A configuration file of the test's own, so the machine's is never read.
    args.insert(args.begin() + 1, {"--config-file", file("vek.conf", "")});
    return RunProgram(VekBinary(), args, {.timeout = 120s});
  }

  fs::path dir_;
};

// An hourly entry of cluster `cluster` at `hour` hours after 2024-01-01T00:00:00Z, written in
// the zone `offsetHours`, with figures that vary and, now and then, -1 or errors.
Entry hourly(std::int64_t hour, std::string cluster, int offsetHours = 0) {
  Entry e;
  e.Time.instant = std::chrono::sys_seconds{std::chrono::seconds{1704067200 + hour * 3600}};
  e.Time.offsetSeconds = offsetHours * 3600;
  e.HoursSinceStart = hour % 500;
  e.ClusterName = std::move(cluster);
  e.ClusterGeneration = 10 + hour / 100;
  e.ClusterStable = hour % 13 != 0;
  e.NodeCount = hour % 29 == 0 ? -1 : 3;
  const bool failed = hour % 37 == 5;
  e.Level = failed ? "error" : "info";
  e.Errors = failed ? std::vector<std::string>{"10.0.0.2:3000: i/o timeout, \"retry\""}
                    : std::vector<std::string>{};
  const std::int64_t wave = (hour * 7919) % 1000;
  std::map<std::string, common::NamespaceEntry> ns{
      {"events", {1000 + wave, 50'000 + 37 * wave}},
      {"users", {hour % 53 == 0 ? -1 : 200 + wave / 3, hour % 61 == 0 ? -1 : 9000 + wave}}};
  e.MasterObjects = hour % 41 == 0 ? -1 : ns["events"].MasterObjects + 200 + wave / 3;
  e.UniqueDataBytes = hour % 43 == 0 ? -1 : 59'000 + 38 * wave;
  e.Namespaces = std::move(ns);
  return e;
}

TEST_F(Export, ErrorsOfTheNewFormatsEndWithStatusOneAndNothingOnStandardOutput) {
  const std::string good = store({hourly(0, "a"), hourly(1, "a")});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"log", "--format", "openmetrics", "-f", "/nonexistent/vek.store"},
       "msg=Failed to open handler: "},
      {{"log", "--format", "csv", "-f", "/nonexistent/vek.store"}, "msg=Failed to open handler: "},
      {{"log", "--format", "csv", "-f", good, "-s", "5", "-e", "2"},
       "msg=start index must come before end index"},
      {{"log", "--format", "openmetrics", "-f", good, "-s", "2024-01-01"},
       "msg=Invalid value for --start: 2024-01-01"},
      {{"log", "--format", "csv", "-f", good, "-v", "error"}, "msg=Missing key"},
      {{"log", "--format", "xml", "-f", good}, "msg=Invalid value for --format: xml"},
      {{"log", "--format", "openmetrics", "-f", good, "--label", "cluster=x"},
       "msg=Invalid value for --label: the label cluster is set by vek"},
      {{"log", "--format", "openmetrics", "-f", good, "--label", "a=1", "--label", "a=2"},
       "msg=Invalid value for --label: the label a is given twice"},
      {{"log", "--format", "csv", "-f", good, "--label", "job=vek"},
       "msg=--label needs --format openmetrics"},
      {{"report", "-f", "/nonexistent/vek.store"}, "msg=Failed to open handler: "},
      // A store that opens but cannot be read (a directory) is a failure too, not an empty one.
      {{"log", "--format", "csv", "-f", dir_.string()}, "msg=Failed to read entry"},
      {{"log", "--format", "openmetrics", "-f", dir_.string()}, "msg=Failed to read entry"},
      {{"report", "-f", dir_.string()}, "msg=Failed to read entry"},
      {{"report", "-f", good, "--by", "hour"}, "msg=Invalid value for --by: hour"},
      {{"report", "-f", good, "--format", "xml"}, "msg=Invalid value for --format: xml"},
      {{"report", "-f", good, "-s", "3"}, "msg=Invalid value for --start: 3"},
      {{"report", "-f", good, "-e", "tomorrow"}, "msg=Invalid value for --end: tomorrow"},
      {{"report", "-f", good, "-s", "2024-02-01T00:00:00Z", "-e", "2024-01-01T00:00:00Z"},
       "msg=start time must come before end time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + ": " + c.err);
    auto r = vek(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // json keeps its status 0 after the same errors.
  auto r = vek({"log", "-f", "/nonexistent/vek.store"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Export, JsonStaysTheDefaultAndEveryFormatTakesTheFilters) {
  std::vector<Entry> entries;
  for (int h = 0; h < 30; ++h) entries.push_back(hourly(h, "a", h % 3 - 1));
  const std::string s = store(entries);
  auto plain = vek({"log", "-f", s, "-s", "3", "-e", "20", "-k", "level", "-v", "info"});
  auto json =
      vek({"log", "-f", s, "-s", "3", "-e", "20", "-k", "level", "-v", "info", "--format", "json"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, json.out);
  EXPECT_NE(plain.out.find("\"count\": 17"), std::string::npos);  // entry 5 is at level error
  // csv: the same 17 entries, one row each and one per namespace, under one header.
  auto csv =
      vek({"log", "-f", s, "-s", "3", "-e", "20", "-k", "level", "-v", "info", "--format", "csv"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(csv.err, "");
  EXPECT_EQ(Lines(csv.out).size(), 1u + 17 * 3);
  // A time range takes the entries by instant, whatever zone they were written in.
  auto om = vek({"log", "-f", s, "-s", "2024-01-01T02:00:00Z", "-e", "2024-01-01T04:00:00Z",
                 "--format", "openmetrics"});
  EXPECT_EQ(om.status, 0);
  std::size_t samples = 0;
  for (const auto& line : Lines(om.out)) samples += line.starts_with("vek_entry_errors{");
  EXPECT_EQ(samples, 3u);
}

TEST_F(Export, CsvHoldsEveryEntryAndNamespace) {
  std::vector<Entry> entries;
  for (int h = 0; h < 400; ++h) entries.push_back(hourly(h, h < 200 ? "a" : "b,c", h % 5 - 2));
  const std::string s = store(entries);
  auto json = vek({"log", "-f", s});
  auto csv = vek({"log", "-f", s, "--format", "csv"});
  ASSERT_EQ(json.status, 0);
  ASSERT_EQ(csv.status, 0);
  auto check = RunProgram(VEK_PYTHON, {VEK_REPORT_CHECK, "csv", file("entries.json", json.out),
                                       file("entries.csv", csv.out)});
  EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(Export, PromtoolTakesTheOpenMetricsExport) {
  if (std::string(VEK_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed";
  // Half a day of two clusters (promtool writes a block per two hours and reads the whole input
  // for each, so the span stays short), with -1 figures, names that need escaping, and a clock
  // that stepped back an hour.
  std::vector<Entry> entries;
  for (int h = 0; h < 12; ++h) {
    entries.push_back(hourly(h, "west \"1\"", h % 2));
    entries.push_back(hourly(h, "east\\2"));
    if (h == 6) entries.push_back(hourly(5, "east\\2"));  // stepped back
  }
  entries[3].UniqueDataBytes = -1;
  const std::string s = store(entries);
  auto r = vek({"log", "-f", s, "--format", "openmetrics", "--label", "job=vek", "--label",
                "instance=db 1:8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Left out 1 entries whose time did not increase within a series"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(r.out.ends_with("\n# EOF\n"));
  std::size_t samples = 0;
  for (const auto& line : Lines(r.out)) samples += !line.starts_with("#");
  // Per entry 4 namespace samples and 7 of the cluster, 24 entries kept; hour 0 of each cluster
  // has -1 for both figures of "users", the cluster's two figures and the node count (so no
  // stability either: no node was asked), and one more figure was set to -1 above.
  const std::size_t wanted = 24 * 11 - 2 * 6 - 1;
  EXPECT_EQ(samples, wanted);

  const std::string input = file("export.om", r.out);
  const std::string blocks = (dir_ / "blocks").string();
  auto created =
      RunProgram(VEK_PROMTOOL, {"tsdb", "create-blocks-from", "openmetrics", input, blocks},
                 {.timeout = 300s});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // promtool's own reading of the blocks: every sample is there, with its labels. (Its dump
  // opens the directory as a database, which wants a write-ahead log directory.)
  fs::create_directories(fs::path(blocks) / "wal");
  auto dump = RunProgram(VEK_PROMTOOL, {"tsdb", "dump", blocks}, {.timeout = 120s});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(Lines(dump.out).size(), wanted);
  EXPECT_NE(
      dump.out.find("{__name__=\"vek_cluster_unique_data_bytes\", cluster=\"west \\\"1\\\"\", "
                    "instance=\"db 1:8080\", job=\"vek\"} 93922 1704070800000"),
      std::string::npos)
      << dump.out.substr(0, 2000);
}

TEST_F(Export, ReportAgreesWithAComputationFromTheLoggedEntries) {
  // A leap year of hourly entries in three zones, renamed cluster from mid-June on, with holes
  // (a whole week in March, every hour 3 of the day in May, 4 days over the new year of 2025)
  // and figures of -1.
  std::vector<Entry> entries;
  for (std::int64_t h = 0; h < 366 * 24 + 48; ++h) {
    const std::int64_t day = h / 24;
    if ((day >= 70 && day < 77) || (day >= 121 && day < 152 && h % 24 == 3)) continue;
    if (day >= 364 && day < 368) continue;
    entries.push_back(hourly(h, day < 166 ? "west-1" : "west-2", static_cast<int>(day % 3) - 1));
  }
  const std::string s = store(entries);
  auto log = vek({"log", "-f", s});
  ASSERT_EQ(log.status, 0);
  const std::string logged = file("entries.json", log.out);
  struct Case {
    std::string by;
    std::string start, end;
  } cases[] = {
      {"month", "", ""},
      {"week", "", ""},
      {"day", "", ""},
      {"year", "", ""},
      {"month", "2024-03-05T10:30:00+02:00", "2024-07-01T00:00:00Z"},
      {"week", "2024-12-30T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by + " " + c.start + " " + c.end);
    std::vector<std::string> args{"report", "-f", s, "--by", c.by, "--format", "json"};
    if (!c.start.empty()) args.insert(args.end(), {"-s", c.start});
    if (!c.end.empty()) args.insert(args.end(), {"-e", c.end});
    auto report = vek(args);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    auto check = RunProgram(
        VEK_PYTHON, {VEK_REPORT_CHECK, "report", logged, file("report.json", report.out), c.by,
                     c.start.empty() ? "-" : c.start, c.end.empty() ? "-" : c.end});
    EXPECT_EQ(check.status, 0) << check.err;
  }
  // The table and CSV forms of the same report: a row per month and cluster name (June twice).
  auto table = vek({"report", "-f", s, "--namespaces"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("2024-06  west-1"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("2024-06  west-2"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("NAMESPACE"), std::string::npos);
  auto csv = vek({"report", "-f", s, "--format", "csv"});
  EXPECT_EQ(csv.status, 0);
  // 12 months with entries (the new year of 2025 fell in a hole), June twice, 2 namespaces each.
  EXPECT_EQ(Lines(csv.out).size(), 1u + 13 * 3);
}

}  // namespace
}  // namespace vek::testing
