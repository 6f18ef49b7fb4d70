// /metrics of the built agent: checked by Prometheus's own promtool, and its figures against the
// store's last entry, both before any measurement (server only) and after one (with a cluster).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "bxsim/cluster.h"
#include "common/latest_entry.h"
#include "integration/store_files.h"
#include "support/process.h"
#include "support/sim_cluster.h"
#include "vek/build_settings.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The samples of an exposition text, by metric name and labels as written; the uptime, which
// moves, is checked here and left out.
std::map<std::string, double> samples(const std::string& text) {
  // Checked here because ExpositionSamples drops the uptime; what is returned can then be compared
  // with expected() as a whole map.
  for (const auto& line : Lines(text)) {
    if (!line.starts_with("vek_uptime_seconds{")) continue;
    // The value starts after the last blank, so a blank inside a label value does no harm:
    // `vek_uptime_seconds{cluster="a b"} 12` gives 12.
    const double value = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(value, 0) << line;
    // Ten minutes is far more than the 20 s waits of these tests, while a Unix time shown by
    // mistake for a duration would fail.
    EXPECT_LT(value, 600) << line;
  }
  return ExpositionSamples(text);
}

// `promtool check metrics` over `text`: its exit status and what it printed.
RunResult promtool(const std::string& text) {
  // The text goes in through standard input, which is where `promtool check metrics` reads it. A
  // status other than 0 means that it rejects the format.
  return RunProgram(VEK_PROMTOOL, {"check", "metrics"}, {.stdinText = text});
}

// The answer to GET /metrics with its headers, or "" while nothing listens on the port.
std::string metricsOf(int port) {
  // `-D -` puts the response headers on standard output ahead of the body, so callers cut the body
  // off after the first "\r\n\r\n". Without `-f`, curl ends with 0 for an HTTP error status too; a
  // caller that needs success has to look for "200 OK" itself.
  auto r = RunProgram("/usr/bin/curl",
                      {"-s", "-D", "-", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  return r.status == 0 ? r.out : std::string();
}

// Every figure of `e` as /metrics shows it.
std::map<std::string, double> expected(const common::Entry& e, const std::string& version) {
  // The brace stays open so that each name can either close it or add more labels first. The keys
  // are compared as text, so the cluster label has to come first, as /metrics writes it.
  const std::string c = "{cluster=\"" + e.ClusterName + "\"";
  // The tests compare this map with the whole answer: a sample that is missing, renamed or added
  // on /metrics fails them, and a new metric needs its line here.
  std::map<std::string, double> want{
      {"vek_cluster_unique_data_bytes" + c + "}", double(e.UniqueDataBytes)},
      {"vek_cluster_master_objects" + c + "}", double(e.MasterObjects)},
      {"vek_cluster_nodes" + c + "}", double(e.NodeCount)},
      {"vek_cluster_generation" + c + "}", double(e.ClusterGeneration)},
      {"vek_cluster_stable" + c + "}", e.ClusterStable ? 1.0 : 0.0},
      {"vek_entry_measured" + c + "}", 1},
      {"vek_entry_errors" + c + "}", double(e.Errors ? e.Errors->size() : 0)},
      {"vek_entry_timestamp_seconds" + c + "}", double(e.Time.instant.time_since_epoch().count())},
      {"vek_recent_missed_samples" + c + "}", 0},
      {"vek_missed_samples_since_start" + c + "}", 0},
      {"vek_store_failures_total" + c + "}", 0},
      {"vek_build_info" + c + ",version=\"" + version + "\"}", 1},
  };
  // An entry without namespaces counts as one with an empty map and adds no samples. The names go
  // into the keys unescaped, which is right for names without quotes, backslashes or line feeds,
  // such as "alpha" or "foo".
  for (const auto& [name, ns] : e.Namespaces.value_or(decltype(e.Namespaces)::value_type{})) {
    want["vek_namespace_unique_data_bytes" + c + ",namespace=\"" + name + "\"}"] =
        double(ns.UniqueDataBytes);
    want["vek_namespace_master_objects" + c + ",namespace=\"" + name + "\"}"] =
        double(ns.MasterObjects);
  }
  return want;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves the test body out, but TearDown still runs; dir_ is then an empty
    // path and nothing is removed.
    if (std::string(VEK_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed";
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-metrics-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a directory left by an earlier run is cleared before
    // use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// One server is scraped twice, first over an empty store and then after three entries were
// appended behind its back. It has no cluster to measure, so its figures can come only from the
// store.
TEST_F(Metrics, BeforeAnyMeasurementTheStoresLastEntryIsShown) {
  fs::path store = dir_ / "vek.store";
  // Opening and closing the stream makes the file with nothing in it: the store exists but holds
  // no entry.
  std::ofstream(store).close();
  int port = FreePort();
  BackgroundProcess agent(VekDevBinary(),
                          WithEmptyConfig({"start", "--server-only", "--store-file", store.string(),
                                           "--agent-port", std::to_string(port)}));
  // metricsOf gives "" until the port answers, so the search also covers the time in which the
  // agent is starting.
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] { return metricsOf(port).find("200 OK") != std::string::npos; }, 20s))
      << agent.Err();

  // An empty store: the agent's own gauges, valid all the same.
  std::string response = metricsOf(port);
  // The line end belongs to the searched text, so nothing may follow the charset.
  EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << response;
  // The added 4 is the length of "\r\n\r\n", the end of the headers.
  std::string body = response.substr(response.find("\r\n\r\n") + 4);
  auto check = promtool(body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  // With no entry to name a cluster, the label is there but empty.
  EXPECT_EQ(samples(body).count("vek_build_info{cluster=\"\",version=\"" +
                                std::string(build::kVersion) + "\"}"),
            1u)
      << body;

  // Entries appended by another writer: the last line decides, read afresh on each scrape.
  std::vector<common::Entry> entries;
  // The figures depend on i, so that showing an earlier entry would fail. The last one, i = 2, is
  // an hour old and has generation 19, 5002 objects, 90002 bytes, two errors and, unlike the
  // others, an unstable cluster.
  for (int i = 0; i < 3; ++i) {
    entries.push_back(common::NewEntry(
        {.takenAt = std::chrono::system_clock::now() - std::chrono::hours(3 - i),
         .cluster = "metrics-west",
         .generation = 17 + i,
         .stable = i != 2,
         .numNodes = 4,
         .hoursRunning = i,
         .numMasterObjects = 5000 + i,
         .uniqueData = 90000 + i,
         .perNamespace = {{"alpha", {3000 + i, 60000 + i}}, {"beta", {2000, 30000}}},
         .errorTexts = i == 2 ? std::vector<std::string>{"node 127.0.0.1:1: timeout", "another"}
                              : std::vector<std::string>{}}));
  }
  ASSERT_TRUE(AppendToStore(store.string(), entries));

  // Scraped once, without waiting: the appended entries have to show in the very next answer.
  body = metricsOf(port);
  body = body.substr(body.find("\r\n\r\n") + 4);
  check = promtool(body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  EXPECT_EQ(samples(body), expected(entries.back(), std::string(build::kVersion))) << body;
}

bxsim::ClusterOptions twoNamespaces() {
  bxsim::ClusterOptions o;
  o.name = "mtest";
  o.namespaces = {ReplicatedNamespace("bar", 1000, 409600),
                  ReplicatedNamespace("foo", 1000, 409600)};
  return o;
}

// The agent measures once and writes to its store; the test reads that entry back and then appends
// a foreign one. An agent that took its figures from the last line of the store would now show
// "other".
TEST_F(Metrics, AMeasuringAgentShowsTheEntryItWrote) {
  bxsim::Cluster cluster(twoNamespaces());
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(3));
  fs::path store = dir_ / "vek.store";
  // The hour set by `--freq` keeps a second measurement from changing the figures between reading
  // the store and scraping.
  int port = FreePort();
  // One measurement at once, the next an hour later.
  BackgroundProcess agent(
      VekBinary(),
      WithEmptyConfig(
          {"start", "-h", "127.0.0.1:" + std::to_string(cluster.Nodes().front()->Port()), "--freq",
           "3600", "--store-file", store.string(), "--agent-port", std::to_string(port)}));
  // Declared outside the wait so that the entry found by the last poll is still there for the
  // comparison.
  std::optional<common::Entry> last;
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] {
        // Both levels of the result must hold a value before `last` is set; until then the poll
        // goes on.
        auto read = common::ReadLastEntry(store.string());
        if (read && *read) last = **read;
        return last.has_value();
      },
      20s))
      << agent.Out() << agent.Err();

  // A line appended by someone else does not replace what this agent measured.
  ASSERT_TRUE(
      AppendToStore(store.string(), {common::NewEntry({.takenAt = std::chrono::system_clock::now(),
                                                       .cluster = "other",
                                                       .generation = 1,
                                                       .stable = true,
                                                       .numNodes = 1,
                                                       .hoursRunning = 0,
                                                       .numMasterObjects = 1,
                                                       .uniqueData = 1,
                                                       .perNamespace = {},
                                                       .errorTexts = {}})}));

  std::string body = metricsOf(port);
  body = body.substr(body.find("\r\n\r\n") + 4);
  auto check = promtool(body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  // `last` was read before the foreign line was appended, so it has to be the entry of the
  // simulated cluster.
  EXPECT_EQ(last->ClusterName, "mtest");
  EXPECT_EQ(last->NodeCount, 3);
  EXPECT_EQ(samples(body), expected(*last, std::string(build::kVersion))) << body;
}

// With no store to read, the figures can come only from what the agent holds in memory. The test
// waits for them on /metrics itself.
TEST_F(Metrics, AnAgentWithoutAStoreShowsWhatItMeasured) {
  bxsim::Cluster cluster(twoNamespaces());
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(2));
  int port = FreePort();
  // A store path is given in spite of `--no-datastore`, so that the last check can show that the
  // file was not made.
  BackgroundProcess agent(
      VekDevBinary(),
      WithEmptyConfig({"start", "--no-datastore", "-h",
                       "127.0.0.1:" + std::to_string(cluster.Nodes().front()->Port()), "--freq",
                       "3600", "--store-file", (dir_ / "never.store").string(), "--agent-port",
                       std::to_string(port)}));
  // Keeps the scrape that ended the wait, and the checks below use that same answer.
  std::string body;
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] {
        body = metricsOf(port);
        // The line feeds on both sides tie the match to a whole line: a value of 20 would not pass
        // for 2.
        return body.find("\nvek_cluster_nodes{cluster=\"mtest\"} 2\n") != std::string::npos;
      },
      20s))
      << body << agent.Err();
  body = body.substr(body.find("\r\n\r\n") + 4);
  auto check = promtool(body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << body;
  auto figures = samples(body);
  // Two nodes with the 1000 objects given for "foo" in twoNamespaces() make 2000.
  EXPECT_EQ(figures["vek_namespace_master_objects{cluster=\"mtest\",namespace=\"foo\"}"], 2000)
      << body;
  EXPECT_EQ(figures["vek_entry_errors{cluster=\"mtest\"}"], 0) << body;
  EXPECT_FALSE(fs::exists(dir_ / "never.store"));
}

}  // namespace
}  // namespace vek::testing
