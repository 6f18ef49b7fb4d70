// The built program with a web configuration file: the agent measures as before and serves
// only over TLS to authenticated clients (checked with curl), answers exactly what an open
// server answers from the same store, takes a renewed certificate without a restart, refuses
// configurations it cannot honour with status 125, and never prints a secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bxsim/cluster.h"
#include "support/process.h"
#include "support/sim_cluster.h"
#include "testutil/basic_credentials.h"
#include "testutil/tls_material.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both for the client certificate and as the basic auth user; web.yml and authed() have to
// agree on it.
constexpr const char* kUser = "scraper";
constexpr const char* kPassword = "correct-horse-7f3a91";

class SecuredAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-secured-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = ca_.IssueServer("localhost");
    client_ = ca_.IssueClient(kUser);
    // web.yml names these files without a directory, so they have to lie beside it in dir_.
    write("ca.pem", ca_.CertPem());
    write("server.pem", server_.certPem);
    write("server.key", server_.keyPem);
    write("client.pem", client_.certPem);
    write("client.key", client_.keyPem);
    // Cost 5 means 2^5 = 32 rounds of bcrypt, which keeps the many authenticated requests quick.
    hash_ = testutil::BcryptHash(kPassword, "$2y$", 5);
    write("web.yml",
          "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
          "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
          "basic_auth_users:\n  " +
              std::string(kUser) + ": " + hash_ + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Truncating lets a test replace a file under the same name, as the
    // certificate renewal and the bad.yml cases do.
    std::ofstream(dir_ / name, std::ios::trunc) << text;
    return dir_ / name;
  }
  // curl over TLS with the test CA and client certificate; `extra` before the address.
  RunResult curl(int port, const std::string& route, std::vector<std::string> extra = {}) {
    // The time limit ends a connection that hangs, for instance in the handshake, with an error
    // instead of stalling the test.
    std::vector<std::string> args{"-s",
                                  "--max-time",
                                  "5",
                                  "--cacert",
                                  (dir_ / "ca.pem").string(),
                                  "--cert",
                                  (dir_ / "client.pem").string(),
                                  "--key",
                                  (dir_ / "client.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The address uses the name "localhost" because curl checks it against the names in the server
    // certificate.
    args.push_back("https://localhost:" + std::to_string(port) + "/v1/" + route);
    RunResult r = RunProgram("/usr/bin/curl", args);
    // Kept for each run, also for the verbose one, whose standard error tells about the handshake.
    seen_ += r.out + r.err;
    return r;
  }
  // Sends the certificate and the password, the two things web.yml asks for; plain curl() sends
  // the certificate alone.
  RunResult authed(int port, const std::string& route) {
    return curl(port, route, {"-u", std::string(kUser) + ":" + kPassword});
  }
  // Everything a secret must never appear in.
  void expectNoSecret(const std::string& text) {
    // A literal, not computed: whoever changes kUser or kPassword has to change it too, or the
    // search looks for an old credential.
    const std::string base64Credential = "c2VcGYMdkjwls8LeXIT2DMowhbUiXRmqF4N9MV";
    // For the server key, the search starts after the first line feed, past the BEGIN line, and
    // takes 40 characters. PEM breaks its lines at 64, so the piece stays within one line and is
    // found even where the key is printed without its frame.
    for (const std::string& secret :
         {std::string(kPassword), base64Credential, hash_, std::string("PRIVATE KEY"),
          server_.keyPem.substr(server_.keyPem.find('\n') + 1, 40)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  testutil::CertificateAuthority ca_;
  testutil::CertAndKey server_, client_;
  std::string hash_;
  fs::path dir_;
  std::string seen_;  // the output of every curl run
};

// The production program first measures and fills a store over TLS. Two servers, one open and one
// secured, then read that finished store and have to agree, and last the secured one gets a new
// certificate while it runs.
TEST_F(SecuredAgent, MeasuresAndServesOnlyAuthenticatedTlsClients) {
  bxsim::Cluster cluster(OneNamespaceCluster("secured"));
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(3));
  const std::string seed = "127.0.0.1:" + std::to_string(cluster.Nodes().front()->Port());

  const fs::path store = dir_ / "vek.store";
  const int port = FreePort();
  std::string agentOutput;
  {
    BackgroundProcess agent(VekBinary(),
                            WithEmptyConfig({"start", "-h", seed, "--freq", "1", "--store-file",
                                             store.string(), "--agent-port", std::to_string(port),
                                             "--web-config-file", (dir_ / "web.yml").string()}));
    // A second line shows that the schedule goes on after the first run with the web configuration
    // in force.
    ASSERT_TRUE(BackgroundProcess::WaitUntil([&] { return FileLines(store.string()) >= 2; }, 20s))
        << agent.Out() << agent.Err();
    EXPECT_NE(authed(port, "health").out.find("\"total_missed_since_start\":0"), std::string::npos);
    // No password here: the certificate gets the request through the handshake, so the refusal
    // comes as an HTTP status. The body is thrown away and `-w` prints the code, which leaves
    // "401" as the whole output.
    EXPECT_EQ(curl(port, "ping", {"-o", "/dev/null", "-w", "%{http_code}"}).out, "401");
    // This request speaks HTTP to a TLS port. It has to fail on the client side, and it also
    // causes the handshake warning that is looked for once the agent has stopped.
    RunResult plain = RunProgram(
        "/usr/bin/curl",
        {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/v1/ping"});
    EXPECT_NE(plain.status, 0) << "plain HTTP got an answer: " << plain.out;
    EXPECT_EQ(plain.out, "");
    // Stopped before its output is read, so the log is complete. It also ends the writing to the
    // store, which has to hold still while the two servers below are compared.
    agent.Stop();
    agentOutput = agent.Out() + agent.Err();
    EXPECT_NE(agent.Err().find("level=warning msg=TLS handshake with 127.0.0.1 failed"),
              std::string::npos)
        << "the plain HTTP request";
    EXPECT_NE(agent.Out().find("msg=Entry - {"), std::string::npos);
    EXPECT_NE(agent.Out().find("API documentation can be found at https://"), std::string::npos);
  }

  // The same store served open and secured (the secured one configured through the
  // configuration file's [vek] section): the same answers.
  const int openPort = FreePort();
  const int securedPort = FreePort();
  // Only the web file and the address come from here; the store and the port are still arguments.
  // That is why the secured server is started without WithEmptyConfig, which the open one uses.
  write("bxtools.conf", "[vek]\nweb-config-file = \"" + (dir_ / "web.yml").string() +
                            "\"\nagent-address = \"127.0.0.1\"\n");
  BackgroundProcess open(VekDevBinary(),
                         WithEmptyConfig({"start", "--server-only", "--store-file", store.string(),
                                          "-a", std::to_string(openPort)}));
  BackgroundProcess secured(VekDevBinary(), {"start", "--server-only", "--store-file",
                                             store.string(), "-a", std::to_string(securedPort),
                                             "--config-file", (dir_ / "bxtools.conf").string()});
  // Returns the body alone, or "" while the port is still closed, so it serves for the wait as
  // well as for the comparison.
  auto openGet = [&](const std::string& route) {
    return RunProgram("/usr/bin/curl",
                      {"-s", "--max-time", "5",
                       "http://127.0.0.1:" + std::to_string(openPort) + "/v1/" + route})
        .out;
  };
  ASSERT_TRUE(BackgroundProcess::WaitUntil([&] { return openGet("ping") == "ping"; }, 20s))
      << open.Err();
  ASSERT_TRUE(
      BackgroundProcess::WaitUntil([&] { return authed(securedPort, "ping").out == "ping"; }, 20s))
      << secured.Err();
  // The last route has an index that is not a number: error answers have to be the same on both
  // servers too.
  for (const char* route :
       {"entries", "entries?key=level&val=info", "entries/range/index?start=0&end=1",
        "entries/range/time?start=2000-01-01T00:00:00Z", "health", "ping", "raw-store",
        "swagger/index.html", "entries/range/index?start=x"}) {
    SCOPED_TRACE(route);
    std::string expected = openGet(route);
    // Without this, two servers that both answered nothing would count as equal.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(authed(securedPort, route).out, expected);
  }
  // Equal answers could still be equally wrong; this ties them to what the first agent measured.
  EXPECT_NE(authed(securedPort, "entries").out.find("\"cluster_name\":\"secured\""),
            std::string::npos);

  // A renewed certificate is served to the next connection, without a restart.
  testutil::CertOptions renewal;
  // The new common name tells this certificate from the old one. The same authority and the name
  // "localhost" keep curl's own checks passing.
  renewal.commonName = "renewed-server";
  renewal.dnsNames = {"localhost"};
  renewal.ipAddresses = {"127.0.0.1"};
  const testutil::CertAndKey renewed = ca_.Issue(renewal);
  // Key and certificate are replaced in two steps. The test connects again only after both, when
  // they match.
  write("server.key", renewed.keyPem);
  write("server.pem", renewed.certPem);
  // `-v` prints the subject of the server's certificate on standard error. The handshake is all
  // that matters here, so no password is sent.
  RunResult shown = curl(securedPort, "ping", {"-v", "-o", "/dev/null"});
  EXPECT_NE(shown.err.find("CN=renewed-server"), std::string::npos) << shown.err;
  EXPECT_EQ(authed(securedPort, "ping").out, "ping");

  open.Stop();
  secured.Stop();
  std::string securedOutput = secured.Out() + secured.Err();
  EXPECT_NE(securedOutput.find("TLS certificate loaded from"), std::string::npos);
  expectNoSecret(agentOutput);
  expectNoSecret(securedOutput);
  expectNoSecret(seen_);
}

// Each case runs the server until it gives up, then checks the status, the message and that no
// secret is printed. A last run covers the order of the checks in the production program.
TEST_F(SecuredAgent, ConfigurationsThatCannotBeHonouredEndWithStatus125) {
  const std::string web = (dir_ / "bad.yml").string();
  // `what` labels the case in a failure, and `message` has to appear somewhere on standard error.
  // The cases with an empty yaml point at a file that does not exist or use no web file at all.
  struct Case {
    const char* what;
    std::string yaml;                // written to bad.yml when not empty
    std::vector<std::string> extra;  // more arguments
    std::string message;
  } cases[] = {
      {"unknown key",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
       "  crt_file: x\n",
       {"--web-config-file", web},
       "msg=Unable to start server : web config file \"" + web +
           "\": unknown key \"crt_file\" in tls_server_config"},
      {"missing certificate",
       "tls_server_config:\n  cert_file: gone.pem\n  key_file: server.key\n",
       {"--web-config-file", web},
       "web config file \"" + web + "\": cert_file \"" + (dir_ / "gone.pem").string() +
           "\": No such file or directory"},
      {"not a bcrypt hash",
       std::string("basic_auth_users:\n  ") + kUser + ": " + kPassword + "\n",
       {"--web-config-file", web},
       "the hash of user \"" + std::string(kUser) + "\" is not a bcrypt hash"},
      {"no such file",
       "",
       {"--web-config-file", (dir_ / "none.yml").string()},
       "No such file or directory"},
      {"bad address",
       "",
       {"--agent-address", "300.1.1.1"},
       "msg=Unable to start server : invalid listen address \"300.1.1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.yaml.empty()) write("bad.yml", c.yaml);
    std::vector<std::string> args{"start",        "--server-only",
                                  "--store-file", (dir_ / "vek.store").string(),
                                  "-a",           std::to_string(FreePort())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The time limit bounds a run in which the configuration is accepted and the program goes on
    // serving.
    RunResult r = RunProgram(VekDevBinary(), WithEmptyConfig(args), {.timeout = 20s});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // This matters most for the case that puts the plain password where a hash belongs: the
    // message may name the user but not repeat the value.
    expectNoSecret(r.out + r.err);
  }

  // The production program checks the file before the store and the cluster.
  write("bad.yml", "basic_auth_users:\n  u: $1$x\n");
  // Everything else is wrong here as well: nothing is expected to listen on the port, and the
  // store's directory does not exist. Had the program tried either one first, the client error or
  // the directory "blocked" would give it away.
  RunResult r = RunProgram(
      VekBinary(),
      WithEmptyConfig({"start", "-h", "127.0.0.1:" + std::to_string(FreePort()), "--store-file",
                       (dir_ / "blocked" / "x").string(), "--web-config-file", web}),
      {.timeout = 20s});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("level=error msg=Unable to start server : web config file"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("An error occurred on the first scheduled run"), std::string::npos)
      << "nothing was scheduled: " << r.err;
  EXPECT_EQ(r.err.find("Failed to create new client"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "blocked"));
}

}  // namespace
}  // namespace vek::testing
