// Info requests against a running node over TCP on loopback.
#include <gtest/gtest.h>

#include "bxsim/node.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using bxsim_test::ParseInfo;
using bxsim_test::WireClient;

// Asks a running node for named values over one open connection and compares the answer texts
// exactly. The fixture fills the node's table with plain values, namespaces and one computed
// prefix before the start, then connects the client the tests share with it. Changes made on the
// node must show in the next answer on that same connection. Two separate tests cover IPv6 next to
// IPv4 and the cycle of start, stop and restart, with nodes of their own.
class NodeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.SetSecurity(false);
    node_.SetInfo("build", "7.0.0.1");
    node_.SetInfo("features", "pscans;query-show");
    // Set but empty, to tell a known name without a value from an unknown name.
    node_.SetInfo("cluster-name", "");
    node_.SetNamespace("test", {{"master_objects", "10"}, {"replication-factor", "2"}});
    node_.SetNamespace("bar", {{"master_objects", "3"}});
    // The function receives what follows "sets/" in the requested name. Returning nothing has the
    // name left out of the answer.
    node_.SetInfoPrefix("sets/", [](std::string_view ns) -> std::optional<std::string> {
      if (ns == "test") return "set=a:objects=1";
      return std::nullopt;
    });
    ASSERT_TRUE(node_.Start());
    ASSERT_EQ(client_.Connect("127.0.0.1", node_.Port()), 0);
  }

  bxsim::Node node_{bxsim::NodeOptions{.name = "BB9000000000001"}};
  WireClient client_;
};

// An answer has one line per known name, as name, tab and value. Namespaces come out sorted,
// "bar;test", although "test" was added first.
TEST_F(NodeInfoTest, AnswersNamesInRequestOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string body;
  };
  const Case cases[] = {
      {{"build"}, "build\t7.0.0.1\n"},
      {{"node", "build"}, "node\tBB9000000000001\nbuild\t7.0.0.1\n"},
      {{"namespaces"}, "namespaces\tbar;test\n"},
      {{"namespace/test"}, "namespace/test\tmaster_objects=10;replication-factor=2\n"},
      {{"sets/test"}, "sets/test\tset=a:objects=1\n"},
      // Unknown names (and a prefix without answer) are left out; a bare value stays a line.
      {{"nosuch", "namespace/none", "sets/none", "cluster-name"}, "cluster-name\t\n"},
      // Blanks around a name do not matter.
      {{" build "}, "build\t7.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    auto body = client_.Info(c.names);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
  }
  // Counts requests and not names: seven requests, although they ask for eleven names.
  EXPECT_EQ(node_.Stats().infoRequests, std::size(cases));
  // The last request was " build ", so the record holds the name with its blanks already removed.
  EXPECT_EQ(node_.RecentInfoRequests().back(), std::vector<std::string>{"build"});
}

// A request without names returns the stored values together with the node's own name and its list
// of namespaces.
TEST_F(NodeInfoTest, EmptyRequestListsTheTable) {
  auto body = client_.Info({});
  ASSERT_TRUE(body);
  const auto info = ParseInfo(*body);
  EXPECT_EQ(info.at("build"), "7.0.0.1");
  EXPECT_EQ(info.at("node"), "BB9000000000001");
  EXPECT_EQ(info.at("namespaces"), "bar;test");
}

TEST_F(NodeInfoTest, ChangesApplyToTheNextRequestOnAnOpenConnection) {
  ASSERT_EQ(*client_.Info({"build"}), "build\t7.0.0.1\n");
  node_.SetInfo("build", "8.1.0.0");
  node_.RemoveNamespace("bar");
  // The removed namespace is gone from the list while the connection opened in SetUp() stays in
  // use.
  EXPECT_EQ(*client_.Info({"build", "namespaces"}), "build\t8.1.0.0\nnamespaces\ttest\n");
}

TEST_F(NodeInfoTest, PipelinedRequestsAreAnsweredInOrder) {
  // Both requests leave in a single send, so the node may find the second one in the same read as
  // the first and must not drop it.
  ASSERT_TRUE(client_.Send(bxsim_test::InfoRequest({"build"}) + bxsim_test::InfoRequest({"node"})));
  auto first = client_.ReadMessage();
  auto second = client_.ReadMessage();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "build\t7.0.0.1\n");
  EXPECT_EQ(second->body, "node\tBB9000000000001\n");
}

TEST_F(NodeInfoTest, LargeAnswersAreSentWhole) {
  // Exactly 1 MiB of body: "big\t" + value + "\n".
  const std::size_t valueSize = (std::size_t{1} << 20) - 5;
  node_.SetInfo("big", std::string(valueSize, 'v'));
  ASSERT_TRUE(client_.Send(bxsim_test::InfoRequest({"big"})));
  auto m = client_.ReadMessage(5s, std::uint64_t{1} << 21);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, std::uint64_t{1} << 20);
  EXPECT_EQ(m->body.size(), std::size_t{1} << 20);
}

TEST(NodeAddressTest, ServesIpv4AndIpv6OnOnePort) {
  bxsim::NodeOptions options;
  options.ipv6 = true;
  bxsim::Node node{options};
  node.SetSecurity(false);
  node.SetInfo("build", "7.0.0.1");
  ASSERT_TRUE(node.Start());
  // Both addresses use the one port the node reports, so it has to listen on it for both families.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    WireClient c;
    ASSERT_EQ(c.Connect(host, node.Port()), 0);
    EXPECT_EQ(c.Info({"build"}).value_or("failed"), "build\t7.0.0.1\n");
  }
}

TEST(NodeLifecycleTest, RestartsOnTheSamePortAndLeavesNoConnectionBehind) {
  bxsim::Node node;
  node.SetSecurity(false);
  ASSERT_TRUE(node.Start());
  const std::uint16_t port = node.Port();
  WireClient idle;
  ASSERT_EQ(idle.Connect("127.0.0.1", port), 0);
  // Makes sure that the node has accepted the idle client; otherwise Stop() might not meet an open
  // connection at all.
  ASSERT_TRUE(node.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 1; }, 5s));
  // A second Start() returns no value, and the running node is not disturbed.
  EXPECT_FALSE(node.Start().has_value());  // already running

  node.Stop();  // must not wait for the idle client
  EXPECT_EQ(node.Stats().connectionsOpen, 0u);
  // The client sees the end of the connection although it sent nothing and did not close.
  EXPECT_TRUE(idle.ReadToEof(2s).second);
  WireClient refused;
  EXPECT_EQ(refused.Connect("127.0.0.1", port), ECONNREFUSED);

  ASSERT_TRUE(node.Start());
  // A restart has to reuse the earlier port, so clients that stored it can connect again.
  EXPECT_EQ(node.Port(), port);
  WireClient again;
  ASSERT_EQ(again.Connect("127.0.0.1", port), 0);
  EXPECT_TRUE(again.Info({"node"}));
  node.Stop();
  node.Stop();  // idempotent
}

}  // namespace
