// The measurement cycle over a fake cluster at the client library's narrow interfaces: the
// entry it stores, the missed-sample counters, the order of the errors, the stability flag,
// faults (in the cycle and in its worker threads) and the size of an entry with many errors.
#include "cmd/measure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/latest_entry.h"
#include "common/state.h"
#include "common/store_test_util.h"
#include "testutil/fake_cluster.h"

namespace vek::cmd {
namespace {

namespace handlers = common::handlers;
using common::Entry;
using common::testing::LogCapture;
using common::testing::TempDir;

// Answers of a healthy node: one namespace "test" with 1000 master objects on 409600 bytes at
// replication factor 2, build 6.3 (39 bytes of overhead per object).
std::map<std::string, std::vector<std::string>> healthyAnswers() {
  return {{"cluster-stable:", {"KEY1"}},
          {"namespaces", {"test"}},
          {"namespace/test",
           {"effective_replication_factor=2;master_objects=1000;device_used_bytes=409600"}},
          {"build", {"6.3.0.5"}},
          {"get-config", {"cluster-name=west"}},
          {"statistics", {"cluster_generation=7"}}};
}

using testutil::ScriptedNode;

using Answers = std::map<std::string, std::vector<std::string>>;

// A program client over nodes "n1", "n2", ... with the given answers.
client::Client clientOf(const std::vector<Answers>& nodes, client::ThreadStarter start = {}) {
  std::vector<std::shared_ptr<client::bxNode>> fakes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    fakes.push_back(std::make_shared<ScriptedNode>("n" + std::to_string(i + 1), nodes[i]));
  }
  return testutil::ClientOver(std::move(fakes), std::move(start));
}

Answers with(Answers answers, const std::string& command, std::vector<std::string> replies) {
  answers[command] = std::move(replies);
  return answers;
}

// Every entry of an encrypted store, oldest first, and the longest line.
struct Stored {
  std::vector<Entry> entries;
  std::size_t longestLine = 0;
};

Stored readStore(const std::string& path) {
  Stored stored;
  {
    std::ifstream raw(path, std::ios::binary);
    std::string line;
    while (std::getline(raw, line)) stored.longestLine = std::max(stored.longestLine, line.size());
  }
  handlers::json::JSONEntryReader reader(std::make_unique<handlers::cipher::CipherEntryReader>(
      std::make_unique<handlers::file::FileHandler>(path, handlers::file::kReaderFlags)));
  if (!reader.Open()) return stored;
  while (auto entry = reader.ReadNext()) stored.entries.push_back(std::move(*entry));
  (void)reader.Close();
  return stored;
}

// One cycle into a fresh encrypted store; the entry it wrote and the counters' changes.
class Cycle : public ::testing::Test {
 protected:
  struct Result {
    std::vector<Entry> entries;
    std::int64_t recent = 0;  // the recent counter after the cycle
    std::int64_t totalAdded = 0;
    std::int64_t storeFailuresAdded = 0;
  };
  Result run(const client::Client& client, const std::string& store) {
    auto& state = common::State();
    const std::int64_t total = state.totalMissedSamples.load();
    const std::int64_t storeFailures = state.storeFailures.load();
    LogUniqueData(client, {.path = store});
    Result r;
    r.storeFailuresAdded = state.storeFailures.load() - storeFailures;
    if (store.starts_with("/dev/")) return r;  // a device: nothing to read back
    r.entries = readStore(store).entries;
    r.recent = state.recentMissedSamples.load();
    r.totalAdded = state.totalMissedSamples.load() - total;
    return r;
  }
  Result run(const client::Client& client) { return run(client, dir_.Path("vek.store")); }
  void SetUp() override { common::State().recentMissedSamples.store(0); }

  TempDir dir_;
  LogCapture logs_{log::Level::kInfo};
};

TEST_F(Cycle, HealthyClusterGivesAnInfoEntry) {
  auto r = run(clientOf({healthyAnswers(), healthyAnswers()}));
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry& e = r.entries[0];
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.ClusterName, "west");
  EXPECT_EQ(e.ClusterGeneration, 7);
  EXPECT_EQ(e.NodeCount, 2);
  EXPECT_TRUE(e.ClusterStable);
  // 2 x 409600 / 2 - 2000 x 39
  EXPECT_EQ(e.MasterObjects, 2000);
  EXPECT_EQ(e.UniqueDataBytes, 331600);
  ASSERT_TRUE(e.Namespaces);
  EXPECT_EQ(*e.Namespaces,
            (std::map<std::string, common::NamespaceEntry>{{"test", {2000, 331600}}}));
  EXPECT_EQ(e.Errors, std::vector<std::string>{});
  EXPECT_EQ(r.recent, 0);
  EXPECT_EQ(r.totalAdded, 0);
}

TEST_F(Cycle, MissedSampleCountersAcrossCycles) {
  const auto healthy = clientOf({healthyAnswers()});
  const auto failing = clientOf({with(healthyAnswers(), "build", {"!fail:down"})});
  const std::string blocked = dir_.Path("file");
  std::ofstream(blocked) << "x";
  struct Step {
    const char* what;
    const client::Client& client;
    std::string store;  // empty: the test's store
    std::int64_t recent, totalAdded;
    std::size_t entries;  // entries written by the step
    std::int64_t storeFailuresAdded;
  } steps[] = {
      {"failed measurement", failing, "", 1, 1, 1, 0},
      {"another failed one", failing, "", 2, 1, 1, 0},
      {"store cannot be opened", failing, blocked + "/sub/vek.store", 2, 0, 0, 1},
      {"successful measurement", healthy, "", 0, 0, 1, 0},
      {"failed again", failing, "", 1, 1, 1, 0},
      {"store cannot be opened after a failure", healthy, blocked + "/vek.store", 1, 0, 0, 1},
  };
  for (const auto& s : steps) {
    std::string store = s.store.empty() ? dir_.Path(std::string("s-") + s.what) : s.store;
    auto r = run(s.client, store);
    EXPECT_EQ(r.recent, s.recent) << s.what;
    EXPECT_EQ(r.totalAdded, s.totalAdded) << s.what;
    EXPECT_EQ(r.entries.size(), s.entries) << s.what;
    EXPECT_EQ(r.storeFailuresAdded, s.storeFailuresAdded) << s.what;
  }
}

// A store that opens but cannot take the entry (a full disk) counts a store failure; the
// measurement itself worked, so it is no missed sample, and the entry is still the latest.
TEST_F(Cycle, AnEntryTheStoreCannotTakeIsAStoreFailureNotAMissedSample) {
  common::Latest().Reset();
  auto& state = common::State();
  const std::int64_t total = state.totalMissedSamples.load();
  auto r = run(clientOf({healthyAnswers()}), "/dev/full");
  EXPECT_EQ(r.storeFailuresAdded, 1);
  EXPECT_EQ(state.recentMissedSamples.load(), 0);
  EXPECT_EQ(state.totalMissedSamples.load(), total);
  auto latest = common::Latest().Get();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Level, "info");
  bool told = false;
  for (const auto& line : logs_.Matching("error", "")) {
    told = told || line.find("No space left on device") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the failed write is logged";
  common::Latest().Reset();
}

TEST_F(Cycle, ErrorsInQueryOrder) {
  // The one node fails the first stability check, the build gather and the second stability
  // check, each with its own text.
  Answers answers = healthyAnswers();
  answers["cluster-stable:"] = {"!fail:first check", "!fail:second check"};
  answers["build"] = {"!fail:no build"};
  auto r = run(clientOf({answers}));
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry& e = r.entries[0];
  EXPECT_EQ(e.Level, "error");
  ASSERT_TRUE(e.Errors);
  ASSERT_EQ(e.Errors->size(), 3u) << ::testing::PrintToString(*e.Errors);
  const auto& errors = *e.Errors;
  EXPECT_TRUE(errors[0].starts_with("failed to get cluster-stable response from node n1:3000 : "))
      << errors[0];
  EXPECT_NE(errors[0].find("first check"), std::string::npos) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("failed to retrieve namespace stats from node n1:3000 : "))
      << errors[1];
  EXPECT_NE(errors[1].find("no build"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("second check"), std::string::npos) << errors[2];
  // No figures from a failed gather.
  EXPECT_EQ(e.MasterObjects, -1);
  EXPECT_EQ(e.UniqueDataBytes, -1);
}

// A measurement that did not obtain the figures records them as -1 ("not obtained") with no
// namespace and level "error", and counts a missed sample; it is never a healthy hour of zero
// usage. A cluster that really holds nothing still records 0 at level "info".
TEST_F(Cycle, FailedMeasurementsRecordNoFigures) {
  Answers silent;  // a listed node that answers nothing
  for (const auto& [command, replies] : healthyAnswers()) silent[command] = {"!fail:timeout"};
  // Two namespaces; the second one's statistics cannot be used, so the calculation fails after
  // the first.
  Answers partial = with(healthyAnswers(), "namespaces", {"alpha;beta"});
  partial["namespace/alpha"] = healthyAnswers()["namespace/test"];
  partial["namespace/beta"] = {"effective_replication_factor=x;master_objects=1"};
  struct Case {
    const char* what;
    std::vector<Answers> nodes;
    std::int64_t nodeCount;
    std::string level;
    std::int64_t masterObjects, uniqueDataBytes;
    std::map<std::string, common::NamespaceEntry> namespaces;
    std::string error;  // the text of one of the errors, "" for none
    std::int64_t recent;
  } cases[] = {
      {"a cluster gone away: the client knows no node",
       {},
       0,
       "error",
       -1,
       -1,
       {},
       std::string(kNoNodeKnown),
       1},
      {"a listed node that does not answer",
       {healthyAnswers(), silent},
       2,
       "error",
       -1,
       -1,
       {},
       "failed to retrieve namespace stats from node n2:3000 : ",
       1},
      {"a calculation that fails after one namespace",
       {partial},
       1,
       "error",
       -1,
       -1,
       {},
       "beta",
       1},
      {"a healthy cluster without namespaces",
       {with(healthyAnswers(), "namespaces", {""})},
       1,
       "info",
       0,
       0,
       {},
       "",
       0},
  };
  for (const auto& c : cases) {
    common::State().recentMissedSamples.store(0);
    auto r = run(clientOf(c.nodes), dir_.Path(std::string("s-") + c.what));
    ASSERT_EQ(r.entries.size(), 1u) << c.what;
    const Entry& e = r.entries[0];
    EXPECT_EQ(e.Level, c.level) << c.what;
    EXPECT_EQ(e.NodeCount, c.nodeCount) << c.what;
    EXPECT_EQ(e.MasterObjects, c.masterObjects) << c.what;
    EXPECT_EQ(e.UniqueDataBytes, c.uniqueDataBytes) << c.what;
    EXPECT_EQ(e.Namespaces.value_or(std::map<std::string, common::NamespaceEntry>{{"x", {}}}),
              c.namespaces)
        << c.what;
    ASSERT_TRUE(e.Errors) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(*e.Errors, std::vector<std::string>{}) << c.what;
    } else {
      bool found = false;
      for (const auto& text : *e.Errors) found = found || text.find(c.error) != std::string::npos;
      EXPECT_TRUE(found) << c.what << ": " << ::testing::PrintToString(*e.Errors);
    }
    EXPECT_EQ(r.recent, c.recent) << c.what;
    EXPECT_EQ(r.totalAdded, c.recent) << c.what;
  }
}

TEST_F(Cycle, StableOnlyIfBothChecksAreStableWithTheSameKey) {
  struct Case {
    const char* what;
    std::vector<std::string> node1, node2;  // "cluster-stable:" answers, first and second check
    bool stable;
    std::size_t errors;
  } cases[] = {
      {"same key twice", {"K1"}, {"K1"}, true, 0},
      {"key changed between the checks", {"K1", "K2"}, {"K1", "K2"}, false, 0},
      {"nodes disagree in the second check", {"K1", "K1"}, {"K1", "K9"}, false, 1},
      {"a node reports an error in the first check", {"ERROR::unstable", "K1"}, {"K1"}, false, 1},
  };
  for (const auto& c : cases) {
    auto r = run(clientOf({with(healthyAnswers(), "cluster-stable:", c.node1),
                           with(healthyAnswers(), "cluster-stable:", c.node2)}),
                 dir_.Path(std::string("s-") + c.what));
    ASSERT_EQ(r.entries.size(), 1u) << c.what;
    EXPECT_EQ(r.entries[0].ClusterStable, c.stable) << c.what;
    EXPECT_EQ(r.entries[0].Errors->size(), c.errors) << c.what;
  }
}

TEST_F(Cycle, FaultsBecomeTheEntrysOneErrorAndTheNextCycleRunsNormally) {
  // A fault on the cycle's own thread (the name query) and in each kind of worker thread: a
  // node's task of a stability check, a namespace's task, a node's task of the build gather.
  struct Case {
    const char* command;
    bool stable;  // the stability flag as it stood at the fault
  } cases[] = {
      {"get-config", true},
      {"cluster-stable:", false},
      {"namespace/test", false},
      {"build", false},
  };
  for (const auto& c : cases) {
    const std::string store = dir_.Path(std::string("s-") + c.command);
    const std::string fault = std::string("injected fault in ") + c.command;
    const Answers faulty = with(healthyAnswers(), c.command, {"!throw:" + fault});
    auto r = run(clientOf({faulty, faulty}), store);
    ASSERT_EQ(r.entries.size(), 1u) << c.command;
    const Entry& e = r.entries[0];
    EXPECT_EQ(e.Level, "error") << c.command;
    EXPECT_EQ(e.Errors, std::vector<std::string>{fault}) << c.command;
    EXPECT_EQ(e.ClusterName, "N/A") << c.command;
    EXPECT_EQ(e.ClusterGeneration, -1) << c.command;
    EXPECT_EQ(e.NodeCount, -1) << c.command;
    EXPECT_EQ(e.MasterObjects, -1) << c.command;
    EXPECT_EQ(e.UniqueDataBytes, -1) << c.command;
    EXPECT_EQ(e.Namespaces, (std::map<std::string, common::NamespaceEntry>{})) << c.command;
    EXPECT_EQ(e.ClusterStable, c.stable) << c.command;
    EXPECT_EQ(r.recent, 1) << c.command;
    EXPECT_EQ(r.totalAdded, 1) << c.command;

    auto next = run(clientOf({healthyAnswers()}), store);
    ASSERT_EQ(next.entries.size(), 2u) << c.command;
    EXPECT_EQ(next.entries[1].Level, "info") << c.command;
    EXPECT_EQ(next.recent, 0) << c.command;
  }
}

// Starts threads until `allowed` have been started, then fails as a system out of threads does.
client::ThreadStarter failingAfter(int allowed, std::shared_ptr<std::atomic<int>> started) {
  return [allowed, started](std::function<void()> task) {
    if (started->fetch_add(1) >= allowed) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    return std::jthread(std::move(task));
  };
}

TEST_F(Cycle, ThreadThatCannotBeStartedBecomesTheFaultEntry) {
  // How many threads a healthy cycle over two nodes starts.
  auto counted = std::make_shared<std::atomic<int>>(0);
  auto all = run(clientOf({healthyAnswers(), healthyAnswers()}, failingAfter(1 << 20, counted)),
                 dir_.Path("counting"));
  ASSERT_EQ(all.entries.size(), 1u);
  ASSERT_EQ(all.entries[0].Level, "info");
  const int threads = counted->load();
  ASSERT_GT(threads, 8);
  const std::string text =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread")
          .what();
  // Every thread of the cycle in turn is the one that cannot be started.
  for (int allowed = 0; allowed < threads; ++allowed) {
    auto r = run(clientOf({healthyAnswers(), healthyAnswers()},
                          failingAfter(allowed, std::make_shared<std::atomic<int>>(0))),
                 dir_.Path("s" + std::to_string(allowed)));
    ASSERT_EQ(r.entries.size(), 1u) << allowed;
    EXPECT_EQ(r.entries[0].Errors, std::vector<std::string>{text}) << allowed;
    EXPECT_EQ(r.totalAdded, 1) << allowed;
  }
}

TEST_F(Cycle, LargeFailingClusterStillGivesAReadableEntry) {
  // Every node fails every request with a long text: four errors per node, far more text than
  // one store line may hold.
  constexpr int kNodes = 300;
  const std::string why = "connection refused " + std::string(4000, 'x');
  Answers failing;
  for (const char* command :
       {"cluster-stable:", "namespaces", "build", "get-config", "statistics"}) {
    failing[command] = {"!fail:" + why};
  }
  auto r = run(clientOf(std::vector<Answers>(kNodes, failing)));
  const Stored stored = readStore(dir_.Path("vek.store"));
  EXPECT_LE(stored.longestLine, handlers::file::FileHandler::kMaxLineBytes);
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry& e = r.entries[0];
  EXPECT_EQ(e.Level, "error");
  EXPECT_EQ(e.NodeCount, kNodes);
  ASSERT_TRUE(e.Errors);
  const auto& errors = *e.Errors;
  ASSERT_GE(errors.size(), 2u);
  ASSERT_LT(errors.size(), 4u * kNodes);
  // The first errors are kept in order (nodes by address text: "n100:3000" comes first); the
  // last item counts the others.
  EXPECT_TRUE(errors[0].starts_with("failed to get cluster-stable response from node n100:3000 : "))
      << errors[0].substr(0, 100);
  EXPECT_TRUE(errors[1].starts_with("failed to get cluster-stable response from node n101:3000 : "))
      << errors[1].substr(0, 100);
  EXPECT_EQ(errors.back(), std::to_string(4 * kNodes - (errors.size() - 1)) +
                               " more errors left out: the entry would be too large");
  EXPECT_EQ(r.recent, 1);
}

}  // namespace
}  // namespace vek::cmd
