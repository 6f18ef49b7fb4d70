// The systemd unit and the example configuration file of the package, checked with systemd's
// own analyser and the real program; and the unit's command line, with the example configured
// as an operator would, against a simulated cluster.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "bxsim/cluster.h"
#include "cmd/conf.h"
#include "packaging/tools.h"
#include "support/process.h"
#include "support/sim_cluster.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kUnit = kSourceDir / "packaging" / "vek.service";
const fs::path kExample = kSourceDir / "packaging" / "bxtools.conf";
const fs::path kDefaults = kSourceDir / "packaging" / "default" / "vek";
constexpr std::string_view kInstalledVek = "/usr/bin/vek";
constexpr std::string_view kInstalledConfig = "/etc/brontavix/bxtools.conf";

// The value of the unit's `key`= (the first), split at blanks.
std::vector<std::string> unitWords(std::string_view key) {
  std::istringstream unit(ReadFile(kUnit));
  const std::string prefix = std::string(key) + "=";
  std::string line;
  while (std::getline(unit, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    return argv;
  }
  return {};
}

std::vector<std::string> execStart() { return unitWords("ExecStart"); }

// The variables of an environment file as systemd reads one (EnvironmentFile=): KEY=VALUE lines,
// "#" comments and blank lines left out, a value's enclosing double quotes taken off.
std::map<std::string, std::string> environmentFile(const std::string& text) {
  std::map<std::string, std::string> vars;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    vars[line.substr(0, eq)] = value;
  }
  return vars;
}

// The command line systemd runs for `words` of ExecStart=: a word "$NAME" becomes the
// variable's value split at blanks (none when it is empty or unset), as systemd expands it.
std::vector<std::string> expanded(const std::vector<std::string>& words,
                                  const std::map<std::string, std::string>& vars) {
  std::vector<std::string> argv;
  for (const std::string& word : words) {
    if (!word.starts_with("$") || word.starts_with("${")) {
      argv.push_back(word);
      continue;
    }
    auto it = vars.find(word.substr(1));
    if (it == vars.end()) continue;
    std::istringstream split(it->second);
    for (std::string w; split >> w;) argv.push_back(w);
  }
  return argv;
}

TEST(Unit, RunsStartWithTheDefaultConfigurationFileAndTheDefaultsFilesArgs) {
  EXPECT_EQ(execStart(),
            (std::vector<std::string>{std::string(kInstalledVek), "start", "--config-file",
                                      std::string(kInstalledConfig), "$ARGS"}));
  std::string unit = ReadFile(kUnit);
  for (const char* line :
       {"\nUser=vek\n", "\nRestart=on-failure\n", "\nLogsDirectory=brontavix\n",
        "\nWantedBy=multi-user.target\n", "\nEnvironmentFile=-/etc/default/vek\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // systemctl reload: SIGHUP to the agent, which reloads and never ends on it.
  EXPECT_EQ(unitWords("ExecReload"), (std::vector<std::string>{"/bin/kill", "-HUP", "$MAINPID"}));
  // The defaults file as shipped adds nothing, and says how to add options.
  const auto shipped = environmentFile(ReadFile(kDefaults));
  EXPECT_EQ(shipped, (std::map<std::string, std::string>{{"ARGS", ""}}));
  EXPECT_EQ(expanded(execStart(), shipped),
            (std::vector<std::string>{std::string(kInstalledVek), "start", "--config-file",
                                      std::string(kInstalledConfig)}));
  EXPECT_NE(ReadFile(kDefaults).find("\n#   ARGS=\""), std::string::npos);
}

TEST(Unit, ExposureIsAtMostOneAndAHalf) {
  ASSERT_FALSE(Tool("systemd-analyze").empty()) << "run scripts/install-deps.sh";
  RunResult r = RunProgram(Tool("systemd-analyze"), {"security", "--offline=true", kUnit.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  static const std::regex overall(R"(Overall exposure level for vek\.service: (\d+\.\d+))");
  ASSERT_TRUE(std::regex_search(r.out, m, overall)) << r.out << r.err;
  EXPECT_LE(std::stod(m[1]), 1.5) << r.out;
}

// verify also checks that the program of ExecStart= exists, so the copy checked here names the
// program just built instead of /usr/bin/vek (the package test verifies the installed unit).
TEST(Unit, PassesVerify) {
  ASSERT_FALSE(Tool("systemd-analyze").empty()) << "run scripts/install-deps.sh";
  ScratchDir dir;
  std::string unit = ReadFile(kUnit);
  std::string exec = "ExecStart=" + std::string(kInstalledVek) + " ";
  auto at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "ExecStart=" + VekBinary() + " ");
  WriteFile(dir.Path() / "vek.service", unit);
  RunResult r = RunProgram(Tool("systemd-analyze"),
                           {"verify", "--man=no", (dir.Path() / "vek.service").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The example with `key = value` set for each entry of `values` (uncommenting the key's line),
// or with every commented key uncommented as it stands when `values` is empty.
std::string configured(const std::map<std::string, std::string>& values, bool all = false) {
  static const std::regex commented(R"(^# ([a-z][a-z-]*) = (.*)$)");
  std::istringstream example(ReadFile(kExample));
  std::string out;
  std::set<std::string> done;
  for (std::string line; std::getline(example, line);) {
    std::smatch m;
    if (std::regex_match(line, m, commented)) {
      std::string key = m[1];
      if (values.count(key)) {
        line = key + " = " + values.at(key);
        done.insert(key);
      } else if (all) {
        line = key + " = " + m[2].str();
      }
    }
    out += line + "\n";
  }
  EXPECT_EQ(done.size(), values.size()) << "a key is missing from the example";
  return out;
}

struct ConfigCase {
  const char* what;
  std::string content;
  int status;
  const char* stderrHas;  // empty: standard error stays empty
};

// `vek --config-file FILE help` reads and validates the file without a cluster.
TEST(ExampleConfig, PassesTheProgramsValidation) {
  ScratchDir dir;
  const ConfigCase cases[] = {
      {"as shipped", ReadFile(kExample), 0, ""},
      {"with every key uncommented", configured({}, true), 0, ""},
      {"with a key the schema refuses", configured({}, true) + "\n[cluster_x]\nhosts = \"a\"\n",
       125, "Invalid config file"},
      {"with a value of the wrong type", configured({{"port", "\"3000\""}}), 125,
       "Invalid config file"},
  };
  for (const ConfigCase& c : cases) {
    fs::path file = dir.Path() / "bxtools.conf";
    WriteFile(file, c.content);
    RunResult r = RunProgram(VekBinary(), {"--config-file", file.string(), "help"});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (*c.stderrHas == '\0') {
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_NE(r.out.find("Using config file: " + file.string()), std::string::npos) << c.what;
    } else {
      EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.what << "\n" << r.err;
    }
  }
}

// Every option that the file can set is there, commented, for the operator to fill in.
TEST(ExampleConfig, ShowsEveryKeyTheProgramReads) {
  std::string example = ReadFile(kExample);
  EXPECT_NE(example.find("\n[cluster]\n"), std::string::npos);
  EXPECT_NE(example.find("\n[vek]\n"), std::string::npos);
  std::set<std::string> keys;
  for (const char* command : {"data", "log", "report", "start"}) {
    for (const std::string& option : HelpOptions(command)) {
      std::string name = option.substr(2);
      if (option.starts_with("--") && (cmd::isClusterConfig(name) || cmd::isVekConfig(name))) {
        keys.insert(name);
      }
    }
  }
  EXPECT_EQ(keys.size(), 17u);
  for (const std::string& key : keys) {
    EXPECT_NE(example.find("\n# " + key + " = "), std::string::npos) << key;
  }
}

// What the README has an operator do: name the cluster in the example configuration and run
// the unit's command line. The agent checks its store, connects and serves the API.
TEST(UnitCommandLine, ServesTheApiWithTheExampleConfigured) {
  bxsim::Cluster cluster(OneNamespaceCluster("pkgtest", 500, 204800));
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(2));
  ScratchDir dir;
  std::string seed = cluster.Seeds().front();
  int port = FreePort();
  fs::path store = dir.Path() / "store" / "vek.store";
  fs::path config = dir.Path() / "bxtools.conf";
  WriteFile(config, configured({{"host", "\"" + seed + "\""},
                                {"agent-port", std::to_string(port)},
                                {"store-file", "\"" + store.string() + "\""}}));

  std::vector<std::string> argv = expanded(execStart(), environmentFile(ReadFile(kDefaults)));
  ASSERT_EQ(argv.size(), 4u);
  argv.erase(argv.begin());
  argv.back() = config.string();
  BackgroundProcess agent(VekBinary(), argv);

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/";
  auto get = [&](const std::string& route) {
    return RunProgram("/usr/bin/curl", {"-s", "--max-time", "5", url + route}).out;
  };
  ASSERT_TRUE(BackgroundProcess::WaitUntil([&] { return get("ping") == "ping"; }, 20s))
      << agent.Out() << agent.Err();
  EXPECT_EQ(get("entries"), "{\"count\":0,\"entries\":[]}");
  EXPECT_TRUE(fs::exists(store));
  agent.Stop();

  std::string out = agent.Out();
  EXPECT_NE(out.find("msg=Using config file: " + config.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=Seed Node(s): " + seed + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=Starting Server on port " + std::to_string(port) + "."),
            std::string::npos)
      << out;
  EXPECT_EQ(agent.Err(), "");
}

// An operator adds options in /etc/default/vek, as README shows: the unit's command line, with
// ARGS from the defaults file, serves the API where ARGS says, with the configuration file as
// the packaged example (which names neither the port nor the listen address).
TEST(UnitCommandLine, TakesOptionsFromTheDefaultsFile) {
  bxsim::Cluster cluster(OneNamespaceCluster("pkgargs", 100, 4096));
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(1));
  ScratchDir dir;
  const int port = FreePort();
  const fs::path store = dir.Path() / "vek.store";
  const fs::path config = dir.Path() / "bxtools.conf";
  WriteFile(config, ReadFile(kExample));
  // The shipped file with its ARGS line set, as an operator edits it.
  std::string defaults = ReadFile(kDefaults);
  const std::string args = "-h " + cluster.Seeds().front() + " --agent-address 127.0.0.1 -a " +
                           std::to_string(port) + " --store-file " + store.string();
  const auto at = defaults.find("\nARGS=\"\"\n");
  ASSERT_NE(at, std::string::npos);
  defaults.replace(at, 10, "\nARGS=\"" + args + "\"\n");

  std::vector<std::string> argv = expanded(execStart(), environmentFile(defaults));
  ASSERT_EQ(argv.size(), 4u + 8u);
  argv.erase(argv.begin());
  argv[2] = config.string();
  BackgroundProcess agent(VekBinary(), argv);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/ping";
  ASSERT_TRUE(BackgroundProcess::WaitUntil(
      [&] {
        return RunProgram("/usr/bin/curl", {"-s", "--max-time", "5", url}).out == "ping";
      },
      20s))
      << agent.Out() << agent.Err();
  EXPECT_TRUE(fs::exists(store));
  agent.Stop();
  EXPECT_NE(agent.Out().find("msg=Seed Node(s): " + cluster.Seeds().front() + "\n"),
            std::string::npos)
      << agent.Out();
  EXPECT_EQ(agent.Err(), "");
}

}  // namespace
}  // namespace vek::testing
