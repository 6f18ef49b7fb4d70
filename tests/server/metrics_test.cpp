// /metrics and the dashboard's route over real HTTP on 127.0.0.1.
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/latest_entry.h"
#include "server/fake_entries.h"
#include "server/http_client.h"

namespace vek::server::testing {
namespace {

// Starts from the fourth fake entry and swaps in values that are hard to print: a name that needs
// label escaping, a namespace without figures and a number too large for a double. The other
// figures, such as 2003 bytes and 1003 objects, stay those of FourEntries().
common::Entry sample() {
  common::Entry e = FourEntries()[3];
  e.ClusterName = "west \"1\"\\";
  // foo holds -1 for both figures, the mark for not obtained. zed holds 2^53 + 1, which lies
  // halfway between two doubles and rounds to the even one, 9007199254740992.
  e.Namespaces = std::map<std::string, common::NamespaceEntry>{
      {"bar", {10, 2048}}, {"foo", {-1, -1}}, {"zed", {7, 9007199254740993}}};
  e.Errors = std::vector<std::string>{"a", "b"};
  return e;
}

// Matches a whole line, not a fragment: the line needs a newline after it and either a newline or
// the start of the text before it. So a wanted value of 1 is not found in a line ending in 10, and
// a last line without its newline does not count.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(MetricsText, EveryFigureOfTheEntryWithHelpTypeAndClusterLabel) {
  common::Entry e = sample();
  // The third argument, the last known cluster name, is left out, so the label can only come from
  // the entry.
  std::string text = MetricsText(&e, {.uptimeSeconds = 5,
                                      .recentMissed = 2,
                                      .totalMissed = 9,
                                      .storeFailures = 4,
                                      .version = "1.2.0"});
  // The label as it must appear in the output: cluster="west \"1\"\\". Each quote gains a
  // backslash and the backslash is doubled; the C++ literal escapes all of that once more.
  const std::string c = "cluster=\"west \\\"1\\\"\\\\\"";
  // Each line is looked up by itself, so this list fixes neither the order of the metrics nor the
  // absence of others. The timestamp 1625356800 is 2021-07-04T00:00:00Z, the time of the fourth
  // entry.
  const std::string lines[] = {
      "# HELP vek_namespace_unique_data_bytes Unique data bytes of a namespace in the latest "
      "entry.",
      "# TYPE vek_namespace_unique_data_bytes gauge",
      "vek_namespace_unique_data_bytes{" + c + ",namespace=\"bar\"} 2048",
      // Beyond 2^53 a double keeps the nearest value it can hold.
      "vek_namespace_unique_data_bytes{" + c + ",namespace=\"zed\"} 9007199254740992",
      "vek_namespace_master_objects{" + c + ",namespace=\"bar\"} 10",
      "vek_namespace_master_objects{" + c + ",namespace=\"zed\"} 7",
      "# TYPE vek_cluster_unique_data_bytes gauge",
      "vek_cluster_unique_data_bytes{" + c + "} 2003",
      "vek_cluster_master_objects{" + c + "} 1003",
      "vek_cluster_nodes{" + c + "} 3",
      "vek_cluster_generation{" + c + "} 11",
      "vek_cluster_stable{" + c + "} 1",
      "vek_entry_errors{" + c + "} 2",
      "vek_entry_timestamp_seconds{" + c + "} 1625356800",
      "vek_uptime_seconds{" + c + "} 5",
      "vek_recent_missed_samples{" + c + "} 2",
      "vek_missed_samples_since_start{" + c + "} 9",
      "# TYPE vek_store_failures_total counter",
      "vek_store_failures_total{" + c + "} 4",
      "# TYPE vek_build_info gauge",
      "vek_build_info{" + c + ",version=\"1.2.0\"} 1",
  };
  for (const auto& line : lines) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // A namespace whose figures were not obtained (-1) has no sample.
  EXPECT_EQ(text.find("namespace=\"foo\""), std::string::npos) << text;
}

TEST(MetricsText, FiguresNotObtainedAndNoEntry) {
  common::Entry e = FourEntries()[0];
  // -1 marks a figure as not obtained, unlike 0, which can be a real measurement.
  e.MasterObjects = e.UniqueDataBytes = e.NodeCount = e.ClusterGeneration = -1;
  e.ClusterStable = false;
  e.Errors.reset();
  e.Namespaces.reset();
  std::string text = MetricsText(&e, {.version = "1.2.0"});
  // The bare names are searched, without labels, so a HELP or TYPE line left behind without a
  // sample fails the test too.
  for (const char* gone :
       {"vek_cluster_unique_data_bytes", "vek_cluster_master_objects", "vek_cluster_nodes",
        "vek_cluster_generation", "vek_namespace_unique_data_bytes"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
  }
  // No node known: no stability check ran, so the flag says nothing.
  EXPECT_EQ(text.find("vek_cluster_stable"), std::string::npos) << text;
  // The entry exists even though its figures do not, so the metrics about the entry itself remain:
  // it counts as not measured, and a missing error list counts as 0 errors.
  EXPECT_TRUE(has(text, "vek_entry_measured{cluster=\"brontavix-west-1\"} 0")) << text;
  EXPECT_TRUE(has(text, "vek_entry_errors{cluster=\"brontavix-west-1\"} 0")) << text;

  // With a null entry and no known name the cluster label is empty, and recentMissed, not given
  // here, shows its default 0.
  std::string bare = MetricsText(nullptr, {.uptimeSeconds = 1, .totalMissed = 3, .version = "9.9"});
  // Compares the complete text, so it also fixes the order of the metrics and the HELP wording. A
  // metric added to those shown without an entry must be added here as well.
  EXPECT_EQ(bare,
            "# HELP vek_uptime_seconds Seconds since the agent process started.\n"
            "# TYPE vek_uptime_seconds gauge\n"
            "vek_uptime_seconds{cluster=\"\"} 1\n"
            "# HELP vek_recent_missed_samples Measurements failed since the last successful "
            "one.\n"
            "# TYPE vek_recent_missed_samples gauge\n"
            "vek_recent_missed_samples{cluster=\"\"} 0\n"
            "# HELP vek_missed_samples_since_start Measurements failed since the process "
            "started.\n"
            "# TYPE vek_missed_samples_since_start gauge\n"
            "vek_missed_samples_since_start{cluster=\"\"} 3\n"
            "# HELP vek_store_failures_total Measurements whose entry could not be opened, "
            "written or synced in the store since the process started.\n"
            "# TYPE vek_store_failures_total counter\n"
            "vek_store_failures_total{cluster=\"\"} 0\n"
            "# HELP vek_build_info Always 1; the label version is the agent's version.\n"
            "# TYPE vek_build_info gauge\n"
            "vek_build_info{cluster=\"\",version=\"9.9\"} 1\n");
}

// A failed measurement shows no figure (no false zero) in either stored form, says so in
// vek_entry_measured, and keeps the last real cluster name as its label when its own is "N/A".
TEST(MetricsText, FailedMeasurementsHaveNoFiguresAndKeepTheirLabel) {
  common::Entry gone = FourEntries()[1];  // level "error"
  gone.ClusterName = "N/A";
  gone.ClusterGeneration = -1;
  gone.NodeCount = 0;
  // Set to true on purpose: the stability sample must stay out for this entry in spite of the
  // flag, since no node is known.
  gone.ClusterStable = true;
  gone.MasterObjects = gone.UniqueDataBytes = -1;
  gone.Namespaces = std::map<std::string, common::NamespaceEntry>{};
  // Same failure, but with zeros where the newer form has -1. The zeros alone cannot show the
  // failure, as a real measurement may be 0 too; the entry's error level remains to tell them
  // apart.
  common::Entry older = gone;  // as versions before 1.3.0 stored it
  older.MasterObjects = older.UniqueDataBytes = 0;
  // Keeps its real cluster name and its nodes from the fake entry. It therefore shows its own name
  // instead of the known "other", and still has a stability sample.
  common::Entry silentNode = FourEntries()[1];
  silentNode.MasterObjects = silentNode.UniqueDataBytes = 0;
  silentNode.Namespaces.reset();
  struct Case {
    const char* what;
    // A reference, so the entries above must outlive the table.
    const common::Entry& entry;
    std::optional<std::string> known;
    std::string cluster;  // the label every sample carries
    bool stable;          // whether vek_cluster_stable has a sample
  } cases[] = {
      {"a gone cluster", gone, "west", "west", false},
      {"a gone cluster in an older store", older, "west", "west", false},
      {"a gone cluster, no real name known", gone, std::nullopt, "N/A", false},
      {"a silent node in an older store", silentNode, "other", "brontavix-west-1", true},
  };
  for (const auto& c : cases) {
    std::string text = MetricsText(&c.entry, {.recentMissed = 3, .version = "1.3.0"}, c.known);
    const std::string label = "{cluster=\"" + c.cluster + "\"}";
    for (const char* gone : {"vek_cluster_unique_data_bytes", "vek_cluster_master_objects",
                             "vek_namespace_unique_data_bytes", "vek_namespace_master_objects"}) {
      EXPECT_EQ(text.find(gone), std::string::npos) << c.what << ": " << gone << "\n" << text;
    }
    EXPECT_TRUE(has(text, "vek_entry_measured" + label + " 0")) << c.what << "\n" << text;
    EXPECT_TRUE(has(text, "vek_recent_missed_samples" + label + " 3")) << c.what << "\n" << text;
    EXPECT_TRUE(has(text, "vek_store_failures_total" + label + " 0")) << c.what << "\n" << text;
    // Compares presence with the expected flag, so one line covers both the cases that need the
    // sample and the one that must not have it.
    EXPECT_EQ(text.find("vek_cluster_stable") != std::string::npos, c.stable) << c.what;
    // Where no real name is known, "N/A" is itself the expected label and cannot be ruled out.
    if (c.cluster != "N/A") {
      EXPECT_EQ(text.find("N/A"), std::string::npos) << c.what;
    }
  }
  // A real zero measured without errors is a figure.
  common::Entry empty = FourEntries()[0];
  // The same zeros as in the older failed entry, but on an entry without errors: here they must be
  // shown, and vek_entry_measured is 1. The known name "other" is ignored because the entry has a
  // real one.
  empty.MasterObjects = empty.UniqueDataBytes = 0;
  empty.Namespaces = std::map<std::string, common::NamespaceEntry>{};
  std::string text = MetricsText(&empty, {.version = "1.3.0"}, "other");
  EXPECT_TRUE(has(text, "vek_cluster_unique_data_bytes{cluster=\"brontavix-west-1\"} 0")) << text;
  EXPECT_TRUE(has(text, "vek_entry_measured{cluster=\"brontavix-west-1\"} 1")) << text;
}

// Gives each test a store file of its own and an empty latest entry. The handler is shared with
// the server under test, so the path set here is where the route looks for the store, and nothing
// exists there until write() is called.
class MetricsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // The latest entry is shared by the whole process. One left by another test would win over the
    // store, hence the reset both before and after.
    common::Latest().Reset();
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("vek-metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    handler_->path = (dir_ / "vek.store").string();
  }
  void TearDown() override {
    common::Latest().Reset();
    std::filesystem::remove_all(dir_);
  }
  // Stores the entries in the given order, so the last one becomes the store's last line. A failed
  // ASSERT leaves only this helper, not the calling test, which then goes on with an incomplete
  // store.
  void write(const std::vector<common::Entry>& entries) {
    namespace h = common::handlers;
    h::json::JSONEntryWriter writer(std::make_unique<h::cipher::CipherEntryWriter>(
        std::make_unique<h::file::FileHandler>(handler_->path, h::file::kWriterFlags)));
    ASSERT_TRUE(writer.Open());
    for (const auto& e : entries) ASSERT_TRUE(writer.WriteEntry(e));
    ASSERT_TRUE(writer.Close());
  }
  std::filesystem::path dir_;
  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
};

// The steps build on each other with one running server: no source, then the store, then a
// published entry. The store is written after the first request, so the route must not hold on to
// the earlier finding that there was none.
TEST_F(MetricsRoute, PublishedEntryFirstThenTheStoresLastLineThenNone) {
  TestServer server(handler_);
  // No store and nothing published: the agent's own gauges only.
  auto none = Get(server.Port(), "/metrics");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The value is left out of the search because the uptime depends on when the request arrives.
  EXPECT_NE(none.body.find("\nvek_uptime_seconds{cluster=\"\"} "), std::string::npos) << none.body;
  EXPECT_EQ(none.body.find("vek_cluster_nodes"), std::string::npos);

  // The store's last entry, read backward, before any measurement of this process.
  write(FourEntries());
  auto stored = Get(server.Port(), "/metrics");
  EXPECT_TRUE(has(stored.body, "vek_cluster_master_objects{cluster=\"brontavix-west-1\"} 1003"))
      << stored.body;
  EXPECT_TRUE(has(stored.body, "vek_entry_errors{cluster=\"brontavix-west-1\"} 1"));

  // A published entry wins over the store, and a namespace that is gone is gone.
  common::Entry mine = FourEntries()[0];
  // A name the store does not contain, so the label shows which source answered. The figure does
  // too: 1000 objects here against 1003 in the store's last entry.
  mine.ClusterName = "east";
  mine.Namespaces = std::map<std::string, common::NamespaceEntry>{{"other", {1, 2}}};
  common::Latest().Publish(mine);
  auto published = Get(server.Port(), "/metrics");
  EXPECT_TRUE(has(published.body, "vek_cluster_master_objects{cluster=\"east\"} 1000"))
      << published.body;
  EXPECT_TRUE(has(published.body,
                  "vek_namespace_unique_data_bytes{cluster=\"east\",namespace=\"other\"} 2"));
  EXPECT_EQ(published.body.find("namespace=\"test\""), std::string::npos);
  EXPECT_EQ(published.body.find("brontavix-west-1"), std::string::npos);
}

// The label of a failed measurement named "N/A": the last real name this process published,
// or else the newest one among the store's last lines, looked up once.
TEST_F(MetricsRoute, AFailedMeasurementKeepsTheLastRealClusterName) {
  TestServer server(handler_);
  common::Entry gone = FourEntries()[1];
  // Ten days later, so that the failed entries also come after the real ones by their time, not
  // only by their place in the store.
  gone.Time.instant += std::chrono::hours(24 * 10);
  gone.ClusterName = "N/A";
  gone.NodeCount = 0;
  gone.MasterObjects = gone.UniqueDataBytes = -1;
  gone.Namespaces = std::map<std::string, common::NamespaceEntry>{};
  // The store ends in failed measurements after the real ones.
  write({FourEntries()[0], FourEntries()[1], gone, gone});
  auto stored = Get(server.Port(), "/metrics");
  // The figures' state comes from the last line and the label from an older one: the lookup has to
  // go back over two lines named "N/A" to reach the second entry, which failed but carries a real
  // name.
  EXPECT_TRUE(has(stored.body, "vek_entry_measured{cluster=\"brontavix-west-1\"} 0"))
      << stored.body;
  EXPECT_EQ(stored.body.find("N/A"), std::string::npos) << stored.body;
  EXPECT_EQ(stored.body.find("vek_cluster_unique_data_bytes"), std::string::npos);

  // This process measures "east", then fails: the label stays "east".
  common::Entry east = FourEntries()[0];
  east.ClusterName = "east";
  common::Latest().Publish(east);
  // Publishing the failure replaces the entry but must not lose the name. "east" appears nowhere
  // in the store, so the label can only come from the earlier publish.
  common::Latest().Publish(gone);
  auto published = Get(server.Port(), "/metrics");
  EXPECT_TRUE(has(published.body, "vek_entry_measured{cluster=\"east\"} 0")) << published.body;
  EXPECT_EQ(published.body.find("N/A"), std::string::npos) << published.body;
}

// Without a real name among the store's last lines, the label is the entry's own.
TEST_F(MetricsRoute, NoRealNameKnownKeepsTheEntrysName) {
  TestServer server(handler_);
  common::Entry gone = FourEntries()[1];
  gone.ClusterName = "N/A";
  gone.NodeCount = 0;
  gone.MasterObjects = gone.UniqueDataBytes = -1;
  write({gone});
  auto r = Get(server.Port(), "/metrics");
  EXPECT_TRUE(has(r.body, "vek_entry_measured{cluster=\"N/A\"} 0")) << r.body;
}

// Checks status, type and a typical piece of each file. An empty piece is found in every body, so
// the swagger row tests only the status and type. "/v1/dashboardx" shows that sharing the prefix
// is not enough to reach the dashboard.
TEST(DashboardRoute, ServesThePageAndItsFiles) {
  auto handler = std::make_shared<FakeEntryHandler>();
  TestServer server(handler);
  struct Case {
    const char* target;
    unsigned status;
    const char* contentType;
    const char* contains;
  } cases[] = {
      {"/v1/dashboard/", 200, "text/html; charset=utf-8", "<script src=\"./dashboard.js\">"},
      {"/v1/dashboard/index.html", 200, "text/html; charset=utf-8", "uPlot.iife.min.js"},
      {"/v1/dashboard/dashboard.js", 200, "application/javascript; charset=utf-8", "../series"},
      {"/v1/dashboard/dashboard.css", 200, "text/css; charset=utf-8", "#tooltip"},
      {"/v1/dashboard/uPlot.iife.min.js", 200, "application/javascript; charset=utf-8", "uPlot"},
      {"/v1/dashboard/uPlot.min.css", 200, "text/css; charset=utf-8", ".uplot"},
      {"/v1/dashboard/missing.js", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/v1/dashboard/../swagger/doc.json", 404, "text/plain; charset=utf-8", ""},
      {"/v1/dashboardx", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Get(server.Port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.contentType) << c.target;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target;
    if (c.status == 200) {
      // rfind with position 0 can match only at the start, so the policy must begin with this
      // directive; more may follow.
      EXPECT_EQ(r.Header("content-security-policy").rfind("default-src 'self'", 0), 0u) << c.target;
    }
  }
  // The page names its script as "./dashboard.js". Without the final slash a browser would resolve
  // that to /v1/dashboard.js, so the redirect is needed for the page to load its files.
  auto moved = Get(server.Port(), "/v1/dashboard");
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(moved.Header("location"), "/v1/dashboard/");
}

TEST(DashboardRoute, DisabledByTheEnvironmentAnswers404WithEmptyBody) {
  ::setenv("DISABLE_DASHBOARD", "1", 1);
  // The variable is set only while the server is constructed, so the setting must be read by then
  // and hold for later requests. Removing it at once keeps it from other tests in the process.
  TestServer server(std::make_shared<FakeEntryHandler>());
  ::unsetenv("DISABLE_DASHBOARD");
  for (const char* target : {"/v1/dashboard", "/v1/dashboard/", "/v1/dashboard/dashboard.js"}) {
    auto r = Get(server.Port(), target);
    EXPECT_EQ(r.status, 404u) << target;
    // The empty body tells a disabled dashboard from a missing file, which answers "404 page not
    // found".
    EXPECT_EQ(r.body, "") << target;
  }
  // The rest of the API is untouched.
  EXPECT_EQ(Get(server.Port(), "/v1/ping").body, "ping");
  EXPECT_EQ(Get(server.Port(), "/metrics").status, 200u);
}

}  // namespace
}  // namespace vek::server::testing
