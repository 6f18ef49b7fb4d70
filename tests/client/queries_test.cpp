// Info queries of one node and their fan-out, over fakes and over the simulated cluster.
#include <gtest/gtest.h>

#include <mutex>

#include "bxsim/cluster.h"
#include "client/client_internal.h"
#include "client/util.h"
#include "testutil/fake_cluster.h"

namespace vek::client {
namespace {

// A pair counts only with exactly one "=". In "x=1=2;y=3" the first part has two and is dropped,
// while "y=3" stays; "b" has none and is dropped as well. An empty key or value is kept, and of
// two equal keys the later one wins.
TEST(InfoToMap, Table) {
  struct Case {
    std::string text;
    StringMap want;
  } cases[] = {
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;;b", {{"a", "1"}}},
      {"x=1=2;y=3", {{"y", "3"}}},
      {"a=1;a=2", {{"a", "2"}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(infoToMap(c.text, ";"), c.want) << c.text;
}

// Separators at both ends are trimmed before the split, and those inside are not: ";test;bar;"
// gives two items, but "test;;bar" gives three with an empty one in the middle. Text made only of
// separators gives an empty list, not a list of empty strings.
TEST(InfoToList, Table) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List want;
  } cases[] = {
      {"test;bar", {"test", "bar"}},
      {";test;bar;", {"test", "bar"}},
      {"test;;bar", {"test", "", "bar"}},
      {"", {}},
      {";;", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(infoToList(c.text, ";"), c.want) << c.text;
}

// A node answering from a table; an answer "!fail:<text>" fails the whole request.
using TableNode = testutil::ScriptedNode;

// Shorthand for the fan-out tests; an empty list is allowed and stands for a cluster without
// nodes.
Client clientOf(std::vector<std::shared_ptr<bxNode>> nodes) {
  return testutil::ClientOver(std::move(nodes));
}

TEST(NodeQueries, AnswersAndTheirParsing) {
  // The keys are the exact commands sent to the node, including the colon that ends
  // "cluster-stable:". A key that differs in one character would not be found.
  auto table = std::make_shared<TableNode>(
      "n1", std::map<std::string, std::string>{{"statistics", "a=1;b=x=y"},
                                               {"namespaces", "test;bar;"},
                                               {"namespace/test", "objects=10;k=v=w"},
                                               {"namespace/bar", "objects=3"},
                                               {"get-config", "cluster-name=c1"},
                                               {"cluster-stable:", "ABC123"},
                                               {"build", "6.3.0.5"}});
  Node node(table, std::make_shared<brontavix::InfoPolicy>());
  // "b=x=y" has two equal signs, so infoToMap drops it and only "a" is left.
  EXPECT_EQ(*node.Statistics(), (StringMap{{"a", "1"}}));
  EXPECT_EQ(*node.namespaceNames(), (std::vector<std::string>{"test", "bar"}));
  EXPECT_EQ(*node.Config(), (StringMap{{"cluster-name", "c1"}}));
  EXPECT_EQ(*node.ClusterStable(), "ABC123");
  EXPECT_EQ(*node.Build(), "6.3.0.5");
  // Two stages: the "namespaces" answer gives the names, then "namespace/test" and "namespace/bar"
  // are asked for. The pair holds the figures and an optional error, so both need checking.
  auto [stats, err] = node.AllNamespaceStats();
  EXPECT_FALSE(err);
  // "k=v=w" is missing from the figures of "test" for the same reason as above.
  EXPECT_EQ(stats,
            (namespaceStatistics{{"test", {{"objects", "10"}}}, {"bar", {{"objects", "3"}}}}));
  // A command the answer does not mention gives the empty text, not an error.
  auto missing = node.infoRequest("unknown-command");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

TEST(NodeQueries, EmptyNamespaceListAndFailures) {
  Node empty(
      std::make_shared<TableNode>("n", std::map<std::string, std::string>{{"namespaces", ""}}),
      std::make_shared<brontavix::InfoPolicy>());
  // An empty "namespaces" answer is a success with no figures, because infoToList turns the empty
  // text into an empty list.
  auto [none, noErr] = empty.AllNamespaceStats();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noErr);

  Node failing(std::make_shared<TableNode>(
                   "n", std::map<std::string, std::string>{{"namespaces", "a;b"},
                                                           {"namespace/a", "objects=1"},
                                                           {"namespace/b", "!fail:too slow"}}),
               std::make_shared<brontavix::InfoPolicy>());
  // The call can return figures and an error together. The test requires only that the failed
  // namespace "b" is absent; it makes no demand about "a", which did answer.
  auto [partial, err] = failing.AllNamespaceStats();
  ASSERT_TRUE(err);
  // rfind with position 0 is a starts-with test. It fixes the wording in front of the cause and
  // leaves the cause itself open.
  EXPECT_EQ(err->rfind("failed to make request 'namespace/b' : ", 0), 0u) << *err;
  EXPECT_EQ(partial.count("b"), 0u);

  // Asking for one namespace reports the failure through its own result instead of a pair.
  auto stats = failing.namespaceStats("b");
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().find("too slow"), std::string::npos);
}

// The three nodes cover the outcomes: one answers everything, one fails for a single namespace,
// and one fails throughout. For each query a host belongs either to the results or to the errors.
TEST(FanOut, EveryNodeInExactlyOneMap) {
  auto good = std::make_shared<TableNode>(
      "10.0.0.1",
      std::map<std::string, std::string>{
          {"build", "7.0.0.1"}, {"namespaces", "test"}, {"namespace/test", "objects=1"}});
  auto partlyBad = std::make_shared<TableNode>(
      "10.0.0.2", std::map<std::string, std::string>{{"build", "7.0.0.1"},
                                                     {"namespaces", "test;bar"},
                                                     {"namespace/test", "objects=2"},
                                                     {"namespace/bar", "!fail:too slow"}});
  auto down = std::make_shared<TableNode>(
      "10.0.0.3", std::map<std::string, std::string>{{"build", "!fail:too slow"},
                                                     {"namespaces", "!fail:too slow"}});
  Client client = clientOf({good, partlyBad, down});

  auto [builds, buildErrors] = client.Build();
  // Hosts are keyed by address and port. The second node is a success here, since its bad
  // namespace plays no part in the build query.
  EXPECT_EQ(builds, (std::map<std::string, std::string>{{"10.0.0.1:3000", "7.0.0.1"},
                                                        {"10.0.0.2:3000", "7.0.0.1"}}));
  ASSERT_EQ(buildErrors.size(), 1u);
  EXPECT_EQ(buildErrors.begin()->first, "10.0.0.3:3000");

  auto [stats, statErrors] = client.namespaceStats();
  // The second node did answer for "test", but its failure on "bar" moves the whole host to the
  // errors. Its partial figures must not pass for complete ones.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.at("10.0.0.1:3000").at("test").at("objects"), "1");
  EXPECT_EQ(statErrors.size(), 2u);
  EXPECT_EQ(statErrors.count("10.0.0.2:3000"), 1u);
  EXPECT_EQ(statErrors.count("10.0.0.3:3000"), 1u);

  // With no nodes there is nobody to ask, which gives two empty maps and no error.
  auto [nothing, noErrors] = detail::clusterStable(clientOf({}));
  EXPECT_TRUE(nothing.empty());
  EXPECT_TRUE(noErrors.empty());
}

// The builds are needed along with the namespace figures because the overhead per record depends
// on the server build: 39 bytes from 6.0.0 on, 35 before it.
TEST(UniqueData, GathersThenCalculates) {
  auto a = std::make_shared<TableNode>(
      "10.0.0.1",
      std::map<std::string, std::string>{
          {"build", "6.1.0.2"},
          {"namespaces", "ssd"},
          {"namespace/ssd",
           "effective_replication_factor=2;master_objects=1000;device_used_bytes=200000"}});
  auto b = std::make_shared<TableNode>(
      "10.0.0.2", std::map<std::string, std::string>{
                      {"build", "5.7.0.17"},
                      {"namespaces", "ssd"},
                      {"namespace/ssd",
                       "effective_replication_factor=2;master_objects=1200;"
                       "device_compression_ratio=0.5;device_used_bytes=120000"}});
  auto [result, errors] = clientOf({a, b}).UniqueData();
  EXPECT_TRUE(errors.empty());
  // Used bytes are divided by the compression ratio and the replication factor, then the overhead
  // is taken off. First node: 200000 / 2 - 1000 * 39 = 61000. Second node: 120000 / 0.5 / 2 - 1200
  // * 35 = 78000. Together that is 139000 bytes, and 1000 + 1200 = 2200 objects.
  EXPECT_EQ(result.Total, (UniqueData{2200, 139000}));
  ASSERT_TRUE(result.Namespaces);
  // With a single namespace its figures equal the total.
  EXPECT_EQ(result.Namespaces->at("ssd"), (UniqueData{2200, 139000}));

  // One unreachable node: no figures, one error per gather.
  auto down = std::make_shared<TableNode>(
      "10.0.0.3", std::map<std::string, std::string>{{"build", "!fail:too slow"},
                                                     {"namespaces", "!fail:too slow"}});
  // The nodes that answered do not produce a partial total, which would look like a real but
  // smaller amount of data.
  auto [none, failures] = clientOf({a, b, down}).UniqueData();
  EXPECT_EQ(none.Total, UniqueData{});
  // Namespaces is unset after a failure but set and empty for a cluster without nodes, so a caller
  // can tell the two apart.
  EXPECT_FALSE(none.Namespaces);
  // The builds and the namespace figures are gathered separately, so the same node fails twice,
  // and both errors start with the same text.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_EQ(f.rfind("failed to retrieve namespace stats from node 10.0.0.3:3000 : ", 0), 0u) << f;
  }

  // No nodes: zero figures, an empty map, no errors.
  auto [empty, noErrors] = clientOf({}).UniqueData();
  EXPECT_TRUE(noErrors.empty());
  EXPECT_EQ(empty.Total, UniqueData{});
  ASSERT_TRUE(empty.Namespaces);
  EXPECT_TRUE(empty.Namespaces->empty());
}

TEST(FanOut, AgainstTheSimulatedCluster) {
  bxsim::ClusterOptions o;
  bxsim::NamespaceConfig test;
  test.name = "test";
  bxsim::NamespaceConfig bar;
  bar.name = "bar";
  o.namespaces = {test, bar};
  bxsim::Cluster cluster(o);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(3));
  BrontavixConfig config;
  // One seed is enough; the size check below shows that the other two nodes were discovered.
  config.Seeds = {
      std::make_shared<HostTLSPort>(HostTLSPort{"127.0.0.1", "", cluster.Nodes().front()->Port()})};
  auto client = NewClient(config);
  ASSERT_TRUE(client) << client.error()->Error();

  auto [stats, errors] = (*client)->namespaceStats();
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(stats.size(), 3u);
  for (const auto& [host, namespaces] : stats) {
    // All simulated nodes share the loopback address and differ only in their ports, hence the
    // prefix check.
    EXPECT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;
    EXPECT_EQ(namespaces.size(), 2u) << host;
  }

  // A node that stops answering lands in the errors, keyed by its address; the others answer.
  auto stopped = cluster.Nodes().back();
  // The expected key is put together before the node goes down, in the address and port form that
  // the result maps use.
  std::string stoppedAddress = "127.0.0.1:" + std::to_string(stopped->Port());
  stopped->Stop();
  auto [builds, buildErrors] = (*client)->Build();
  EXPECT_EQ(builds.size(), 2u);
  // The stopped node must still be on the client's list to be asked and to fail. Had the client
  // dropped it already, there would be no entry for it at all.
  ASSERT_EQ(buildErrors.count(stoppedAddress), 1u);
  EXPECT_EQ(buildErrors.at(stoppedAddress).rfind("failed to make request 'build' : ", 0), 0u);
  (*client)->Close();
}

}  // namespace
}  // namespace vek::client

namespace vek::client {
namespace {

Client stateClient(std::vector<std::map<std::string, std::string>> answers) {
  auto fake = std::make_shared<testutil::FakeClient>();
  int i = 1;
  for (auto& a : answers) {
    fake->cluster->nodes.push_back(
        std::make_shared<TableNode>("10.0.0." + std::to_string(i++), std::move(a)));
  }
  return Client(fake, std::make_shared<brontavix::InfoPolicy>());
}

// Only nodes that answered have a say. Differing keys or an "ERROR::" answer make the cluster
// unstable and clear the key, whereas an unreachable node just adds an error: with two of three
// nodes down, the one remaining "K" still counts as stable. No nodes at all is stable with an
// empty key.
TEST(IsClusterStable, Table) {
  using A = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::vector<A> nodes;
    bool stable;
    std::string key;
    std::vector<std::string> errorStarts;
  } cases[] = {
      {"same key",
       {{{"cluster-stable:", "K"}}, {{"cluster-stable:", "K"}}, {{"cluster-stable:", "K"}}},
       true,
       "K",
       {}},
      {"different keys",
       {{{"cluster-stable:", "K1"}}, {{"cluster-stable:", "K2"}}},
       false,
       "",
       {"one or more nodes keys do not match"}},
      {"error answer",
       {{{"cluster-stable:", "K"}}, {{"cluster-stable:", "ERROR::unstable"}}},
       false,
       "",
       {"one or more nodes returned an error resp : ERROR::unstable"}},
      {"one unreachable",
       {{{"cluster-stable:", "K"}},
        {{"cluster-stable:", "K"}},
        {{"cluster-stable:", "!fail:too slow"}}},
       true,
       "K",
       {"failed to get cluster-stable response from node 10.0.0.3:3000 : "}},
      {"two unreachable",
       {{{"cluster-stable:", "!fail:too slow"}},
        {{"cluster-stable:", "!fail:too slow"}},
        {{"cluster-stable:", "K"}}},
       true,
       "K",
       {"failed to get cluster-stable response from node 10.0.0.1:3000 : ",
        "failed to get cluster-stable response from node 10.0.0.2:3000 : "}},
      {"no nodes", {}, true, "", {}},
  };
  for (const auto& c : cases) {
    auto [stable, key, errors] = stateClient(c.nodes).IsClusterStable();
    EXPECT_EQ(stable, c.stable) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
    // It must be an ASSERT, because the loop below uses the same index for both lists.
    ASSERT_EQ(errors.size(), c.errorStarts.size()) << c.name;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind(c.errorStarts[i], 0), 0u) << c.name << ": " << errors[i];
    }
  }
}

// The order of the calls matters. Four nodes and four ClusterName calls complete one round, so the
// ClusterGeneration calls begin at the first node again. An extra call in between would shift each
// later expectation by one node.
TEST(ClusterNameAndGeneration, AnswersAndFailures) {
  using A = std::map<std::string, std::string>;
  auto client = stateClient(
      {A{{"get-config", "cluster-name=west;x=1"}, {"statistics", "cluster_generation=11"}},
       A{{"get-config", "cluster-name="}, {"statistics", "cluster_generation=12abc"}},
       A{{"get-config", "x=1"}, {"statistics", "x=1"}},
       A{{"get-config", "!fail:too slow"}, {"statistics", "!fail:too slow"}}});
  // Round robin: each call asks the next node.
  EXPECT_EQ(*client.ClusterName(), "west");
  // A "cluster-name" that is present but empty is a valid answer; only a missing one, as on the
  // third node, is an error.
  EXPECT_EQ(*client.ClusterName(), "");
  EXPECT_EQ(client.ClusterName().error(), "can't find 'cluster-name' in node config");
  // The host appears without its port in this message, unlike the keys of the fan-out maps.
  EXPECT_EQ(client.ClusterName().error().rfind(
                "can't get config for host 10.0.0.4 : failed to make request 'get-config' : ", 0),
            0u);

  EXPECT_EQ(*client.ClusterGeneration(), 11);
  // The whole text has to be a number: "12abc" is refused, not read as 12.
  EXPECT_EQ(client.ClusterGeneration().error(),
            "can't parse cluster_generation as int : parsing \"12abc\": invalid syntax");
  EXPECT_EQ(client.ClusterGeneration().error(), "can't get stat : cluster_generation not in stats");
  EXPECT_EQ(client.ClusterGeneration().error().rfind("failed to make request 'statistics' : ", 0),
            0u);
  // The count includes the fourth node although its requests fail.
  EXPECT_EQ(client.NodeCount(), 4);

  // Without nodes both queries stop at picking one, before any request is made.
  auto empty = stateClient({});
  EXPECT_EQ(empty.ClusterName().error().rfind("can't get random node from client : ", 0), 0u);
  EXPECT_EQ(empty.ClusterGeneration().error().rfind("can't get random node from client : ", 0), 0u);
  EXPECT_EQ(empty.NodeCount(), 0);
}

}  // namespace
}  // namespace vek::client
