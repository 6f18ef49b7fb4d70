// Scenario files and the control interface of the bxsim program.
#include <gtest/gtest.h>

#include <filesystem>

#include "bxsim/control.h"
#include "bxsim/scenario.h"
#include "testutil/tls_material.h"
#include "wire_client.h"

namespace {

using bxsim::ParseScenario;

// Sets every kind of entry once and checks where each one lands in the parsed result. The PEM
// files are written first because the scenario names them by relative path, which is resolved
// against the directory passed as the second argument.
TEST(ScenarioTest, ReadsEverySection) {
  const auto dir = std::filesystem::temp_directory_path() / "bxsim_scenario_test";
  std::filesystem::create_directories(dir);
  vek::testutil::CertificateAuthority ca;
  const auto server = ca.IssueServer("bxsim.test");
  vek::testutil::WriteFile(dir / "server.pem", server.certPem);
  vek::testutil::WriteFile(dir / "server.key", server.keyPem);
  vek::testutil::WriteFile(dir / "ca.pem", ca.CertPem());

  auto s = ParseScenario(R"(
[cluster]
name = "prod"
key = "ABCDEF012345"
security = true
session_ttl = 0
ipv6 = true
tls_name = "tls.test"

[users]
admin = "secret"

[tls]
cert = "server.pem"
key = "server.key"
client_ca = "ca.pem"
require_client_cert = true

[[namespaces]]
name = "test"
replication_factor = 3
stats = { master_objects = 1000, ratio = 0.5, flag = true, text = "x" }

[[nodes]]
name = "BB9000000000001"
port = 3100
build = "6.3.0.5"
features = "pscans"
rack = 2
access_addresses = ["10.0.0.1:3000"]
namespaces = { test = { master_objects = 400 } }
info = { "custom" = "answer" }
faults = { hang = true, delay_ms = 20, close_after_bytes = 5, error_answer = "ERROR::x", oversized_header = 1048577, oversized_body = true, garbage_header = true }

[[nodes]]
count = 3
)",
                         dir);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->cluster.name, "prod");
  EXPECT_EQ(s->cluster.clusterKey, "ABCDEF012345");
  EXPECT_TRUE(s->cluster.security);
  // A session_ttl of 0 comes out as no value, not as a duration of zero.
  EXPECT_FALSE(s->cluster.sessionTtl.has_value());
  EXPECT_TRUE(s->cluster.ipv6);
  EXPECT_EQ(s->cluster.tlsName, "tls.test");
  ASSERT_EQ(s->cluster.users.size(), 1u);
  EXPECT_EQ(s->cluster.users[0], (std::pair<std::string, std::string>{"admin", "secret"}));
  ASSERT_TRUE(s->cluster.tls);
  // The settings hold the contents of the named files, not their paths.
  EXPECT_EQ(s->cluster.tls->certPem, server.certPem);
  EXPECT_EQ(s->cluster.tls->clientCaPem, ca.CertPem());
  EXPECT_TRUE(s->cluster.tls->requireClientCert);
  ASSERT_EQ(s->cluster.namespaces.size(), 1u);
  EXPECT_EQ(s->cluster.namespaces[0].replicationFactor, 3);
  // Numbers, booleans and strings from the file all become text, for example 1000 becomes "1000"
  // and true becomes "true".
  EXPECT_EQ(s->cluster.namespaces[0].stats,
            (bxsim::Stats{
                {"master_objects", "1000"}, {"ratio", "0.5"}, {"flag", "true"}, {"text", "x"}}));
  // One node is written out and the second entry has count = 3, so 1 + 3 = 4.
  ASSERT_EQ(s->members.size(), 4u);
  const auto& m = s->members[0];
  EXPECT_EQ(m.name, "BB9000000000001");
  EXPECT_EQ(m.port, 3100);
  EXPECT_EQ(m.build, "6.3.0.5");
  EXPECT_EQ(m.features, "pscans");
  EXPECT_EQ(m.rack, 2);
  EXPECT_EQ(m.accessAddresses, std::vector<std::string>{"10.0.0.1:3000"});
  // The node's own value of 400 is kept apart from the namespace's 1000, which was checked above
  // and stays unchanged.
  EXPECT_EQ(m.namespaceStats.at("test").at("master_objects"), "400");
  EXPECT_EQ(m.info.at("custom"), "answer");
  EXPECT_TRUE(m.faults.hang);
  EXPECT_EQ(m.faults.delay.count(), 20);
  EXPECT_EQ(m.faults.closeAfterBytes, 5u);
  EXPECT_EQ(m.faults.errorAnswer, "ERROR::x");
  // oversized_header sets the length to announce and oversized_body asks for that many bytes to be
  // sent as well. garbage_header turns into eight 0xff bytes, the size of a message header.
  EXPECT_EQ(m.faults.announcedLength, 1048577u);
  EXPECT_TRUE(m.faults.sendAnnouncedBody);
  EXPECT_EQ(m.faults.rawAnswer, std::string(8, '\xff'));
  // Nodes that come from a count carry no name at this stage.
  EXPECT_EQ(s->members[3].name, "");
  std::filesystem::remove_all(dir);
}

// The parser is strict: unknown keys are errors at the top level, inside a section and inside an
// inline table, and so are wrong types and values out of range. Each row is parsed by itself and
// must fail.
TEST(ScenarioTest, RefusesBadInput) {
  struct Case {
    const char* text;
    const char* message;  // part of the error
  };
  // A name is accepted only together with count = 1, so the row with count = 2 and a name is
  // refused. In the [tls] rows the first has both paths but no such files, while the second fails
  // on the absent cert entry.
  const Case cases[] = {
      {"[cluster\n", "line 1"},
      {"[clusters]\n", "unknown key 'clusters'"},
      {"[cluster]\nnam = 'x'\n", "unknown key 'nam' in [cluster]"},
      {"[cluster]\nsecurity = 'yes'\n", "wrong type"},
      {"[cluster]\nsession_ttl = -1\n", "session_ttl"},
      {"[[namespaces]]\nreplication_factor = 2\n", "needs a name"},
      {"[[namespaces]]\nname = 'a'\nreplication_factor = 0\n", "replication_factor"},
      {"[[nodes]]\nport = 70000\n", "port"},
      {"[[nodes]]\ncount = 2\nname = 'a'\n", "count = 1"},
      {"[[nodes]]\nfaults = { hang = 1 }\n", "wrong type"},
      {"[[nodes]]\nfaults = { explode = true }\n", "unknown key 'explode'"},
      {"[[nodes]]\naccess_addresses = [1]\n", "array of strings"},
      {"[tls]\ncert = 'missing.pem'\nkey = 'missing.key'\n", "cannot read"},
      {"[tls]\nkey = 'k'\n", "tls.cert is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseScenario(c.text, "/nonexistent");
    ASSERT_FALSE(s);
    // Only a fragment is compared, and the full error is printed when it is not found.
    EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error();
  }
}

// Runs the commands one after another against a single cluster, so the rows depend on each other:
// B must join before it can be changed, renamed or removed. Moving or deleting a row can break
// later ones.
TEST(ControlTest, CommandsChangeTheCluster) {
  bxsim::Cluster cluster;
  bxsim::MemberConfig a;
  a.name = "A";
  ASSERT_TRUE(cluster.AddNode(a));
  ASSERT_TRUE(cluster.Start());
  // Keeps the reply text only; the stop flag of the result is checked separately at the end.
  auto run = [&](const std::string& line) { return bxsim::ExecuteControl(cluster, line).reply; };
  // Asks the node directly, without going through the control commands, so it can confirm what
  // they changed. The name must belong to a current member.
  auto info = [&](const std::string& name, const std::string& cmd) {
    return cluster.GetNode(name)->AnswerFor(cmd);
  };

  struct Case {
    std::string line;
    std::string reply;  // exact, or prefix when it ends in '*'
  };
  // "key" without a member sets the key for the whole cluster, and with a member for that one
  // alone. After both rows A still reports 111111111111 while B reports 0000DEADBEEF. Likewise
  // "leave B" fails because the row before it renamed B to B2.
  const Case cases[] = {
      {"", "ERR empty command\n"},
      {"frobnicate", "ERR unknown command frobnicate\n"},
      {"join B", "OK B 127.0.0.1:*"},
      {"join A", "ERR a member named A exists already\n"},
      {"join C 99999", "ERR bad port\n"},
      {"key 111111111111", "OK\n"},
      {"key B 0000DEADBEEF", "OK\n"},
      {"namespace test 2 master_objects=5", "OK\n"},
      {"nsstats B test master_objects=7", "OK\n"},
      {"set A build 9.9.9 beta", "OK\n"},
      {"fault A delay 5", "OK\n"},
      {"fault A delay x", "ERR delay needs milliseconds\n"},
      {"fault A error ERROR:80:not authenticated", "OK\n"},
      {"fault A oversized 1048577 body", "OK\n"},
      {"fault A close-after 3", "OK\n"},
      {"fault A hang maybe", "ERR hang needs on or off\n"},
      {"fault Z hang on", "ERR no member Z\n"},
      {"info A build cluster-stable:",
       "OK build = 9.9.9 beta\nOK cluster-stable: = 111111111111\n"},
      {"user add ops s3cret", "OK\n"},
      {"user remove ops", "OK\n"},
      {"user drop ops", "ERR usage: user add <name> <password> | user remove <name>\n"},
      {"sessions expire", "OK\n"},
      {"sessions revoke", "OK\n"},
      {"sessions forget", "ERR usage: sessions expire|revoke\n"},
      {"rename B B2", "OK\n"},
      {"leave B", "ERR no member B\n"},
      {"leave B2", "OK\n"},
      {"list", "OK A 127.0.0.1:*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = run(c.line);
    // The star stands for text that varies, such as the port; it is dropped before comparing the
    // start of the reply.
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    // Has to be checked in the middle of the run, since B is renamed and leaves later. The
    // namespace command gave both members 5, and nsstats changed only B to 7.
    if (c.line == "nsstats B test master_objects=7") {
      EXPECT_NE(info("B", "namespace/test").find("master_objects=7"), std::string::npos);
      EXPECT_NE(info("A", "namespace/test").find("master_objects=5"), std::string::npos);
      EXPECT_EQ(info("B", "cluster-stable:"), "cluster-stable:\t0000DEADBEEF\n");
    }
  }
  // The fault commands add up, each setting its own part. The refused "delay x" must leave the 5
  // from the earlier row, and the error text keeps its colons and its space.
  const auto faults = cluster.GetNode("A")->GetFaults();
  EXPECT_EQ(faults.delay.count(), 5);
  EXPECT_EQ(faults.errorAnswer, "ERROR:80:not authenticated");
  EXPECT_EQ(faults.announcedLength, 1048577u);
  EXPECT_TRUE(faults.sendAnnouncedBody);
  EXPECT_EQ(faults.closeAfterBytes, 3u);
  // Clearing removes the faults gathered above; close-after stands in for them in the next check.
  EXPECT_EQ(run("fault A clear"), "OK\n");
  EXPECT_FALSE(cluster.GetNode("A")->GetFaults().closeAfterBytes);
  // B joined and left again, and C was refused for its port, so only A remains.
  EXPECT_EQ(cluster.Nodes().size(), 1u);
  // The wish to stop is reported as a flag in the result, beside the reply text.
  EXPECT_TRUE(bxsim::ExecuteControl(cluster, "stop").stop);
}

}  // namespace
