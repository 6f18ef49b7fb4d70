// Failed measurements of the built agent against a simulated cluster: one node that stops
// answering, then the whole cluster stopped, then started again. What the store records (-1
// totals, level "error", the errors, the counters) and what every reader makes of it (/metrics
// checked by promtool, the series route, `vek report`, the OpenMetrics export); and a store
// written the old way, with zeros in its error entries, read by the same readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "bxsim/cluster.h"
#include "integration/store_files.h"
#include "support/process.h"
#include "support/sim_cluster.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Whether the test counts `e` as measured: it has a cluster figure, and it is not an entry with
// zero totals and no namespace at level "error" or without nodes (how versions before 1.3.0
// stored a silent node and a gone cluster).
bool measured(const common::Entry& e) {
  const bool noNamespace = !e.Namespaces || e.Namespaces->empty();
  if ((e.Level == "error" || e.NodeCount == 0) && e.UniqueDataBytes == 0 && e.MasterObjects == 0 &&
      noNamespace) {
    return false;
  }
  return e.UniqueDataBytes != -1;
}

bool mentions(const common::Entry& e, std::string_view text) {
  if (!e.Errors) return false;
  for (const auto& error : *e.Errors) {
    if (error.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string get(int port, const std::string& target) {
  auto r = RunProgram("/usr/bin/curl", {"-s", "--max-time", "20",
                                        "http://127.0.0.1:" + std::to_string(port) + target});
  return r.status == 0 ? r.out : std::string();
}

class FailedMeasurement : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-failed-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What every reader makes of the store at `store`, checked against its entries: the report's
  // measured hours, entry counts, peaks and means; the OpenMetrics export's cluster samples.
  void checkOfflineReaders(const fs::path& store, const std::vector<common::Entry>& entries) {
    // vek report: one row per UTC day and cluster name, computed here from the entries.
    struct Expected {
      std::int64_t entries = 0, errorEntries = 0;
      std::set<std::int64_t> hours;
      std::vector<std::int64_t> bytes;
    };
    std::map<std::pair<std::int64_t, std::string>, Expected> want;
    for (const auto& e : entries) {
      const std::int64_t secs = e.Time.instant.time_since_epoch().count();
      Expected& x = want[{secs / 86400, e.ClusterName}];
      ++x.entries;
      if (e.Level == "error") ++x.errorEntries;
      if (measured(e)) {
        x.hours.insert(secs / 3600);
        x.bytes.push_back(e.UniqueDataBytes);
      }
    }
    auto report = RunProgram(VekBinary(), WithEmptyConfig({"report", "-f", store.string(), "--by",
                                                           "day", "--format", "json"}));
    ASSERT_EQ(report.status, 0) << report.err;
    json rows = json::parse(report.out)["periods"];
    ASSERT_EQ(rows.size(), want.size()) << report.out;
    for (const auto& row : rows) {
      const auto start = common::EntryTime::Parse(row["start"].get<std::string>());
      ASSERT_TRUE(start);
      const Expected& x =
          want.at({start->instant.time_since_epoch().count() / 86400, row["cluster_name"]});
      SCOPED_TRACE(row.dump());
      EXPECT_EQ(row["entries"], x.entries);
      EXPECT_EQ(row["error_entries"], x.errorEntries);
      EXPECT_EQ(row["hours_measured"], x.hours.size());
      const json& bytes = row["unique_data_bytes"];
      if (x.bytes.empty()) {
        EXPECT_TRUE(bytes["peak"].is_null());
        EXPECT_TRUE(bytes["mean"].is_null());
        EXPECT_TRUE(bytes["last"].is_null());
      } else {
        EXPECT_EQ(bytes["peak"], *std::max_element(x.bytes.begin(), x.bytes.end()));
        // The mean rounded to the nearest integer, halves away from zero (all are positive).
        std::int64_t sum = 0;
        for (auto b : x.bytes) sum += b;
        const auto n = static_cast<std::int64_t>(x.bytes.size());
        EXPECT_EQ(bytes["mean"], sum / n + (2 * (sum % n) >= n ? 1 : 0));
        EXPECT_EQ(bytes["last"], x.bytes.back());
      }
    }

    // The OpenMetrics export: one cluster sample per measured entry, none for the others.
    auto om = RunProgram(VekBinary(),
                         WithEmptyConfig({"log", "-f", store.string(), "--format", "openmetrics"}));
    ASSERT_EQ(om.status, 0) << om.err;
    std::vector<std::string> got;
    for (const auto& line : Lines(om.out)) {
      if (line.starts_with("vek_cluster_unique_data_bytes{")) got.push_back(line);
    }
    std::vector<std::string> expected;
    std::string lastName = "N/A";
    for (const auto& e : entries) {
      if (e.ClusterName != "N/A") lastName = e.ClusterName;
      if (!measured(e)) continue;
      expected.push_back("vek_cluster_unique_data_bytes{cluster=\"" + lastName + "\"} " +
                         std::to_string(e.UniqueDataBytes) + " " +
                         std::to_string(e.Time.instant.time_since_epoch().count()));
    }
    EXPECT_EQ(got, expected) << om.out;
  }

  fs::path dir_;
};

TEST_F(FailedMeasurement, SilentNodeAndStoppedClusterRecordNoFigures) {
  if (std::string(VEK_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed";
  bxsim::Cluster cluster(OneNamespaceCluster("itest"));
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(3));
  const fs::path store = dir_ / "vek.store";
  const int port = FreePort();
  // A measurement every 5 seconds: one that waits out a silent node's time-outs takes a few
  // seconds, and measurements coming faster would queue behind each other on that node.
  BackgroundProcess agent(
      VekBinary(),
      WithEmptyConfig({"start", "-h", "127.0.0.1:" + std::to_string(cluster.Nodes()[0]->Port()),
                       "--freq", "5", "--store-file", store.string(), "--agent-port",
                       std::to_string(port)}));
  auto until = [&](auto done, std::chrono::milliseconds deadline) {
    return BackgroundProcess::WaitUntil(
        [&] {
          auto entries = ReadStore(store.string());
          return std::any_of(entries.begin(), entries.end(), done);
        },
        deadline);
  };
  ASSERT_TRUE(until([](const common::Entry& e) { return e.Level == "info"; }, 30s)) << agent.Err();

  // One listed node stops answering.
  auto silent = cluster.Nodes()[2];
  bxsim::Faults hang;
  hang.hangOn = {"cluster-stable:", "namespaces", "build"};
  ASSERT_TRUE(silent->SetFaults(hang));
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent->Port());
  ASSERT_TRUE(until([&](const common::Entry& e) { return mentions(e, silentAddress); }, 60s))
      << agent.Err();
  silent->ClearFaults();

  // The whole cluster stops. The client keeps listing its nodes until its tend has failed on
  // them for several passes (minutes), so the entries name every node's error meanwhile; the
  // case of a client that knows no node is the measurement cycle's own test.
  std::vector<std::string> addresses;
  for (const auto& node : cluster.Nodes()) {
    addresses.push_back("127.0.0.1:" + std::to_string(node->Port()));
  }
  cluster.Stop();
  auto everyNode = [&](const common::Entry& e) {
    return std::all_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return mentions(e, a); });
  };
  ASSERT_TRUE(
      until([&](const common::Entry& e) { return everyNode(e) && e.ClusterName == "N/A"; }, 60s))
      << agent.Err();

  // /metrics while the cluster is gone: no figure, the cluster's real name, promtool content.
  std::string body = get(port, "/metrics");
  auto check = RunProgram(VEK_PROMTOOL, {"check", "metrics"}, {.stdinText = body});
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  auto figures = ExpositionSamples(body);
  EXPECT_EQ(figures.count("vek_cluster_unique_data_bytes{cluster=\"itest\"}"), 0u) << body;
  EXPECT_EQ(figures.count("vek_namespace_unique_data_bytes{cluster=\"itest\",namespace=\"test\"}"),
            0u)
      << body;
  EXPECT_EQ(figures["vek_entry_measured{cluster=\"itest\"}"], 0) << body;
  EXPECT_GE(figures["vek_recent_missed_samples{cluster=\"itest\"}"], 1) << body;
  EXPECT_EQ(body.find("N/A"), std::string::npos) << body;
  EXPECT_EQ(figures["vek_cluster_stable{cluster=\"itest\"}"], 0) << body;

  // The cluster comes back on the same ports: the agent finds it again from its seed.
  ASSERT_TRUE(cluster.Start());
  const std::size_t before = ReadStore(store.string()).size();
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] {
        auto entries = ReadStore(store.string());
        return entries.size() > before && entries.back().Level == "info";
      },
      60s))
      << agent.Err();
  auto recovered = ExpositionSamples(get(port, "/metrics"));
  EXPECT_EQ(recovered["vek_entry_measured{cluster=\"itest\"}"], 1);
  EXPECT_EQ(recovered["vek_recent_missed_samples{cluster=\"itest\"}"], 0);

  // The series route: a gap (null) for every failed measurement, never a zero.
  const std::string series = get(port, "/v1/series?width=10000");
  agent.Stop();

  const auto entries = ReadStore(store.string());
  std::size_t failed = 0, stopped = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(common::EncodeEntry(e));
    if (e.Level == "info") {
      EXPECT_GT(e.UniqueDataBytes, 0);
      EXPECT_EQ(e.ClusterName, "itest");
      continue;
    }
    if (e.UniqueDataBytes != -1) continue;  // errors beside real figures (a stability check)
    ++failed;
    EXPECT_EQ(e.MasterObjects, -1);
    EXPECT_EQ(e.Namespaces, (std::map<std::string, common::NamespaceEntry>{}));
    ASSERT_TRUE(e.Errors);
    EXPECT_FALSE(e.Errors->empty());
    if (everyNode(e)) ++stopped;
  }
  EXPECT_GT(failed, stopped);
  EXPECT_GT(stopped, 0u);
  for (const auto& e : entries) EXPECT_NE(e.UniqueDataBytes, 0) << common::EncodeEntry(e);

  json s = json::parse(series);
  std::size_t nulls = 0;
  for (const auto& v : s["unique_data_bytes"][0]) {
    if (v.is_null()) {
      ++nulls;
    } else {
      EXPECT_GT(v.get<std::int64_t>(), 0);
    }
  }
  EXPECT_GE(nulls, 1u) << series;
  EXPECT_EQ(s["latest"]["level"], "info") << series;

  checkOfflineReaders(store, entries);
}

// A store written before failed measurements were recorded as -1: a silent node's error entry
// and a gone cluster's entry (level "info", no node, named "N/A"), both with zero totals and no
// namespaces, are not measured for every reader; `vek log` shows them as stored.
TEST_F(FailedMeasurement, AnOlderStoresZerosAreNotMeasured) {
  if (std::string(VEK_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed";
  const fs::path store = dir_ / "old.store";
  std::vector<common::Entry> entries;
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / 3 / 4};
  for (int h = 0; h < 6; ++h) {
    const bool fails = h == 2 || h == 3 || h == 5;
    const bool gone = h == 3 || h == 5;
    entries.push_back(common::NewEntry(
        {.takenAt = day + std::chrono::hours(h),
         .cluster = gone ? "N/A" : "old",
         .generation = gone ? -1 : 4,
         .stable = !fails || gone,
         .numNodes = gone ? 0 : 2,
         .hoursRunning = h,
         .numMasterObjects = fails ? 0 : 100,
         .uniqueData = fails ? 0 : 4096,
         .perNamespace = fails
                             ? std::map<std::string, common::NamespaceEntry>{}
                             : std::map<std::string, common::NamespaceEntry>{{"test", {100, 4096}}},
         .errorTexts = fails && !gone ? std::vector<std::string>{"failed to retrieve namespace "
                                                                 "stats from node x : timeout"}
                                      : std::vector<std::string>{}}));
  }
  ASSERT_TRUE(AppendToStore(store.string(), entries));

  // `vek log` shows the entries as stored, zeros included.
  auto log = RunProgram(VekBinary(), WithEmptyConfig({"log", "-f", store.string()}));
  ASSERT_EQ(log.status, 0) << log.err;
  json logged = json::parse(log.out);
  ASSERT_EQ(logged["count"], entries.size());
  EXPECT_EQ(logged["entries"][2]["unique_data_bytes"], 0);
  EXPECT_EQ(logged["entries"][2]["level"], "error");

  checkOfflineReaders(store, entries);

  // The served readers: /metrics from the store's last line (a failed one, whose figures are
  // left out) and the series route.
  const int port = FreePort();
  BackgroundProcess agent(VekDevBinary(),
                          WithEmptyConfig({"start", "--server-only", "--store-file", store.string(),
                                           "--agent-port", std::to_string(port)}));
  std::string body;
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] {
        body = get(port, "/metrics");
        return body.find("vek_entry_timestamp_seconds") != std::string::npos;
      },
      20s))
      << agent.Err();
  auto check = RunProgram(VEK_PROMTOOL, {"check", "metrics"}, {.stdinText = body});
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  EXPECT_EQ(body.find("vek_cluster_unique_data_bytes"), std::string::npos) << body;
  EXPECT_NE(body.find("\nvek_entry_measured{cluster=\"old\"} 0\n"), std::string::npos) << body;

  json s = json::parse(get(port, "/v1/series"));
  std::vector<json> column(s["unique_data_bytes"][0].begin(), s["unique_data_bytes"][0].end());
  EXPECT_EQ(column, (std::vector<json>{4096, 4096, nullptr, nullptr, 4096, nullptr})) << s.dump();
}

}  // namespace
}  // namespace vek::testing
