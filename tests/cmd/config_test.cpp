// The configuration file: reading, schema validation, precedence, through the real command
// tree in process (values) and through the built program (messages and exit status).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/conf.h"
#include "cmd/logging.h"
#include "parse_helpers.h"
#include "support/process.h"

namespace vek::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ParseCommandLine;

// Writes the text to a file in a directory named after the process id, so test processes running
// side by side do not overwrite each other's files. A second call with the same name replaces the
// content, so a path may be reused only when its earlier content is no longer needed.
std::string fixture(const std::string& name, const std::string& toml) {
  fs::path dir = fs::path(::testing::TempDir()) / ("vek-config-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path path = dir / name;
  // The unnamed stream is closed at the end of this statement, so the file is complete before its
  // path is handed out.
  std::ofstream(path, std::ios::binary) << toml;
  return path.string();
}

// Parses the command line with --config-file <fixture> added and applies the file.
struct Applied {
  // Kept in the result so that tests can look at the flags in its tree after the file has been
  // applied.
  testing::Parsed parsed;
  // Result of initConfig: 0 when the file was accepted, 125 when it was refused. It stays -1 if
  // the command line did not parse, so a check for 0 catches that as well.
  int status = -1;
  client::BrontavixConfig conf;
};

// Runs the steps in process: parse the command line, let initConfig bring the file's values into
// the flags of the tree, then build the client configuration from the connection flags. Each call
// rewrites the same c.toml, which is read before the call returns.
Applied apply(std::vector<std::string> args, const std::string& toml) {
  args.push_back("--config-file");
  args.push_back(fixture("c.toml", toml));
  Applied a;
  a.parsed = ParseCommandLine(args);
  // Without a command there is nothing to apply the file to; the caller sees status -1.
  if (a.parsed.command == nullptr) return a;
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call and thrown away, so expected refusals do not
  // clutter the test output.
  a.status = initConfig(*a.parsed.tree, *a.parsed.command);
  ::testing::internal::GetCapturedStderr();
  // Has to follow initConfig, or the configuration would hold only the values of the command line.
  // It also runs when the file was refused, so check status before trusting conf.
  setBrontavixConf(a.conf, a.parsed.tree->connection);
  return a;
}

// Gives the seeds as text in their order, so a single comparison covers host, optional TLS name,
// port and sequence, as in "x:t:3005".
std::vector<std::string> seedTexts(const client::BrontavixConfig& conf) {
  std::vector<std::string> texts;
  for (const auto& s : conf.Seeds) texts.push_back(s->String());
  return texts;
}

// An alias is the section and key under which the file holds an option. The instance is added to
// the section name after an underscore, so host with instance "a" is cluster_a.host, while an
// empty instance gives the plain section.
TEST(GetAlias, Keys) {
  EXPECT_EQ(*getAlias("host", ""), "cluster.host");
  EXPECT_EQ(*getAlias("host", "a"), "cluster_a.host");
  EXPECT_EQ(*getAlias("store-file", ""), "vek.store-file");
  EXPECT_EQ(*getAlias("agent-port", "b"), "vek_b.agent-port");
  // freq belongs to no section, so the lookup returns an error; the file can still set it as a
  // top-level key, as AgentSectionTopLevelKeysAndForms does.
  EXPECT_EQ(getAlias("freq", "").error(), "unable to find alias for key freq");
}

TEST(ConfigValues, SectionsInstancesAndPrecedence) {
  const std::string twoClusters =
      "[cluster]\nhost = \"plain\"\nport = 3001\n[cluster_a]\nhost = \"inst-a\"\n"
      "user = \"ua\"\n";
  {
    // With no instance only [cluster] is read, so the user of [cluster_a] must not show up.
    auto a = apply({"start"}, twoClusters);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"plain:3001"}));
    EXPECT_EQ(a.conf.User, "");
  }
  {
    auto a = apply({"start", "--instance", "a"}, twoClusters);
    ASSERT_EQ(a.status, 0);
    // The instance section does not fall back to [cluster]: port 3001 is ignored and the seed gets
    // the default 3000.
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"inst-a:3000"}));
    EXPECT_EQ(a.conf.User, "ua");
  }
  {
    // The file wins over the command line; configured hosts follow command-line hosts.
    auto a = apply({"start", "-p", "4000", "-h", "cli", "-U", "cli-user"},
                   "[cluster]\nport = 3001\nhost = \"conf1,conf2:5\"\nuser = \"file-user\"\n");
    ASSERT_EQ(a.status, 0);
    // Port 3001 from the file replaces 4000 even for the host given on the command line. conf2
    // keeps 5, because a port written with a host goes before the general one.
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"cli:3001", "conf1:3001", "conf2:5"}));
    EXPECT_EQ(a.conf.User, "file-user");
  }
  {
    // A top-level key takes the place of its section key.
    auto a = apply({"start", "-h", "x"}, "port = 3002\n[cluster]\nport = 3001\n");
    ASSERT_EQ(a.status, 0);
    // 3002 comes from the top-level key; 3001 from the section is passed over.
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:3002"}));
  }
  {
    // Keys are matched without regard to case.
    auto a = apply({"start", "-h", "x"}, "[CLUSTER]\nPORT = 3005\nTLS-Name = \"t\"\n");
    ASSERT_EQ(a.status, 0);
    // The middle part is the TLS name, which shows that both the section and its keys were found
    // despite their capitals.
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:t:3005"}));
  }
}

TEST(ConfigValues, TopLevelInstanceKeyHasNoEffect) {
  // The file is read with the instance of the command line, whatever the file says.
  auto a = apply({"start", "-h", "x"},
                 "instance = \"a\"\n[cluster]\nport = 3001\nuser = \"u\"\n"
                 "[cluster_a]\nport = 4001\npassword = \"b64:!!\"\n");
  ASSERT_EQ(a.status, 0);
  // Port 3001 and user "u" come from [cluster]; 4001 would mean that the instance key in the file
  // had been followed.
  EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:3001"}));
  EXPECT_EQ(a.conf.User, "u");
  // The password in [cluster_a] is not valid base64, so status 0 and an empty password together
  // show that it was never used.
  EXPECT_EQ(a.conf.Password, "");
}

TEST(ConfigValues, AgentSectionTakesTheListenAddressAndWebConfiguration) {
  EXPECT_EQ(*getAlias("web-config-file", ""), "vek.web-config-file");
  EXPECT_EQ(*getAlias("agent-address", "b"), "vek_b.agent-address");
  auto a = apply({"start"},
                 "[vek]\nagent-address = \"::1\"\nweb-config-file = \"/etc/w.yml\"\n"
                 "[vek_b]\nagent-address = \"10.0.0.1\"\n");
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.parsed.tree->startFlags.agentAddress, "::1");
  EXPECT_EQ(a.parsed.tree->startFlags.webConfigFile, "/etc/w.yml");
  // Both are texts: a number is refused like any value of the wrong type.
  EXPECT_EQ(apply({"start"}, "[vek]\nagent-address = 1\n").status, 125);
  // No --instance is given here, yet the file is refused: instance sections are checked against
  // the schema even when they are not selected.
  EXPECT_EQ(apply({"start"}, "[vek_b]\nweb-config-file = true\n").status, 125);
}

TEST(ConfigValues, AgentSectionTopLevelKeysAndForms) {
  {
    // Covers a key outside the sections together with keys inside [vek]; freq has no section alias
    // and is read from the top level.
    auto a = apply({"start"}, "freq = 5\n[vek]\nagent-port = 9000\nstore-file = \"/s\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.parsed.tree->startFlags.logFrequency, 5);
    EXPECT_EQ(a.parsed.tree->startFlags.agentPort, 9000);
    EXPECT_EQ(a.parsed.tree->startFlags.dataStorePath, "/s");
  }
  {
    // The same store-file key feeds a different flag for each command, logFile here and
    // dataStorePath for start. The unknown section [other-tool] is accepted, unlike an unknown key
    // inside a known section.
    auto a = apply({"log"}, "[vek]\nstore-file = \"/from/conf\"\n[other-tool]\nx = 1\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.parsed.tree->logFlags.logFile, "/from/conf");
  }
  {
    // Must be set before apply, which resolves the "env:" form of the password while building the
    // configuration. The variable stays set for the rest of the test process.
    setenv("VEK_CONF_PASS", "p4ss", 1);
    auto a = apply({"data"},
                   "[cluster]\npassword = \"env:VEK_CONF_PASS\"\ntls-enable = true\n"
                   "tls-protocols = \"all\"\n");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.conf.Password, "p4ss");
    // "all" includes the oldest protocol on offer, so the minimum version drops to TLS 1.0.
    EXPECT_EQ(a.conf.TLSProtocolsMinVersion, client::kTLSv1_0);
  }
  {
    // An empty file is valid and overrides nothing, so the command line's port 4000 stands.
    auto a = apply({"start", "-p", "4000", "-h", "x"}, "");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(seedTexts(a.conf), (std::vector<std::string>{"x:4000"}));
  }
}

struct MessageCase {
  // Serves both as the name of the test and as the name of the fixture file, so it must be unique
  // and made of letters, digits and underscores only.
  std::string name;
  std::string toml;  // empty name of file below means: no file at all
  std::vector<std::string> args;
  int status;
  // Each text must appear somewhere on standard error, in whatever order.
  std::vector<std::string> errHas;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ConfigMessages : public ::testing::TestWithParam<MessageCase> {};

// "a.a.a...": a dotted key `depth` tables deep.
std::string deepKey(int depth) {
  std::string key = "a";
  // Starts at 1 because the key already holds its first part: deepKey(3) appends twice and gives
  // "a.a.a".
  for (int i = 1; i < depth; ++i) key += ".a";
  return key;
}

TEST_P(ConfigMessages, StatusAndStandardError) {
  const auto& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("--config-file");
  // The text "<missing>" is a marker and not file content: it selects a path that does not exist,
  // while other texts are written to a fixture file.
  args.push_back(c.toml == "<missing>" ? "/nonexistent/vek.toml" : fixture(c.name, c.toml));
  auto r = vek::testing::RunProgram(vek::testing::VekBinary(), args);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  if (c.status == 125) {
    // Every line on standard error is an error-level log line.
    for (const auto& line : vek::testing::Lines(r.err)) {
      // Blank lines and lines that begin with a tab carry no level of their own, so they are left
      // out of the check.
      if (line.empty() || line[0] == '\t') continue;
      EXPECT_NE(line.find("level=error"), std::string::npos) << line;
    }
  }
}

// The rows cover the stages at which a file can be refused: reading it, turning it into JSON,
// checking the schema and setting the flags. A port of the wrong type inside [cluster] already
// fails the schema, while a top-level one fails only when the flag is set, which is why that row
// runs start, a command that has the port option.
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
  // Only the announcement is checked, not the status, so the test does not depend on whether data
  // can reach a cluster.
  EXPECT_NE(data.out.find("level=info msg=Using config file: " + path + "\n"), std::string::npos)
      << data.out;
  // `log` logs only errors, so its standard output stays clean for its result.
  auto log = vek::testing::RunProgram(vek::testing::VekBinary(), {"log", "--config-file", path});
  EXPECT_EQ(log.out.find("Using config file"), std::string::npos) << log.out;
}

// The file still wins over the command line, but says so: one warning line on standard error
// naming the option, the file's key and the value used (never a secret's), and nothing else
// changes. Values the command line and the file agree on, and lists the file only adds to, are
// not overridden.
TEST(ConfigMessages, OverriddenCommandLineValuesAreNamed) {
  // The store exists but is empty, so commands pointed at it by the file have something to read.
  const std::string confStore = fixture("conf.store", "");
  // An address on a port that was just found free, so the data rows do not depend on a running
  // cluster; their exit status is not checked.
  const std::string unused = "127.0.0.1:" + std::to_string(vek::testing::FreePort());
  // The two dashes limit the match to warnings that begin with an option name, so warnings about
  // other matters are not counted.
  const std::string warning = "level=warning msg=--";
  const struct {
    const char* what;
    std::string toml;
    std::vector<std::string> args;
    std::string warned;  // the message after "msg=", or empty: no warning
  } cases[] = {
      {"agent section",
       "[vek]\nstore-file = \"" + confStore + "\"\n",
       {"log", "-f", "/nonexistent/other.store"},
       "--store-file given on the command line is overridden by vek.store-file in the "
       "configuration file: using \"" +
           confStore + "\""},
      {"top-level key",
       "store-file = \"" + confStore + "\"\n",
       {"log", "--store-file", "/nonexistent/other.store"},
       "--store-file given on the command line is overridden by store-file in the configuration "
       "file: using \"" +
           confStore + "\""},
      {"instance section",
       "[vek_b]\nstore-file = \"" + confStore + "\"\n",
       {"report", "--instance", "b", "-f", "/nonexistent/other.store"},
       "--store-file given on the command line is overridden by vek_b.store-file in the "
       "configuration file: using \"" +
           confStore + "\""},
      {"integer",
       "[cluster]\nport = 3001\n",
       {"data", "-h", unused, "-p", "4000"},
       "--port given on the command line is overridden by cluster.port in the configuration file: "
       "using \"3001\""},
      {"switch",
       "[cluster]\ntls-enable = false\n",
       {"data", "-h", unused, "--tls-enable"},
       "--tls-enable given on the command line is overridden by cluster.tls-enable in the "
       "configuration file: using \"false\""},
      {"secret",
       "[cluster]\npassword = \"file-s3cret\"\n",
       {"data", "-h", unused, "-U", "u", "-P", "cli-s3cret"},
       "--password given on the command line is overridden by cluster.password in the "
       "configuration file: using (not shown)"},
      {"same value", "[vek]\nstore-file = \"" + confStore + "\"\n", {"log", "-f", confStore}, ""},
      {"not on the command line", "[vek]\nstore-file = \"" + confStore + "\"\n", {"log"}, ""},
      {"hosts are added, not replaced",
       "[cluster]\nhost = \"127.0.0.1:1\"\n",
       {"data", "-h", unused},
       ""},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same file, which works because the program of the round before has
    // already ended.
    const std::string conf = fixture("override.toml", c.toml);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config-file", conf});
    auto r = vek::testing::RunProgram(vek::testing::VekBinary(), args);
    std::vector<std::string> warnings;
    for (const auto& line : vek::testing::Lines(r.err)) {
      if (line.find(warning) != std::string::npos) warnings.push_back(line);
    }
    // Rows without an expected warning are finished here; the checks below need exactly one
    // warning line.
    if (c.warned.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.what << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.what << "\n" << r.err;
    // Compares the end of the line, so whatever the logger puts before the level does not matter,
    // but extra text after the message fails.
    EXPECT_TRUE(warnings[0].ends_with("level=warning msg=" + c.warned)) << c.what << "\n"
                                                                        << warnings[0];
    // The password in the file and the one on the command line both contain "s3cret", so a single
    // search on each stream finds a leak of either.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << c.what;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << c.what;
  }
}

// Beside its warning, an overridden option changes nothing: `log` reads the configured store
// with the same output and status as without the option.
TEST(ConfigMessages, OverrideWarningChangesNothingElse) {
  // The inner call runs first and creates the empty store, whose path then goes into the
  // configuration file.
  const std::string conf =
      fixture("same.toml", "[vek]\nstore-file = \"" + fixture("same.store", "") + "\"\n");
  auto plain = vek::testing::RunProgram(vek::testing::VekBinary(), {"log", "--config-file", conf});
  auto overridden = vek::testing::RunProgram(
      vek::testing::VekBinary(), {"log", "-f", "/nonexistent/x.store", "--config-file", conf});
  EXPECT_EQ(overridden.status, plain.status);
  EXPECT_EQ(overridden.out, plain.out);
  // Pins the actual result, so that the comparisons above cannot pass merely because both runs
  // failed in the same way.
  EXPECT_EQ(plain.out, "{\n  \"count\": 0,\n  \"entries\": []\n}\n");
  EXPECT_EQ(plain.err, "");
  // The plain run leaves standard error empty, so this one line is the whole difference between
  // the two runs.
  ASSERT_EQ(vek::testing::Lines(overridden.err).size(), 1u) << overridden.err;
  EXPECT_NE(overridden.err.find("level=warning msg=--store-file given on the command line"),
            std::string::npos)
      << overridden.err;
}

TEST(ConfigMessages, MissingDefaultFileIsSilent) {
  // The program is run without --config-file below and would read this file if it existed, so the
  // result would depend on the machine.
  if (fs::exists("/etc/brontavix/bxtools.conf")) {
    GTEST_SKIP() << "this machine has a default configuration file";
  }
  auto r = vek::testing::RunProgram(vek::testing::VekBinary(), {"log"});
  // Searches for the bare word, so that a message in other wording about the configuration is
  // caught as well.
  EXPECT_EQ(r.err.find("config"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("config"), std::string::npos) << r.out;
}

TEST(ConfigMessages, ParserErrorsStayOnOneLine) {
  // toml++ describes an error on two lines; each log line must stay one line.
  for (const std::string toml : {"x = [\n", "[cluster\nport = 1\n", "a = \"unterminated\n"}) {
    auto r = vek::testing::RunProgram(vek::testing::VekBinary(),
                                      {"log", "--config-file", fixture("broken.toml", toml)});
    EXPECT_EQ(r.status, 125) << toml;
    auto lines = vek::testing::Lines(r.err);
    // One line in total means that neither a line break inside the parser's message nor a second
    // message got through.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("level=error msg=Failed to read config file: "), std::string::npos)
        << lines[0];
    // The position of the error must survive the joining into one line.
    EXPECT_NE(lines[0].find("(error occurred at line"), std::string::npos) << lines[0];
  }
}

// What initConfig did with a default configuration file, in a child process.
struct DefaultRun {
  // Exit status of the child, or 128 plus the signal number if a signal ended it; -1 if no pipe
  // could be made. The child uses 98 when its command line did not parse and 99 when it could not
  // change user.
  int status = -1;
  std::string err;
};

// Applies `defaultFile` as the default configuration file of `vek start` in a child process,
// logging as the program does. `unprivileged`: the child runs as user nobody when the test runs
// as root, so that file permissions apply to it as to an operator who is not root.
DefaultRun applyDefault(const std::string& defaultFile, bool unprivileged) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    // Only root can change user. Started by another user, the child keeps that user, to whom file
    // permissions apply already.
    if (unprivileged && ::geteuid() == 0) {
      // The order matters: groups first, then group id, then user id, because after setuid the
      // process no longer has the right to change its groups. If a step fails the child exits,
      // since going on as root would make the permission checks meaningless.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(99);
      }
    }
    // Comes after standard error has been redirected, so the log lines go into the pipe and reach
    // the parent.
    configureLogging("start", false);
    // The child leaves through _exit in either case, which skips the exit handlers and the stream
    // buffers copied from the test process; otherwise buffered test output could be written twice.
    auto parsed = testing::ParseCommandLine({"start"});
    ::_exit(parsed.command == nullptr ? 98
                                      : initConfig(*parsed.tree, *parsed.command, defaultFile));
  }
  ::close(pipeFds[1]);
  DefaultRun run;
  char buf[4096];
  // Ends when the child has closed its end of the pipe, which can be seen only because the parent
  // closed its own copy of the write end first. Reading comes before waitpid, since a child that
  // filled the pipe would block while the parent waited for it.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) run.err.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child ended by signal 11 gives 139, which no row expects.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(DefaultConfigFile, MissingOrUnreadableIsPassedOverInvalidIsRefused) {
  fs::path dir = fs::path(::testing::TempDir()) / ("vek-default-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a-directory.conf");
  // Others must be able to enter the directory, or the child running as nobody would be denied
  // every file in it and not just the private one.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Writes the content first and sets the permissions afterwards, because a file with no
  // permissions could no longer be opened for writing by an ordinary user.
  auto file = [&](const std::string& name, const std::string& content, fs::perms perms) {
    fs::path path = dir / name;
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path.string();
  };
  const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* what;
    std::string path;
    // 0 when the command goes on, with or without the file; 125 when the file was read but
    // refused.
    int status;
    // Parts of the first lines on standard error, in order. With status 0 these are all the
    // lines; with 125 further lines may follow (one per schema violation), all at error level.
    std::vector<std::string> errLines;
  } cases[] = {
      {"missing", (dir / "none.conf").string(), 0, {}},
      {"kept from other users",
       file("private.conf", "[cluster]\nport = 3001\n", fs::perms::none),
       0,
       {"level=warning msg=Unable to read config file, going on without it: open " +
        (dir / "private.conf").string() + ": Permission denied"}},
      {"a directory",
       (dir / "a-directory.conf").string(),
       0,
       {"level=warning msg=Unable to read config file, going on without it: read "}},
      {"not TOML",
       file("broken.conf", "x = [\n", readable),
       125,
       {"level=error msg=Failed to read config file: "}},
      {"against the schema",
       file("invalid.conf", "[cluster]\nhosts = \"a\"\n", readable),
       125,
       {"level=error msg=Invalid config file", "level=error msg=- cluster: "}},
      {"valid", file("valid.conf", "[cluster]\nport = 3001\n", readable), 0, {}},
  };
  for (const auto& c : cases) {
    // Asks for the unprivileged child because root can read a file whatever its permissions, and
    // the private file would then be applied without a warning.
    auto run = applyDefault(c.path, true);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    auto lines = vek::testing::Lines(run.err);
    if (c.status == 0) {
      // The counts must match exactly, so the missing file and the valid one, which list no lines,
      // must leave standard error empty.
      EXPECT_EQ(lines.size(), c.errLines.size()) << c.what << "\n" << run.err;
    } else {
      for (const auto& line : lines) {
        EXPECT_NE(line.find("level=error msg="), std::string::npos) << c.what << "\n" << line;
      }
    }
    // Guards the loop below, which uses the same index for both lists; the count check above
    // reports a mismatch but does not stop the test.
    ASSERT_GE(lines.size(), c.errLines.size()) << c.what << "\n" << run.err;
    for (std::size_t i = 0; i < c.errLines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.errLines[i]), std::string::npos) << c.what << "\n" << lines[i];
    }
  }
  // The private file can be deleted too, since deleting needs write permission on the directory
  // and not on the file.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vek::cmd
