// The built program against the simulated cluster: `data`, `start` and `log` as a user runs
// them, checking exit status, standard output and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "bxsim/cluster.h"
#include "support/process.h"
#include "support/sim_cluster.h"
#include "testutil/basic_credentials.h"
#include "testutil/tls_material.h"
#include "vek/build_settings.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Standard output of a `vek data` or `vek start` run after the line that announces the
// configuration file it read (the empty one), which comes first.
std::string afterConfigAnnouncement(const std::string& out) {
  // When there is no newline, the whole output is taken as the first line and the result is empty.
  const std::size_t end = out.find('\n');
  const std::string first = out.substr(0, end);
  EXPECT_TRUE(first.ends_with(" level=info msg=Using config file: " + EmptyConfigFile())) << out;
  return end == std::string::npos ? std::string() : out.substr(end + 1);
}

// Each test gets its own simulated cluster of three nodes and an empty directory, so a test may
// stop the cluster or leave files without touching the others.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Start());
    ASSERT_TRUE(cluster_.AddNodes(3));
    // Only the first node is given to the program; the node count of 3 that a test expects shows
    // that it found the others from there.
    seed_ = "127.0.0.1:" + std::to_string(cluster_.Nodes().front()->Port());
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-agent-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  bxsim::Cluster cluster_{OneNamespaceCluster("itest")};
  std::string seed_;
  fs::path dir_;
};

TEST_F(Agent, DataLogsOneEntryAndStoresNothing) {
  // Runs inside the empty directory, so a store or any other file written to the working directory
  // would show up in the last check.
  auto r = RunProgram(VekBinary(), WithEmptyConfig({"data", "-h", seed_}),
                      {.workingDir = dir_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = Lines(afterConfigAnnouncement(r.out));
  ASSERT_EQ(out.size(), 1u) << r.out;
  // 3 nodes x 1000 objects / 2 copies... every node reports 1000 master objects.
  EXPECT_NE(out[0].find("level=info msg=Entry - {\"time\":\""), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("\"cluster_name\":\"itest\""), std::string::npos);
  // Three nodes with 1000 master objects each add up to 3000.
  EXPECT_NE(out[0].find("\"node_count\":3,\"level\":\"info\",\"master_objects\":3000"),
            std::string::npos);
  EXPECT_NE(out[0].find("\"errors\":[]}"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Agent, DataWithoutAClusterEndsWithStatusOne) {
  // The port is read before the cluster stops, so the program is pointed at an address that worked
  // a moment ago and now has no listener.
  auto stopped = cluster_.Nodes().front()->Port();
  cluster_.Stop();
  auto r = RunProgram(VekBinary(),
                      WithEmptyConfig({"data", "-h", "127.0.0.1:" + std::to_string(stopped)}));
  EXPECT_EQ(r.status, 1);
  // The failure is reported on standard error only; standard output holds nothing but the
  // configuration line.
  EXPECT_EQ(afterConfigAnnouncement(r.out), "");
  EXPECT_NE(r.err.find("level=fatal msg=Failed to generate client : "), std::string::npos) << r.err;
}

TEST_F(Agent, StartMeasuresStoresAndServes) {
  // The directory "sub" does not exist yet, so the agent has to create it.
  fs::path store = dir_ / "sub" / "vek.store";
  int port = FreePort();
  BackgroundProcess agent(VekBinary(),
                          WithEmptyConfig({"start", "-h", seed_, "--freq", "1", "--store-file",
                                           store.string(), "--agent-port", std::to_string(port)}));
  // Two stored lines show that the schedule goes on after the first run. The wait also makes sure
  // there is an entry to ask for below.
  ASSERT_TRUE(BackgroundProcess::WaitUntil([&] { return FileLines(store.string()) >= 2; }, 20s))
      << agent.Out() << agent.Err();
  auto health = RunProgram("/usr/bin/curl",
                           {"-s", "http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  EXPECT_NE(health.out.find("\"total_missed_since_start\":0"), std::string::npos) << health.out;
  auto entries = RunProgram("/usr/bin/curl", {"-s", "http://127.0.0.1:" + std::to_string(port) +
                                                        "/v1/entries/range/index?start=0&end=0"});
  // Both ends of the range are included, so 0 to 0 is one entry. rfind from position 0 tests only
  // the start of the text, which keeps the measured time out of the comparison.
  EXPECT_EQ(entries.out.rfind("{\"count\":1,\"entries\":[{\"time\":", 0), 0u) << entries.out;
  // Stopped before its output and store are read, so neither changes during the checks.
  agent.Stop();

  std::string out = agent.Out();
  EXPECT_NE(out.find("level=info msg=Version: " + std::string(build::kVersion) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=info msg=Seed Node(s): " + seed_ + "\n"), std::string::npos);
  EXPECT_NE(out.find("msg=Starting Server on port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(out.find("msg=Entry - {"), std::string::npos);

  // The store holds encrypted lines only; `log` reads them back.
  std::ifstream in(store);
  std::string first;
  std::getline(in, first);
  // An entry in plain JSON would contain a brace.
  EXPECT_EQ(first.find('{'), std::string::npos);
  EXPECT_EQ(first.size() % 32, 0u);
  // Reads entry 0 again, now from the file and without the agent. Unlike the HTTP answer, this
  // output is indented.
  auto log =
      RunProgram(VekBinary(), WithEmptyConfig({"log", "-f", store.string(), "-s", "0", "-e", "0"}));
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.err, "");
  EXPECT_EQ(log.out.rfind("{\n  \"count\": 1,\n  \"entries\": [\n    {\n      \"time\": ", 0), 0u)
      << log.out;
  EXPECT_NE(log.out.find("\"cluster_name\": \"itest\""), std::string::npos);
}

TEST_F(Agent, StartFailuresEndWithStatus125) {
  // A store whose directory cannot be created: nothing is tried against the cluster.
  fs::path blocker = dir_ / "file";
  // A regular file stands where the path needs a directory, so creating "sub" below it fails
  // whatever the user's rights are. The temporary stream is closed at the end of this statement,
  // before the program starts.
  std::ofstream(blocker) << "x";
  auto badStore =
      RunProgram(VekBinary(), WithEmptyConfig({"start", "-h", seed_, "--store-file",
                                               (blocker / "sub" / "vek.store").string(),
                                               "--agent-port", std::to_string(FreePort())}));
  EXPECT_EQ(badStore.status, 125);
  EXPECT_NE(badStore.err.find("msg=failed to initialize data store: "), std::string::npos)
      << badStore.err;
  EXPECT_NE(badStore.err.find("msg=An error occurred on the first scheduled run of brontavix-vek"),
            std::string::npos);

  // An unreachable cluster.
  int unused = FreePort();
  // The store path is usable here, so the unreachable cluster is the one thing that can fail.
  auto noCluster = RunProgram(
      VekBinary(),
      WithEmptyConfig({"start", "-h", "127.0.0.1:" + std::to_string(unused), "--store-file",
                       (dir_ / "a.store").string(), "--agent-port", std::to_string(FreePort())}));
  EXPECT_EQ(noCluster.status, 125);
  EXPECT_NE(noCluster.err.find(
                "msg=Failed to create new client with 127.0.0.1:" + std::to_string(unused) + " : "),
            std::string::npos)
      << noCluster.err;

  // The agent port is taken.
  int port = FreePort();
  // A first agent takes the port and keeps it until the end of the test.
  BackgroundProcess holder(VekBinary(), WithEmptyConfig({"start", "-h", seed_, "--store-file",
                                                         (dir_ / "b.store").string(),
                                                         "--agent-port", std::to_string(port)}));
  // The second agent must start after the first has reached its server; otherwise it could take
  // the port itself and the test would fail by chance.
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] { return holder.Out().find("Starting Server on port") != std::string::npos; }, 20s))
      << holder.Err();
  // Has its own store file, so the two agents share nothing but the port and the cluster.
  auto taken = RunProgram(VekBinary(), WithEmptyConfig({"start", "-h", seed_, "--store-file",
                                                        (dir_ / "c.store").string(), "--agent-port",
                                                        std::to_string(port)}));
  EXPECT_EQ(taken.status, 125);
  EXPECT_NE(taken.err.find("msg=Unable to start server : "), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("msg=An error occurred on the first scheduled run of vek"),
            std::string::npos);
}

// SIGHUP asks a running agent to reload (systemctl reload): it never ends the agent, with a TLS
// certificate to read again or without one. Each signal is answered by one log line, and the
// agent goes on serving and measuring until it is stopped.
TEST_F(Agent, HangupNeverEndsTheAgent) {
  // Made once for all cases. web.yml names both files without a directory and is written to the
  // same one.
  testutil::CertificateAuthority ca;
  const testutil::CertAndKey server = ca.IssueServer("localhost");
  testutil::WriteFile(dir_ / "server.pem", server.certPem);
  testutil::WriteFile(dir_ / "server.key", server.keyPem);
  // Cost 5 is close to the lowest that bcrypt allows, so neither making nor checking the hash
  // takes noticeable time.
  const std::string users =
      "basic_auth_users:\n  scraper: " + testutil::BcryptHash("pw-41c7", "$2y$", 5) + "\n";
  const std::string reread =
      "level=info msg=SIGHUP received: the TLS certificate is read again for the next connection";
  const std::string nothing =
      "level=info msg=SIGHUP received: nothing to reload, the HTTP API has no TLS certificate";
  const struct {
    const char* what;
    std::string webConfig;  // empty: no --web-config-file
    // Just the TLS case expects the line about reading again; with basic authentication alone
    // there is no certificate, so the answer is the same as with no web configuration.
    std::string logged;
  } cases[] = {
      {"no web configuration", "", nothing},
      {"basic authentication only", users, nothing},
      {"TLS", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n", reread},
  };
  for (const auto& c : cases) {
    const fs::path store = dir_ / "hup.store";
    // Each case starts without a store, so lines counted later come from the agent of this case.
    fs::remove(store);
    std::vector<std::string> args{"start",        "-h", seed_,
                                  "--freq",       "1",  "--store-file",
                                  store.string(), "-a", std::to_string(FreePort())};
    if (!c.webConfig.empty()) {
      testutil::WriteFile(dir_ / "web.yml", c.webConfig);
      args.push_back("--web-config-file");
      args.push_back((dir_ / "web.yml").string());
    }
    BackgroundProcess agent(VekBinary(), WithEmptyConfig(args));
    ASSERT_TRUE(BackgroundProcess::WaitUntil(
        [&] { return agent.Out().find("Starting Server on port") != std::string::npos; }, 20s))
        << c.what << "\n"
        << agent.Out() << agent.Err();
    // Counts how often the expected line has been logged so far, going on from one character after
    // each match.
    const auto reloads = [&] {
      const std::string out = agent.Out();
      std::size_t n = 0;
      for (std::size_t at = out.find(c.logged); at != std::string::npos;
           at = out.find(c.logged, at + 1)) {
        ++n;
      }
      return n;
    };
    // The second signal waits for the answer to the first. Pending signals of the same kind are
    // merged, so two sent at once could arrive as one and the count would stop at 1.
    for (std::size_t sent = 1; sent <= 2; ++sent) {
      ASSERT_TRUE(agent.Signal(SIGHUP)) << c.what;
      EXPECT_TRUE(BackgroundProcess::WaitUntil([&] { return reloads() == sent; }, 10s))
          << c.what << ": signal " << sent << "\n"
          << agent.Out();
    }
    // Still measuring after both signals: a later entry is stored.
    const std::size_t stored = FileLines(store.string());
    // The count was taken after both answers, so growth from here on shows that the schedule
    // outlived the signals.
    EXPECT_TRUE(
        BackgroundProcess::WaitUntil([&] { return FileLines(store.string()) > stored; }, 20s))
        << c.what;
    // Checked before Stop, so an agent that ended by itself is told apart from one ended by the
    // test.
    EXPECT_TRUE(agent.Running()) << c.what;
    // 128 + 15 = 143, the usual status for a process ended by SIGTERM, so the agent lived until
    // the test stopped it.
    EXPECT_EQ(agent.Stop(), 128 + SIGTERM) << c.what;
    EXPECT_EQ(agent.Err().find("level=error"), std::string::npos) << c.what << "\n" << agent.Err();
  }
}

// The port must be refused as the number given, not cut to 16 bits. Cut down, 112661 would become
// 47125, 65536 would become 0, -1 would become 65535 and 70000 would become 4464, all of which
// look like usable ports.
TEST_F(Agent, AgentPortOutsideTheTcpRangeFailsStartUp) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the store and seed options
    std::string config;             // the configuration file's content
    std::string port;               // as it appears in the message
  } cases[] = {
      {"above 65535", {"-a", "112661"}, "", "112661"},
      {"just above", {"--agent-port", "65536"}, "", "65536"},
      {"negative", {"-a", "-1"}, "", "-1"},
      {"from the configuration file", {}, "[vek]\nagent-port = 70000\n", "70000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"start", "-h", seed_, "--store-file",
                                  (dir_ / "vek.store").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fs::path conf = dir_ / "vek.conf";
    // Replaces the previous case's file and closes it before the program starts. It is empty for
    // the cases that give the port as an option, so no other setting plays a part.
    std::ofstream(conf) << c.config;
    // Names its own configuration file in place of the shared empty one, because the last case
    // takes its port from there.
    args.push_back("--config-file");
    args.push_back(conf.string());
    // An agent that accepted the port would go on running, so the time limit turns that mistake
    // into a failed check instead of a test that hangs.
    auto r = RunProgram(VekBinary(), args, {.timeout = 20s});
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.status, 125) << c.what << "\n" << r.err;
    // The message repeats the port as the user wrote it, and the line break after 65535 pins the
    // end of the text.
    EXPECT_NE(r.err.find("level=error msg=Unable to start server : invalid agent port " + c.port +
                         ": a TCP port is between 0 and 65535\n"),
              std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_NE(r.err.find("msg=An error occurred on the first scheduled run of vek"),
              std::string::npos)
        << c.what;
    // The port is checked before the server is announced, so a refused port never appears as a
    // started server.
    EXPECT_EQ(r.out.find("Starting Server on port"), std::string::npos) << c.what;
  }
}

// Needs no cluster, since `log` works on a store file alone. The status is 0 even on failure, so
// the checks rest on standard error and on standard output staying empty.
TEST(LogCommand, ErrorsGoToStandardErrorWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-f", "/nonexistent/vek.store"}, "msg=Failed to open handler: "},
      {{"-s", "5", "-e", "2"}, "msg=start index must come before end index"},
      {{"-s", "2021-07-02"}, "msg=Invalid value for --start: 2021-07-02"},
      {{"-e", "x"}, "msg=Invalid value for --end: x"},
      {{"-s", "3", "-e", "2021-07-02T15:26:29Z"},
       "msg=Use of indexes and datetime is mutually exclusive"},
      {{"-s", "2021-07-03T00:00:00Z", "-e", "2021-07-02T00:00:00Z"},
       "msg=start time must come before end time"},
      {{"-v", "error"}, "msg=Missing key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases about other options get a store that does not exist. Since they expect their own
    // message and not "Failed to open handler", they also show that the options are checked before
    // the store is opened.
    if (c.args.front() != "-f") {
      args.push_back("-f");
      args.push_back("/nonexistent/vek.store");
    }
    auto r = RunProgram(VekBinary(), WithEmptyConfig(args));
    EXPECT_EQ(r.status, 0) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // Only part of the line is compared, as what stands before msg= is not fixed here.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << "\n" << r.err;
  }
}

}  // namespace
}  // namespace vek::testing
