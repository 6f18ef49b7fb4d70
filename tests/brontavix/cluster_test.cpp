// The cluster tend and the client against the simulated cluster: joins, leaves, renames,
// partition ownership, node choice, stabilisation, closing, crash containment and sessions.
#include "bxsim/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "brontavix/client.h"
#include "cluster_fixture.h"

namespace brontavix {
namespace {

using namespace std::chrono_literals;
using testing_util::Eventually;
using testing_util::FastPolicy;
using testing_util::LocalHost;
using testing_util::ThreadCount;

// The client and the simulation may list the same nodes in a different order, so both sides are
// sorted before they are compared. The argument is a copy, and the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class TendTest : public testing::Test {
 protected:
  // Without namespaces of its own, a test gets "test" with two replicas, which is what
  // PartitionMapFollowsOwnership counts on. The nodes are added before Start, so the client meets
  // a complete cluster.
  void start(int nodes, bxsim::ClusterOptions options = {}) {
    if (options.namespaces.empty()) options.namespaces = {{"test", 2, {}}};
    sim_ = std::make_unique<bxsim::Cluster>(options);
    ASSERT_TRUE(sim_->AddNodes(nodes));
    ASSERT_TRUE(sim_->Start());
  }
  // Only the first node is given as a seed; the others have to be found through it. A null error
  // means that the cluster had stabilised before the constructor returned, so tests can look at
  // the node list at once.
  void connect(ClientPolicy policy = FastPolicy()) {
    auto [client, err] =
        testing_util::NewClientAndError(policy, {LocalHost(sim_->Nodes().front()->Port())});
    ASSERT_TRUE(client) << err->Error();
    ASSERT_EQ(err, nullptr);
    client_ = std::move(client);
  }
  // Waits until two more passes have ended, so that one whole pass saw the latest change.
  void awaitFullPass() {
    Cluster& c = client_->Cluster();
    // If the count is 7 when a change is made, the pass that ends as number 8 may have begun
    // before the change and read the old state. Number 9 began after it, so waiting for one more
    // would not be enough.
    ASSERT_TRUE(c.WaitForTendCount(c.TendCount() + 2, 10s));
  }
  std::vector<std::string> simNames() const {
    std::vector<std::string> out;
    for (const auto& n : sim_->Nodes()) out.push_back(n->Name());
    return sorted(out);
  }

  // Members are destroyed in reverse order, so the client goes first, while the simulated nodes it
  // talks to still exist. Keep the simulation declared above the client.
  std::unique_ptr<bxsim::Cluster> sim_;
  std::unique_ptr<Client> client_;
};

TEST_F(TendTest, NodeThatLeavesIsRemovedAndNodeThatJoinsIsAdded) {
  start(3);
  connect();
  ASSERT_EQ(client_->GetNodes().size(), 3u);
  const std::string leaving = sim_->Nodes().back()->Name();
  // Holding the node keeps it alive after the cluster has dropped it, so that its inactive state
  // can still be checked.
  auto held = *client_->Cluster().GetNodeByName(leaving);
  ASSERT_TRUE(sim_->RemoveNode(leaving));
  awaitFullPass();
  EXPECT_EQ(sorted(client_->GetNodeNames()), simNames());
  EXPECT_FALSE(held->IsActive());
  EXPECT_FALSE(client_->Cluster().GetNodeByName(leaving));

  auto joined = sim_->AddNode();
  ASSERT_TRUE(joined);
  awaitFullPass();
  EXPECT_EQ(sorted(client_->GetNodeNames()), simNames());
  EXPECT_EQ(client_->GetNodes().size(), 3u);
}

TEST_F(TendTest, NodeThatLeavesIsRemovedInThePassThatSeesItGone) {
  start(3);
  connect();
  Cluster& c = client_->Cluster();
  ASSERT_EQ(client_->GetNodes().size(), 3u);
  const std::string leaving = sim_->Nodes().back()->Name();
  auto held = *c.GetNodeByName(leaving);
  // The node leaves at the start of one pass; the start of the next pass shows the node list as
  // that pass left it (the hook runs on the tend thread, between passes).
  std::mutex mu;
  std::condition_variable cv;
  bool left = false;
  std::optional<std::vector<std::string>> afterPass;
  // The first call removes the node and the second records the names, so exactly one pass lies
  // between them. If the removal fails, left stays false and the next call tries again. The lock
  // covers both variables, since the test thread reads them while the tend thread writes them.
  c.SetPassHook([&] {
    std::lock_guard lock(mu);
    if (!left) {
      left = sim_->RemoveNode(leaving);
    } else if (!afterPass) {
      afterPass = client_->GetNodeNames();
      cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return afterPass.has_value(); }));
  ASSERT_TRUE(left);
  EXPECT_EQ(sorted(*afterPass), simNames());
  EXPECT_EQ(afterPass->size(), 2u);
  EXPECT_FALSE(held->IsActive());
  // The hook takes the same mutex, so it is released first to let a call in progress finish. The
  // hook refers to local variables of this test and must be gone before they are.
  lock.unlock();
  c.SetPassHook(nullptr);
}

TEST_F(TendTest, RenamedNodeIsMarkedInactiveAndReplaced) {
  start(2);
  connect();
  const std::string old = sim_->Nodes().back()->Name();
  auto held = *client_->Cluster().GetNodeByName(old);
  ASSERT_TRUE(sim_->RenameNode(old, "BB90000000000AA"));
  awaitFullPass();
  EXPECT_FALSE(held->active.load());
  EXPECT_EQ(sorted(client_->GetNodeNames()), simNames());
  auto renamed = client_->Cluster().GetNodeByName("BB90000000000AA");
  ASSERT_TRUE(renamed);
  // The host is unchanged, so the name alone decides that this is another node: the old object is
  // retired and a new one takes over the same address.
  EXPECT_EQ((*renamed)->GetHost(), held->GetHost());
}

TEST_F(TendTest, PartitionMapFollowsOwnership) {
  start(3);
  connect();
  // The expected owners are computed from the simulation's topology, independently of the client,
  // and owners[p] is an index into topology.members. Both replicas are compared for every
  // partition, so one that was left with its former owner fails with its number.
  auto check = [&] {
    const bxsim::Topology topology = sim_->Snapshot();
    const auto map = client_->Cluster().Partitions();
    ASSERT_TRUE(map->contains("test"));
    const Partitions& parts = map->at("test");
    ASSERT_EQ(parts.Replicas.size(), 2u);
    for (int r = 0; r < 2; ++r) {
      const auto owners = bxsim::PartitionOwners(topology, topology.namespaces[0], r);
      for (int p = 0; p < kPartitionCount; ++p) {
        ASSERT_NE(parts.Replicas[r][p], nullptr) << "replica " << r << " partition " << p;
        ASSERT_EQ(parts.Replicas[r][p]->GetName(), topology.members[owners[p]].name)
            << "replica " << r << " partition " << p;
      }
    }
    EXPECT_TRUE(client_->Cluster().Healthy());
  };
  check();
  // The first node is also the seed that connect() used. The client must carry on with the nodes
  // it has discovered since.
  ASSERT_TRUE(sim_->RemoveNode(sim_->Nodes().front()->Name()));
  awaitFullPass();
  check();
  ASSERT_TRUE(sim_->AddNode());
  awaitFullPass();
  check();
}

TEST_F(TendTest, GetRandomNodeIsRoundRobin) {
  start(3);
  ClientPolicy p = FastPolicy();
  p.TendInterval = 10s;  // the node list stays as it is
  connect(p);
  const NodeList nodes = client_->GetNodes();
  ASSERT_EQ(nodes.size(), 3u);
  // The first call gives index 1, not 0, and the sequence wraps from 2 to 0. This works only while
  // no other code draws from the same rotation, and the long tend interval keeps the list itself
  // still.
  for (std::size_t expected : {1u, 2u, 0u, 1u}) {
    auto node = client_->Cluster().GetRandomNode();
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, nodes[expected]);
  }
  client_->Close();
  // After Close the node list can still be read, but its nodes are inactive, so none of them is
  // handed out here.
  auto none = client_->Cluster().GetRandomNode();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->message(), "cluster is empty");
  auto absent = client_->Cluster().GetNodeByName("x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error()->message(), "Invalid node namex");
}

TEST_F(TendTest, StabilisationTimeoutClosesTheCluster) {
  start(1);
  const auto member = sim_->Nodes().front();
  // The node validates, but every refresh hangs: the cluster never settles in time.
  member->SetHangOn({"peers-generation"});
  ClientPolicy p = FastPolicy();
  p.Timeout = 300ms;
  auto [client, err] = testing_util::NewClientAndError(p, {LocalHost(member->Port())});
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->resultCode(), ResultCode::TIMEOUT);
  EXPECT_EQ(err->message(), "command execution timed out on client: See `Policy.Timeout`");
  // The caller got no client that it could close, so the failed construction has to close its own
  // connections. The node sees this from its side, hence the wait.
  EXPECT_TRUE(
      member->WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 0; }, 5s));
}

TEST_F(TendTest, WithoutFailIfNotConnectedTheClientKeepsTrying) {
  start(2);
  const auto member = sim_->Nodes().front();
  ASSERT_TRUE(member->SetRefuse(true));
  ClientPolicy p = FastPolicy();
  p.Timeout = 300ms;
  p.FailIfNotConnected = false;
  auto [client, err] = testing_util::NewClientAndError(p, {LocalHost(member->Port())});
  ASSERT_NE(client, nullptr);
  // Both results are set here: a client that can be used later, and the error its start met. A
  // caller with FailIfNotConnected off must not take the error for the lack of a client.
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(member->SetRefuse(false));
  // The tend thread goes on trying the seed after the failed start, so two more passes with the
  // node accepting again are enough to find the whole cluster without a new client.
  EXPECT_TRUE(client->Cluster().WaitForTendCount(client->Cluster().TendCount() + 2, 10s));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(sorted(client->GetNodeNames()), simNames());
}

TEST_F(TendTest, NoReachableSeedWithFailIfNotConnectedGivesNoClient) {
  start(1);
  ASSERT_TRUE(sim_->Nodes().front()->SetRefuse(true));
  ClientPolicy p = FastPolicy();
  p.Timeout = 300ms;
  auto [client, err] =
      testing_util::NewClientAndError(p, {LocalHost(sim_->Nodes().front()->Port())});
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(err, nullptr);
  // Either code is accepted, because the test does not fix whether the time limit or the refused
  // seed is reported in the end.
  EXPECT_TRUE(err->resultCode() == ResultCode::TIMEOUT ||
              err->resultCode() == ResultCode::INVALID_NODE_ERROR)
      << err->Error();
}

TEST_F(TendTest, CloseTwiceLeavesNoThreadRunning) {
  start(3);
  // Taken after the simulation has started, so its running threads are part of the baseline and
  // what comes on top belongs to the client's time.
  const int baseline = ThreadCount();
  connect();
  EXPECT_GT(ThreadCount(), baseline);
  const NodeList nodes = client_->GetNodes();
  client_->Close();
  EXPECT_FALSE(client_->IsConnected());
  client_->Close();
  EXPECT_EQ(client_->GetNodes().size(), 3u);  // the last list, closed
  for (const auto& node : nodes) {
    EXPECT_FALSE(node->IsActive());
    EXPECT_EQ(node->connectionCount.load(), 0);
  }
  EXPECT_TRUE(client_->Cluster().Partitions()->empty());
  for (const auto& member : sim_->Nodes()) {
    EXPECT_TRUE(
        member->WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 0; }, 5s));
  }
  // A thread that has ended can linger in the process's list for a moment, so the count is polled
  // instead of read once.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == baseline; }))
      << ThreadCount() << " threads, " << baseline << " before the client";
}

TEST_F(TendTest, CrashInAPassIsContained) {
  start(2);
  connect();
  std::atomic<int> crashes{0};
  // The calls that see 0 and 1 throw, and later ones pass. Three further passes must still be
  // counted, which shows that an exception neither ends the tend thread nor stops the counter from
  // moving.
  client_->Cluster().SetPassHook([&] {
    if (crashes.fetch_add(1) < 2) throw std::runtime_error("injected");
  });
  Cluster& c = client_->Cluster();
  ASSERT_TRUE(c.WaitForTendCount(c.TendCount() + 3, 10s));
  EXPECT_GE(crashes.load(), 3);
  EXPECT_EQ(client_->GetNodes().size(), 2u);
  // The hook refers to the local counter, while the client is a member that outlives the test
  // body. Closing it here ends the tend before the counter goes out of scope.
  client_->Close();
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(TendTest, DefaultPolicyAndNodeNames) {
  start(2);
  auto [client, err] =
      testing_util::NewClientAndError(std::nullopt, {LocalHost(sim_->Nodes().front()->Port())});
  ASSERT_TRUE(client) << err->Error();
  const ClientPolicy p = client->Cluster().ClientPolicy();
  EXPECT_EQ(p.Timeout, 30s);
  EXPECT_EQ(p.TendInterval, 1s);
  EXPECT_TRUE(p.FailIfNotConnected);
  EXPECT_EQ(p.IdleTimeout, 55s);
  std::vector<std::string> names;
  for (const auto& n : client->GetNodes()) names.push_back(n->GetName());
  // Compared without sorting: the names must come in the same order as the nodes.
  EXPECT_EQ(client->GetNodeNames(), names);
  EXPECT_EQ(sorted(names), simNames());
  EXPECT_EQ(client->GetDefaultInfoPolicy().Timeout, 2s);
  EXPECT_EQ(client->GetDefaultAdminPolicy().Timeout, 2s);
  EXPECT_EQ(client->GetDefaultWritePolicy().MaxRetries, 0);
  EXPECT_EQ(client->GetDefaultScanPolicy().MaxRetries, 5);
  EXPECT_EQ(client->GetDefaultScanPolicy().TotalTimeout, 0s);
  EXPECT_TRUE(client->GetDefaultBatchPolicy().RespondAllKeys);
  EXPECT_FALSE(client->GetDefaultQueryPolicy().ShortQuery);
  EXPECT_TRUE(client->Cluster().SupportsPartitionQuery());
}

TEST(ClusterPolicyTest, RefusedPolicies) {
  struct Case {
    const char* name;
    std::function<void(ClientPolicy&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"MinAboveQueue", [](ClientPolicy& p) { p.MinConnectionsPerNode = 200; },
       "minimum number of connections specified in the ClientPolicy is bigger than total "
       "connection pool size"},
      {"ExternalWithoutTls",
       [](ClientPolicy& p) {
         p.User = "u";
         p.Password = "p";
         p.AuthMode = AuthMode::EXTERNAL;
       },
       "External Authentication requires TLS configuration to be set, because it sends clear "
       "password on the wire."},
  };
  for (const Case& c : cases) {
    ClientPolicy p = FastPolicy();
    c.change(p);
    // No simulated node runs in this test. The exact message shows that the policy is refused for
    // its own sake and not because the seed could not be reached.
    auto [client, err] = testing_util::NewClientAndError(p, {LocalHost(1)});
    EXPECT_EQ(client, nullptr) << c.name;
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->message(), c.message) << c.name;
  }
}

struct SessionCase {
  const char* name;
  // An empty value makes the node issue tokens without an expiration.
  std::optional<std::chrono::seconds> ttl;
  bool renewed;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Builds its own cluster instead of using TendTest, since security, the user and the session
// lifetime all have to be set in the options before the nodes are added.
class SessionTest : public testing::TestWithParam<SessionCase> {};

TEST_P(SessionTest, SessionsAreReusedAndRenewedBeforeExpiry) {
  bxsim::ClusterOptions o;
  o.security = true;
  o.users = {{"admin", "secret"}};
  o.sessionTtl = GetParam().ttl;
  bxsim::Cluster sim(o);
  ASSERT_TRUE(sim.AddNodes(2));
  ASSERT_TRUE(sim.Start());
  ClientPolicy p = FastPolicy();
  p.User = "admin";
  p.Password = "secret";
  // Passes happen only during construction; a token living 1 s is due within this interval.
  p.TendInterval = 5s;
  auto [client, err] = testing_util::NewClientAndError(p, {LocalHost(sim.Nodes().front()->Port())});
  ASSERT_TRUE(client) << err->Error();
  ASSERT_EQ(client->GetNodes().size(), 2u);

  for (const auto& node : client->GetNodes()) {
    const auto member = sim.GetNode(node->GetName());
    const bxsim::NodeStats before = member->Stats();
    const auto session = node->sessionInfo();
    ASSERT_NE(session, nullptr);
    // The client takes 60 seconds off the stated lifetime, so 61 leaves 1 second, which is less
    // than the tend interval of 5 and makes the token due for renewal. The counters are compared
    // with the reading taken before, because validation and tending have already logged in.
    if (GetParam().renewed) {
      // Validation logged in once; the tend renewed the token that expires within TendInterval.
      EXPECT_GE(before.loginsOk, 2u) << node->String();
      EXPECT_FALSE(session->token.empty());
      EXPECT_GT(session->expiration, Connection::Clock::now());
      // New connections present the token instead of logging in.
      auto [added, warmErr] = node->WarmUp(2);
      EXPECT_EQ(added, 2);
      EXPECT_EQ(warmErr, nullptr);
      const bxsim::NodeStats after = member->Stats();
      EXPECT_EQ(after.tokenAuthsOk, before.tokenAuthsOk + 2);
      EXPECT_EQ(after.loginsOk, before.loginsOk);
    } else {
      // A token without expiration is never renewed and never presented: every connection logs
      // in in full.
      EXPECT_EQ(session->expiration, Connection::Clock::time_point{});
      EXPECT_TRUE(node->refreshSessionToken());
      EXPECT_EQ(member->Stats().loginsOk, before.loginsOk);
      auto [added, warmErr] = node->WarmUp(1);
      EXPECT_EQ(added, 1);
      EXPECT_EQ(member->Stats().loginsOk, before.loginsOk + 1);
      EXPECT_EQ(member->Stats().tokenAuthsOk, before.tokenAuthsOk);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, SessionTest,
                         testing::Values(SessionCase{"ExpiresSoon", std::chrono::seconds(61), true},
                                         SessionCase{"NoExpiration", std::nullopt, false}),
                         [](const testing::TestParamInfo<SessionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brontavix
