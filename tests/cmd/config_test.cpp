// The configuration file: reading, schema validation, precedence, through the real command
// tree in process (values) and through the built program (messages and exit status).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/conf.h"
#include "parse_helpers.h"
#include "support/process.h"

namespace vek::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ParseCommandLine;

std::string fixture(const std::string& name, const std::string& toml) {
  fs::path dir = fs::path(::testing::TempDir()) / ("vek-config-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << toml;
  return path.string();
}

// Parses the command line with --config-file <fixture> added and applies the file.
struct Applied {
  testing::Parsed parsed;
  int status = -1;
  client::BrontavixConfig conf;
};

Applied apply(std::vector<std::string> args, const std::string& toml) {
  args.push_back("--config-file");
  args.push_back(fixture("c.toml", toml));
  Applied a;
  a.parsed = ParseCommandLine(args);
  if (a.parsed.command == nullptr) return a;
  ::testing::internal::CaptureStderr();
  a.status = initConfig(*a.parsed.tree, *a.parsed.command);
  ::testing::internal::GetCapturedStderr();
  setBrontavixConf(a.conf, a.parsed.tree->connection);
  return a;
}

std::vector<std::string> seedTexts(const client::BrontavixConfig& conf) {
  std::vector<std::string> texts;
  for (const auto& s : conf.Seeds) texts.push_back(s->String());
  return texts;
}

TEST(GetAlias, Keys) {
  EXPECT_EQ(*getAlias("host", ""), "cluster.host");
  EXPECT_EQ(*getAlias("host", "a"), "cluster_a.host");
  EXPECT_EQ(*getAlias("store-file", ""), "vek.store-file");
  EXPECT_EQ(*getAlias("agent-port", "b"), "vek_b.agent-port");
  EXPECT_EQ(getAlias("freq", "").error(), "unable to find alias for key freq");
}

TEST(ConfigValues, SectionsInstancesAndPrecedence) {
  const std::string twoClusters =
      "[cluster]\nhost = \"plain\"\nport = 3001\n[cluster_a]\nhost = \"inst-a\"\n"
      "user = \"ua\"\n";
  {
    auto a = apply({"start"}, twoClusters);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"plain:3001"}));
    EXPECT_EQ(a.conf.User, "");
  }
  {
    auto a = apply({"start", "--instance", "a"}, twoClusters);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"inst-a:3000"}));
    EXPECT_EQ(a.conf.User, "ua");
  }
  {
    // The file wins over the command line; configured hosts follow command-line hosts.
    auto a = apply({"start", "-p", "4000", "-h", "cli", "-U", "cli-user"},
                   "[cluster]\nport = 3001\nhost = \"conf1,conf2:5\"\nuser = \"file-user\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"cli:3001", "conf1:3001", "conf2:5"}));
    EXPECT_EQ(a.conf.User, "file-user");
  }
  {
    // A top-level key takes the place of its section key.
    auto a = apply({"start", "-h", "x"}, "port = 3002\n[cluster]\nport = 3001\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:3002"}));
  }
  {
    // Keys are matched without regard to case.
    auto a = apply({"start", "-h", "x"}, "[CLUSTER]\nPORT = 3005\nTLS-Name = \"t\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:t:3005"}));
  }
}

TEST(ConfigValues, TopLevelInstanceKeyHasNoEffect) {
  // The file is read with the instance of the command line, whatever the file says.
  auto a = apply({"start", "-h", "x"},
                 "instance = \"a\"\n[cluster]\nport = 3001\nuser = \"u\"\n"
                 "[cluster_a]\nport = 4001\npassword = \"b64:!!\"\n");
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:3001"}));
  EXPECT_EQ(a.conf.User, "u");
  EXPECT_EQ(a.conf.Password, "");
}

TEST(ConfigValues, AgentSectionTopLevelKeysAndForms) {
  {
    auto a = apply({"start"}, "freq = 5\n[vek]\nagent-port = 9000\nstore-file = \"/s\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.parsed.tree->startFlags.logFrequency, 5);
    EXPECT_EQ(a.parsed.tree->startFlags.agentPort, 9000);
    EXPECT_EQ(a.parsed.tree->startFlags.dataStorePath, "/s");
  }
  {
    auto a = apply({"log"}, "[vek]\nstore-file = \"/from/conf\"\n[other-tool]\nx = 1\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.parsed.tree->logFlags.logFile, "/from/conf");
  }
  {
    setenv("VEK_CONF_PASS", "p4ss", 1);
    auto a = apply({"data"},
                   "[cluster]\npassword = \"env:VEK_CONF_PASS\"\ntls-enable = true\n"
                   "tls-protocols = \"all\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.conf.Password, "p4ss");
    EXPECT_EQ(a.conf.TLSProtocolsMinVersion, client::kTLSv1_0);
  }
  {
    auto a = apply({"start", "-p", "4000", "-h", "x"}, "");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:4000"}));
  }
}

struct MessageCase {
  std::string name;
  std::string toml;  // empty name of file below means: no file at all
  std::vector<std::string> args;
  int status;
  std::vector<std::string> errHas;
};

class ConfigMessages : public ::testing::TestWithParam<MessageCase> {};

// "a.a.a...": a dotted key `depth` tables deep.
std::string deepKey(int depth) {
  std::string key = "a";
  for (int i = 1; i < depth; ++i) key += ".a";
  return key;
}

TEST_P(ConfigMessages, StatusAndStandardError) {
  const auto& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("--config-file");
  args.push_back(c.toml == "<missing>" ? "/nonexistent/vek.toml" : fixture(c.name, c.toml));
  auto r = vek::testing::RunProgram(vek::testing::VekBinary(), args);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  if (c.status == 125) {
    // Every line on standard error is an error-level log line.
    for (const auto& line : vek::testing::Lines(r.err)) {
      if (line.empty() || line[0] == '\t') continue;
      EXPECT_NE(line.find("level=error"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigMessages,
    ::testing::Values(
        MessageCase{"missing", "<missing>", {"log"}, 125, {"Failed to read config file: "}},
        MessageCase{"not_toml", "x = [\n", {"log"}, 125, {"Failed to read config file: "}},
        MessageCase{"unknown_cluster_key",
                    "[cluster]\nhosts = \"a\"\n",
                    {"log"},
                    125,
                    {"msg=Invalid config file", "msg=- cluster: ", "hosts"}},
        MessageCase{"port_as_string",
                    "[cluster]\nport = \"3000\"\n",
                    {"log"},
                    125,
                    {"msg=Invalid config file", "msg=- cluster.port: "}},
        MessageCase{"instance_section_checked",
                    "[vek_b]\nstore-file = 1\n",
                    {"log"},
                    125,
                    {"msg=- vek_b.store-file: "}},
        MessageCase{"include_only_known_keys",
                    "[include]\nfiles = \"x\"\n",
                    {"log"},
                    125,
                    {"msg=Invalid config file"}},
        MessageCase{"keys_differing_in_case",
                    "[cluster]\nport = 1\n[Cluster]\nuser = \"u\"\n",
                    {"log"},
                    125,
                    {"differs only in case"}},
        MessageCase{"top_level_port_not_a_number",
                    "port = \"x\"\n",
                    {"start"},
                    125,
                    {"msg=Failed to parse flag port: "}},
        MessageCase{"bad_host",
                    "[cluster]\nhost = \"a:x:y\"\n",
                    {"data"},
                    125,
                    {"msg=Failed to parse flag host: does not match any expected formats"}},
        MessageCase{"non_finite_number",
                    "x = nan\n",
                    {"log"},
                    125,
                    {"msg=Unable to marshal toml map to json: "}},
        // Neither a long section name nor deep nesting may exhaust the stack.
        MessageCase{"long_section_name",
                    "[cluster_" + std::string(30000, 'a') + "]\nhosts = 1\n",
                    {"log"},
                    125,
                    {"msg=Invalid config file"}},
        MessageCase{"deeply_nested_keys",
                    deepKey(20000) + " = 1\n",
                    {"log"},
                    125,
                    {"msg=Unable to marshal toml map to json: nesting deeper than"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigMessages, ValidFileIsAnnouncedExceptForLog) {
  std::string path = fixture("ok.toml", "[cluster]\nport = 3000\n[vek]\nagent-port = 1\n");
  auto data = vek::testing::RunProgram(vek::testing::VekBinary(), {"data", "--config-file", path});
  EXPECT_NE(data.out.find("level=info msg=Using config file: " + path + "\n"), std::string::npos)
      << data.out;
  // `log` logs only errors, so its standard output stays clean for its result.
  auto log = vek::testing::RunProgram(vek::testing::VekBinary(), {"log", "--config-file", path});
  EXPECT_EQ(log.out.find("Using config file"), std::string::npos) << log.out;
}

TEST(ConfigMessages, MissingDefaultFileIsSilent) {
  if (fs::exists("/etc/brontavix/bxtools.conf")) {
    GTEST_SKIP() << "this machine has a default configuration file";
  }
  auto r = vek::testing::RunProgram(vek::testing::VekBinary(), {"log"});
  EXPECT_EQ(r.err.find("config"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("config"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vek::cmd
