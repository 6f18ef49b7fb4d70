// A simulated cluster seen through the wire: members know each other, partitions are spread by
// replication factor, and joins, leaves, renames and key changes show in the answers.
#include "bxsim/cluster.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "testutil/tls_material.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using bxsim_test::ParseInfo;
using bxsim_test::WireClient;

// Builds small simulated clusters in the test process, talks to their members over loopback TCP
// and compares the answers with the configuration. ask() opens a fresh connection per call and
// returns the answer as a map; stat(), split() and bitmap() take nested values apart. The fixture
// starts three members and keeps them in joining order, so the tests address them by index.
// Changes are made through the cluster or node object and then read back over the wire. Two
// further tests build their own clusters, one for TLS with shared sessions and one for shutdown.
std::map<std::string, std::string> ask(const bxsim::Node& node,
                                       const std::vector<std::string>& names) {
  WireClient c;
  // EXPECT is used because ASSERT cannot leave a function that returns a value. A failure is
  // recorded and the function runs on, so the return falls back to an empty text instead of
  // reading an empty optional.
  EXPECT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
  auto body = c.Info(names);
  EXPECT_TRUE(body);
  return ParseInfo(body.value_or(""));
}

std::string peerEntry(const bxsim::Node& n, const std::string& tlsName = "") {
  return "[" + n.Name() + "," + tlsName + ",[127.0.0.1:" + std::to_string(n.Port()) + "]]";
}

// Decodes one base64 bitmap of 512 bytes into the set bits.
std::vector<bool> bitmap(const std::string& b64) {
  // The buffer is as long as the text, which is more than the decoded bytes need: 512 bytes become
  // 171 groups of 4 characters, 684 in total, and decode to 171 * 3 = 513 bytes.
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  EXPECT_EQ(n, 513);  // 512 bytes, padded to a multiple of 3
  std::vector<bool> bits(4096);
  // The highest bit of a byte stands for the lowest partition. Partition 10, for example, is in
  // byte 1 and is shifted right by 7 - 2 = 5.
  for (int p = 0; p < 4096; ++p)
    bits[p] = (static_cast<unsigned char>(raw[p / 8]) >> (7 - p % 8)) & 1;
  return bits;
}

// Declared ahead of its definition because stat() already calls it.
std::vector<std::string> split(const std::string& s, char sep);

// Value of `key` in a "k=v;k=v" answer, or "<absent>".
std::string stat(const std::string& answer, const std::string& key) {
  for (const std::string& kv : split(answer, ';')) {
    // The "=" is part of the comparison, so a key that merely begins with the wanted name does not
    // match. Looking up "objects" in "master_objects=100;objects=0" passes over the first item and
    // returns "0".
    if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
  }
  return "<absent>";
}

// Keeps empty parts: n separators give n + 1 parts, so "a,,b" yields three and an empty string
// yields one empty part. A trailing separator adds an empty part at the end.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    // Without a further separator `end` is npos, and substr() cuts the huge count down to the rest
    // of the string.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Three running members in two racks with two namespaces. SetUp() runs anew for each test, so
// renames, removals and overrides do not carry over.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bxsim::ClusterOptions o;
    o.name = "prod";
    o.clusterKey = "ABCDEF012345";
    // Name, replication factor and statistics. "bar" has as many replicas as there are members, so
    // each member must hold each of its partitions.
    o.namespaces = {{"test", 2, {{"master_objects", "100"}}}, {"bar", 3, {}}};
    cluster_ = std::make_unique<bxsim::Cluster>(o);
    // The members join in an order that differs from the order of their names. Answers that list
    // names in sorted order can thus be told from answers that follow the joining order.
    for (const char* name : {"BB9000000000003", "BB9000000000001", "BB9000000000002"}) {
      bxsim::MemberConfig m;
      m.name = name;
      // Index 14 is the last character of the 15-character name, so the member ending in 3 goes to
      // rack 2 and the others to rack 1.
      m.rack = name[14] == '3' ? 2 : 1;
      ASSERT_TRUE(cluster_->AddNode(m));
    }
    ASSERT_TRUE(cluster_->Start());
    nodes_ = cluster_->Nodes();
  }
  std::unique_ptr<bxsim::Cluster> cluster_;
  // Taken once in SetUp(): a member that joins later is not in it, and a removed one stays
  // reachable through its pointer.
  std::vector<std::shared_ptr<bxsim::Node>> nodes_;  // 3, 1, 2 (order of joining)
};

TEST_F(ClusterTest, MembersAnswerTheClusterCommands) {
  const auto& n3 = *nodes_[0];
  const auto& n1 = *nodes_[1];
  const auto& n2 = *nodes_[2];
  // One request fetches the whole set, so the generations compared below come from the same
  // answer.
  const auto info = ask(
      n1, {"node", "build", "features", "cluster-name", "cluster-stable:", "partition-generation",
           "peers-generation", "peers-clear-std", "peers-tls-std", "service-clear-std",
           "racks:", "namespaces", "namespace/test", "statistics", "get-config", "partitions"});
  // The generation is read rather than written down as a number. What counts is that the peers,
  // partition and cluster generations agree.
  const std::string gen = info.at("peers-generation");
  EXPECT_EQ(info.at("node"), "BB9000000000001");
  EXPECT_EQ(info.at("build"), "7.0.0.1");
  EXPECT_EQ(info.at("features"), "pscans;query-show;batch-any;pquery");
  EXPECT_EQ(info.at("cluster-name"), "prod");
  EXPECT_EQ(info.at("cluster-stable:"), "ABCDEF012345");
  EXPECT_EQ(info.at("partition-generation"), gen);
  // The form is generation, own port, list of peers. The member asked leaves itself out, and the
  // others are sorted by name although member 3 joined first.
  EXPECT_EQ(info.at("peers-clear-std"), gen + "," + std::to_string(n1.Port()) + ",[" +
                                            peerEntry(n2) + "," + peerEntry(n3) + "]");
  // Without TLS the list is empty, but the generation and the port are still given.
  EXPECT_EQ(info.at("peers-tls-std"), gen + "," + std::to_string(n1.Port()) + ",[]");
  EXPECT_EQ(info.at("service-clear-std"), "127.0.0.1:" + std::to_string(n1.Port()));
  EXPECT_EQ(info.at("racks:"),
            "ns=test:rack_1=BB9000000000001,BB9000000000002:rack_2=BB9000000000003;"
            "ns=bar:rack_1=BB9000000000001,BB9000000000002:rack_2=BB9000000000003");
  // The namespaces keep the order of the options here and are not sorted.
  EXPECT_EQ(info.at("namespaces"), "test;bar");
  // Only master_objects was configured as a statistic. The two replication values follow from the
  // factor 2, and objects is filled in with 0.
  EXPECT_EQ(info.at("namespace/test"),
            "effective_replication_factor=2;master_objects=100;objects=0;replication-factor=2");
  // Position 0 means that the answer begins with this item; merely containing it would not be
  // enough.
  EXPECT_EQ(info.at("get-config").find("cluster-name=prod"), 0u);
  EXPECT_EQ(stat(info.at("statistics"), "cluster_size"), "3");
  EXPECT_EQ(stat(info.at("statistics"), "cluster_generation"), gen);
  EXPECT_EQ(info.at("partitions"), "4096");
}

// Asks each member which partitions it holds and merges the bitmaps into tables by namespace,
// replica and partition. Two rules are then checked: one owner per replica of a partition, and
// different members for the replicas of the same partition.
TEST_F(ClusterTest, ReplicasSpreadEveryPartitionOverDistinctMembers) {
  // namespace -> replica -> owner count per partition
  std::map<std::string, std::vector<std::vector<int>>> owners;
  // The same layout as the counts, holding the owner's name. A second owner would overwrite the
  // first, so the names are conclusive only once the counts are known to be 1.
  std::map<std::string, std::vector<std::vector<std::string>>> who;
  for (const auto& node : nodes_) {
    const std::string replicas = ask(*node, {"replicas"}).at("replicas");
    for (const std::string& entry : split(replicas, ';')) {
      const std::size_t colon = entry.find(':');
      const std::string ns = entry.substr(0, colon);
      // An entry reads "test:0,2,<bitmap>,<bitmap>": regime, replica count, then one bitmap per
      // replica. With a count of 2 there must be 2 + 2 = 4 parts.
      const auto parts = split(entry.substr(colon + 1), ',');
      ASSERT_GE(parts.size(), 2u);
      EXPECT_EQ(parts[0], "0");  // regime
      const int count = std::stoi(parts[1]);
      ASSERT_EQ(parts.size(), 2u + count);
      // Creates the tables at the first member. For later members with the same count the resize
      // changes nothing, so the counts add up over the cluster.
      owners[ns].resize(count, std::vector<int>(4096, 0));
      who[ns].resize(count, std::vector<std::string>(4096));
      for (int r = 0; r < count; ++r) {
        const auto bits = bitmap(parts[2 + r]);
        for (int p = 0; p < 4096; ++p) {
          if (!bits[p]) continue;
          ++owners[ns][r][p];
          who[ns][r][p] = node->Name();
        }
      }
    }
  }
  // A namespace missing from the answers would be created empty here and fail on its size.
  ASSERT_EQ(owners["test"].size(), 2u);
  ASSERT_EQ(owners["bar"].size(), 3u);
  for (const auto& [ns, tables] : owners) {
    for (std::size_t r = 0; r < tables.size(); ++r) {
      for (int p = 0; p < 4096; ++p)
        ASSERT_EQ(tables[r][p], 1) << ns << " replica " << r << " p " << p;
    }
    for (int p = 0; p < 4096; ++p) {
      std::set<std::string> distinct;
      for (const auto& table : who[ns]) distinct.insert(table[p]);
      // The set drops duplicates, so a member holding two replicas of one partition makes it
      // smaller than the replica count.
      ASSERT_EQ(distinct.size(), who[ns].size()) << ns << " p " << p;
    }
  }
}

// Member 1 stays in the cluster throughout and serves as the observer. Its peers generation must
// rise by exactly one for each successful change.
TEST_F(ClusterTest, JoinLeaveAndRenameChangeGenerationsAndPeers) {
  auto& n1 = *nodes_[1];
  const auto before = std::stoll(ask(n1, {"peers-generation"}).at("peers-generation"));

  bxsim::MemberConfig fourth;
  fourth.name = "BB9000000000004";
  // The cluster is already running, so the new member has to answer without a further Start(). The
  // result wraps a pointer, hence the double dereference below.
  auto joined = cluster_->AddNode(fourth);
  ASSERT_TRUE(joined);
  auto info = ask(n1, {"peers-generation", "partition-generation", "peers-clear-std"});
  EXPECT_EQ(std::stoll(info.at("peers-generation")), before + 1);
  EXPECT_NE(info.at("peers-clear-std").find(peerEntry(**joined)), std::string::npos);
  EXPECT_EQ(ask(**joined, {"node"}).at("node"), "BB9000000000004");

  // Noted before the removal, because the refused connection below needs the port of a member that
  // has left.
  const std::uint16_t leftPort = nodes_[2]->Port();
  ASSERT_TRUE(cluster_->RemoveNode("BB9000000000002"));
  // Removing the same member twice fails the second time. The generation of before + 2 below shows
  // that the failed call did not count as a change.
  EXPECT_FALSE(cluster_->RemoveNode("BB9000000000002"));
  WireClient gone;
  EXPECT_EQ(gone.Connect("127.0.0.1", leftPort), ECONNREFUSED);
  info = ask(n1, {"peers-generation", "peers-clear-std", "statistics"});
  EXPECT_EQ(std::stoll(info.at("peers-generation")), before + 2);
  EXPECT_EQ(info.at("peers-clear-std").find("BB9000000000002"), std::string::npos);
  // Three members, plus one joined, minus one removed.
  EXPECT_EQ(stat(info.at("statistics"), "cluster_size"), "3");

  ASSERT_TRUE(cluster_->RenameNode("BB9000000000003", "BB90000000000A3"));
  // A rename of an unknown member fails and leaves the generation alone, so the total below is
  // before + 3.
  EXPECT_FALSE(cluster_->RenameNode("nosuch", "x"));
  // The pointer from before the rename still leads to the same member, which now answers with its
  // new name.
  EXPECT_EQ(ask(*nodes_[0], {"node"}).at("node"), "BB90000000000A3");
  info = ask(n1, {"peers-generation", "peers-clear-std"});
  EXPECT_EQ(std::stoll(info.at("peers-generation")), before + 3);
  EXPECT_NE(info.at("peers-clear-std").find("[BB90000000000A3,,"), std::string::npos);
}

TEST_F(ClusterTest, KeysStatisticsAndOverrides) {
  // The member's own key is set before the key of the cluster. The checks below show that the
  // later, wider call does not overwrite it.
  ASSERT_TRUE(cluster_->SetMemberClusterKey("BB9000000000002", "0000DEADBEEF"));
  cluster_->SetClusterKey("111111111111");
  ASSERT_TRUE(
      cluster_->SetMemberNamespaceStats("BB9000000000001", "test", {{"master_objects", "7"}}));
  // A value set directly on the node replaces the one the cluster supplies.
  nodes_[0]->SetInfo("partition-generation", "-1");  // one member not yet initialised

  EXPECT_EQ(ask(*nodes_[1], {"cluster-stable:"}).at("cluster-stable:"), "111111111111");
  EXPECT_EQ(ask(*nodes_[2], {"cluster-stable:"}).at("cluster-stable:"), "0000DEADBEEF");
  EXPECT_EQ(stat(ask(*nodes_[1], {"namespace/test"}).at("namespace/test"), "master_objects"), "7");
  EXPECT_EQ(stat(ask(*nodes_[2], {"namespace/test"}).at("namespace/test"), "master_objects"),
            "100");
  EXPECT_EQ(ask(*nodes_[0], {"partition-generation"}).at("partition-generation"), "-1");
  // An unknown namespace is left out of the answer instead of being returned with an empty value.
  EXPECT_FALSE(ask(*nodes_[1], {"namespace/none"}).contains("namespace/none"));
}

// Logs in on one member and presents the token to the other, which works only if sessions are
// shared. It then checks that peers and services are published under the TLS names.
TEST(ClusterSecurityTest, MembersShareUsersSessionsAndTls) {
  vek::testutil::CertificateAuthority ca;
  const auto server = ca.IssueServer("bxsim.test");
  bxsim::ClusterOptions o;
  o.security = true;
  o.users = {{"admin", "secret"}};
  o.tls = bxsim::TlsSettings{server.certPem, server.keyPem, "", false};
  bxsim::Cluster cluster(o);
  ASSERT_TRUE(cluster.AddNodes(2));
  ASSERT_TRUE(cluster.Start());
  const auto nodes = cluster.Nodes();
  // An ASSERT in this lambda leaves the lambda and not the test. StartTls() reports success as an
  // empty string.
  auto connect = [&](const bxsim::Node& n, WireClient& c) {
    ASSERT_EQ(c.Connect("127.0.0.1", n.Port()), 0);
    ASSERT_EQ(c.StartTls({ca.CertPem(), "bxsim.test", {}, {}}), "");
  };
  WireClient a, b;
  connect(*nodes[0], a);
  connect(*nodes[1], b);
  // Clear-text login; the external mode is the simplest for a test without a hash at hand.
  ASSERT_TRUE(a.Send(bxsim_test::AdminRequest(20, {{0, "admin"}, {3, "x"}, {4, "secret"}})));
  auto login = a.ReadMessage();
  ASSERT_TRUE(login);
  auto reply = bxsim_test::ParseAdminReply(login->body);
  // The credential sent was just "x", so the clear password in field 4 decided the login. The
  // reply must exist before its token is read below.
  ASSERT_TRUE(reply && reply->resultCode == 0);
  // Command 0 authenticates with a token. Field 5 carries the one issued by the first member.
  ASSERT_TRUE(b.Send(bxsim_test::AdminRequest(0, {{0, "admin"}, {5, reply->fields[5]}})));
  auto token = b.ReadMessage();
  ASSERT_TRUE(token);
  EXPECT_EQ(bxsim_test::ParseAdminReply(token->body)->resultCode, 0);

  const auto info =
      ParseInfo(b.Info({"peers-tls-std", "peers-clear-std", "service-tls-std"}).value_or(""));
  const std::string gen = std::to_string(cluster.Snapshot().peersGeneration);
  const std::string port = std::to_string(nodes[1]->Port());
  // With TLS on, the roles of the two lists swap: the peer appears in the TLS list under the
  // certificate's name, and the clear list stays empty.
  EXPECT_EQ(info.at("peers-tls-std"),
            gen + "," + port + ",[" + peerEntry(*nodes[0], "bxsim.test") + "]");
  EXPECT_EQ(info.at("peers-clear-std"), gen + "," + port + ",[]");
  EXPECT_EQ(info.at("service-tls-std"), "127.0.0.1:" + port);
}

TEST(ClusterLifecycleTest, StopLeavesNothingRunning) {
  bxsim::Cluster cluster;
  ASSERT_TRUE(cluster.AddNodes(4));
  ASSERT_TRUE(cluster.Start());
  // One idle client per member; Stop() has to end these connections although the clients do not
  // close them.
  std::vector<WireClient> clients(4);
  const auto nodes = cluster.Nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(clients[i].Connect("127.0.0.1", nodes[i]->Port()), 0);
  }
  cluster.Stop();
  for (auto& c : clients) EXPECT_TRUE(c.ReadToEof(5s).second);
  // The shared pointers keep the node objects alive after the stop, so their state can still be
  // read.
  for (const auto& n : nodes) {
    EXPECT_FALSE(n->Running());
    EXPECT_EQ(n->Stats().connectionsOpen, 0u);
  }
}

}  // namespace
