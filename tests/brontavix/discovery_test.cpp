// Node discovery against the simulated cluster: seeding, validation checks, name resolution and
// load-balancer replacement.
#include <gtest/gtest.h>

#include <algorithm>

#include "brontavix/client.h"
#include "brontavix/node_validator.h"
#include "bxsim/cluster.h"
#include "bxsim/forwarder.h"
#include "cluster_fixture.h"
#include "error_of.h"

namespace brontavix {
namespace {

using testing_util::ErrorOf;

using namespace std::chrono_literals;
using testing_util::FakeResolver;
using testing_util::FastPolicy;
using testing_util::LocalHost;
using testing_util::MakeContext;

// The argument is a copy, so the caller's list keeps its order. Sorting both sides lets the tests
// compare node names without relying on the order of discovery.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> memberNames(const bxsim::Cluster& c) {
  std::vector<std::string> out;
  for (const auto& n : c.Nodes()) out.push_back(n->Name());
  return sorted(out);
}

bool askedFor(const bxsim::Node& node, std::string_view command) {
  for (const auto& request : node.RecentInfoRequests()) {
    // The match is on a whole command, not on part of one. A command counts also when it was sent
    // together with others in one request.
    if (std::find(request.begin(), request.end(), command) != request.end()) return true;
  }
  return false;
}

TEST(DiscoveryTest, FindsFiveNodesFromOneSeed) {
  bxsim::Cluster sim;
  ASSERT_TRUE(sim.AddNodes(5));
  ASSERT_TRUE(sim.Start());
  const auto seed = sim.Nodes().front();
  // Only the first node is given as a seed, so the other four can be known to the client only
  // through what the cluster reports.
  auto [client, err] = testing_util::NewClientAndError(FastPolicy(), {LocalHost(seed->Port())});
  ASSERT_TRUE(client) << err->Error();
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(sorted(client->GetNodeNames()), memberNames(sim));
  for (const auto& node : client->GetNodes()) {
    EXPECT_TRUE(node->IsActive()) << node->String();
    EXPECT_EQ(node->GetHost().Name, "127.0.0.1");
    // The simulated node is looked up by the name the client learned, which checks that each name
    // belongs to the right port and not just that both sets match.
    EXPECT_EQ(node->GetHost().Port, sim.GetNode(node->GetName())->Port());
  }
  EXPECT_TRUE(client->Cluster().Healthy());
  // A loopback seed is never checked for a load balancer, and no cluster name is asked for.
  EXPECT_FALSE(askedFor(*seed, "service-clear-std"));
  EXPECT_FALSE(askedFor(*seed, "cluster-name"));
}

TEST(DiscoveryTest, SeedNameWithTwoAddressesOfOneNodeGivesOneNode) {
  bxsim::ClusterOptions o;
  // The resolver below also returns "::1", so the node has to be reachable over IPv6 on the same
  // port.
  o.ipv6 = true;
  bxsim::Cluster sim(o);
  ASSERT_TRUE(sim.AddNodes(1));
  ASSERT_TRUE(sim.Start());
  const auto member = sim.Nodes().front();
  auto resolver = std::make_shared<FakeResolver>(
      std::map<std::string, std::vector<std::string>>{{"db.test", {"127.0.0.1", "::1"}}}, false);

  // One seed validated as a name: both addresses are tried and lead to one node.
  auto ctx = MakeContext(FastPolicy(), resolver);
  nodeValidator nv(false);
  nodesToAdd found;
  ASSERT_TRUE(nv.seedNodes(ctx, Host{"db.test", "", member->Port()}, found));
  // Both addresses lead to the same node, so the second must be added to the first entry as an
  // alias and not create another one.
  ASSERT_EQ(found.size(), 1u);
  const auto& node = found.begin()->second;
  EXPECT_EQ(node->GetName(), member->Name());
  EXPECT_EQ(node->GetAliases(), (std::vector<Host>{Host{"127.0.0.1", "", member->Port()},
                                                   Host{"::1", "", member->Port()}}));

  // The cluster resolves the seed into both addresses and still keeps one node.
  auto [client, err] = testing_util::NewClientAndError(
      FastPolicy(), {Host{"db.test", "", member->Port()}}, resolver);
  ASSERT_TRUE(client) << err->Error();
  EXPECT_EQ(client->GetNodeNames(), std::vector<std::string>{member->Name()});
}

TEST(DiscoveryTest, LoadBalancerSeedIsReplacedByTheNodesOwnAddress) {
  bxsim::Cluster sim;
  ASSERT_TRUE(sim.AddNodes(1));
  ASSERT_TRUE(sim.Start());
  const auto member = sim.Nodes().front();
  // The forwarder has a port of its own in front of the node. That makes the two addresses
  // distinguishable although both are on 127.0.0.1.
  bxsim::Forwarder lb("127.0.0.1", member->Port());
  ASSERT_TRUE(lb.Start());
  // On a real network neither address would be a loopback address.
  auto resolver = std::make_shared<FakeResolver>(
      std::map<std::string, std::vector<std::string>>{{"lb.test", {"127.0.0.1"}}}, true);

  auto [client, err] =
      testing_util::NewClientAndError(FastPolicy(), {Host{"lb.test", "", lb.Port()}}, resolver);
  ASSERT_TRUE(client) << err->Error();
  ASSERT_EQ(client->GetNodes().size(), 1u);
  const auto node = client->GetNodes().front();
  // This is the replacement itself: had the client kept the seed's address, the port here would be
  // lb.Port().
  EXPECT_EQ(node->GetHost(), LocalHost(member->Port()));
  EXPECT_EQ(node->GetAliases(), std::vector<Host>{LocalHost(member->Port())});
  // At least one connection came through the forwarder, so the client did start from the seed and
  // then moved to the node's own address.
  EXPECT_GE(lb.Accepted(), 1u);
  EXPECT_TRUE(askedFor(*member, "service-clear-std"));
  auto answer = node->RequestInfo(NewInfoPolicy(), {"node"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("node"), member->Name());
}

struct RefusalCase {
  const char* name;
  // Runs once the cluster is up and before the client makes contact. It may change the cluster,
  // the node or the client's policy, whichever the refused check looks at.
  std::function<void(bxsim::Cluster&, bxsim::Node&, ClientPolicy&)> setUp;
  ResultCode code;
  std::string message;  // with %n for the node name and %a for the alias text
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesTheNode) {
  bxsim::ClusterOptions o;
  // The ClusterNameMismatch row relies on this name: its policy asks for `a` and the message must
  // report `b`.
  o.name = "b";
  o.users = {{"admin", "secret"}};
  bxsim::Cluster sim(o);
  ASSERT_TRUE(sim.AddNodes(1));
  ASSERT_TRUE(sim.Start());
  auto member = sim.Nodes().front();
  ClientPolicy policy = FastPolicy();
  GetParam().setUp(sim, *member, policy);

  auto ctx = MakeContext(policy);
  nodeValidator nv(false);
  const Host alias = LocalHost(member->Port());
  ASSERT_TRUE(nv.setAliases(*ctx, alias));
  // The validator is called directly so that the error of this one alias can be compared exactly.
  // Starting a whole client, as further down, only shows that it fails.
  Error e = ErrorOf(nv.validateAlias(*ctx, alias));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resultCode(), GetParam().code) << e->Error();
  std::string expected = GetParam().message;
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"%n", member->Name()}, {"%a", alias.String()}}) {
    // Each key is 2 characters long, and the search starts again from the front until none is
    // left. A value that contained its own key would keep this loop going for ever.
    for (std::size_t at; (at = expected.find(key)) != std::string::npos;) {
      expected.replace(at, 2, value);
    }
  }
  EXPECT_EQ(e->message(), expected);

  // The cluster refuses to start on it.
  ClientPolicy quick = policy;
  quick.Timeout = 500ms;
  auto [client, err] = testing_util::NewClientAndError(quick, {alias});
  EXPECT_EQ(client, nullptr);
  EXPECT_NE(err, nullptr);
}

// Each row changes a single thing on an otherwise acceptable node, so the error can be traced to
// one check. The last argument names the tests after the rows, and GoogleTest requires such names
// to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    testing::Values(
        RefusalCase{"NotInitialised",
                    [](bxsim::Cluster&, bxsim::Node& n, ClientPolicy&) {
                      // This value is a valid number and still refused, as the sign of a node that
                      // is not ready. The next row uses one that is no number at all and gets
                      // PARSE_ERROR instead.
                      n.SetInfo("partition-generation", "-1");
                    },
                    ResultCode::INVALID_NODE_ERROR, "Node %n (%a) is not yet fully initialized"},
        RefusalCase{"PartitionGenerationNotANumber",
                    [](bxsim::Cluster&, bxsim::Node& n, ClientPolicy&) {
                      n.SetInfo("partition-generation", "x");
                    },
                    ResultCode::PARSE_ERROR,
                    "Invalid partition-generation for Node %n (%a), value: x"},
        RefusalCase{"NoPartitionScans",
                    [](bxsim::Cluster&, bxsim::Node& n, ClientPolicy&) {
                      // Only the list of features changes here, so the refusal rests on a missing
                      // feature and not on a version number, although the message speaks of a
                      // version.
                      n.SetInfo("features", "query-show;batch-any");
                    },
                    ResultCode::INVALID_NODE_ERROR,
                    "Node %n (%a) is version < 4.9. This client supports server versions >= 4.9"},
        RefusalCase{"ClusterNameMismatch",
                    [](bxsim::Cluster&, bxsim::Node&, ClientPolicy& p) { p.ClusterName = "a"; },
                    ResultCode::CLUSTER_NAME_MISMATCH_ERROR,
                    "Node %n (%a) expected cluster name `a` but received `b`"},
        RefusalCase{"NotAuthenticated",
                    [](bxsim::Cluster&, bxsim::Node& n, ClientPolicy&) { n.SetSecurity(true); },
                    ResultCode::NOT_AUTHENTICATED, "Not authenticated"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(DiscoveryTest, MatchingClusterNameIsAccepted) {
  bxsim::ClusterOptions o;
  o.name = "prod";
  bxsim::Cluster sim(o);
  ASSERT_TRUE(sim.AddNodes(2));
  ASSERT_TRUE(sim.Start());
  ClientPolicy p = FastPolicy();
  p.ClusterName = "prod";
  auto [client, err] = testing_util::NewClientAndError(p, {LocalHost(sim.Nodes().front()->Port())});
  ASSERT_TRUE(client) << err->Error();
  EXPECT_EQ(client->GetNodes().size(), 2u);
  // Setting ClusterName in the policy is what makes the client ask for the name.
  // FindsFiveNodesFromOneSeed checks the opposite for a policy without one.
  EXPECT_TRUE(askedFor(*sim.Nodes().front(), "cluster-name"));
}

}  // namespace
}  // namespace brontavix
