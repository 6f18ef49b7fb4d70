// Runs the built program with command lines and checks exit status and both streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "vek/build_settings.h"

namespace vek::testing {
namespace {

// One row of the table run by StatusAndStreams. Rows are filled in by position, so a row that
// needs a late field such as dev must also spell out outEmpty and errEmpty, and a field inserted
// in the middle would shift the values of existing rows.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // Compared exactly; the rows expect 0 for help and 1 for a command line that is refused.
  int status;
  std::vector<std::string> outHas;  // each must appear on standard output
  std::vector<std::string> errHas;  // each must appear on standard error
  // False means that the stream is not checked for emptiness, not that it must hold text.
  bool outEmpty = false;
  bool errEmpty = false;
  bool dev = false;  // run the development build
  // Each must be absent from standard output, which is how the rows check that a help text leaves
  // an option out.
  std::vector<std::string> outLacks = {};
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kRootLongStart = "An agent for monitoring and querying the unique data usage";

// The meaning of -h depends on the command: it is help on the root, log and report, but on start
// and data it is the host option and needs a value. So `start -h` must fail, and the rows for help
// on start use -u.
std::vector<Case> cases() {
  return {
      {"no arguments prints root help",
       {},
       0,
       {kRootLongStart, "data", "log", "start", "--config-file", "--instance", "-u, --help",
        "-V, --version"},
       {},
       false,
       true},
      {"-h is help on the root", {"-h"}, 0, {kRootLongStart}, {}, false, true},
      {"--help on the root", {"--help"}, 0, {kRootLongStart}, {}, false, true},
      {"-h is help on log",
       {"log", "-h"},
       0,
       {"Filters entries in a specified entries file", "--store-file", "--start", "--end", "--key",
        "--val", "--config-file"},
       {},
       false,
       true},
      {"-h is help on report",
       {"report", "-h"},
       0,
       {"Sums up the entries of a store file", "--store-file", "--start", "--end", "--by",
        "--format", "--namespaces"},
       {},
       false,
       true},
      {"-u is help on start",
       {"start", "-u"},
       0,
       {"Starts the agent", "--store-file", "--agent-port", "--host", "--tls-protocols"},
       {},
       false,
       true,
       false,
       {"--freq", "--no-datastore", "--server-only", "--no-encryption"}},
      {"help command shows the command's help",
       {"help", "log"},
       0,
       {"Filters entries in a specified entries file"},
       {}},
      {"-h on start needs a host", {"start", "-h"}, 1, {}, {"Error:"}, true},
      {"-h on data needs a host", {"data", "-h"}, 1, {}, {"Error:"}, true},
      {"unknown command", {"bogus"}, 1, {}, {"Error:", "bogus"}, true},
      {"unknown option", {"start", "--bogus"}, 1, {}, {"Error:", "--bogus"}, true},
      {"unknown option on the root", {"--bogus"}, 1, {}, {"Error:"}, true},
      {"bad integer", {"start", "--agent-port", "x"}, 1, {}, {"Error:"}, true},
      {"production build has no -n", {"start", "-n"}, 1, {}, {"Error:", "-n"}, true},
      {"production build has no --no-encryption",
       {"start", "--no-encryption"},
       1,
       {},
       {"Error:"},
       true},
      {"development build lists its options",
       {"start", "-u"},
       0,
       {"-o, --server-only", "-n, --no-datastore", "-e, --no-encryption"},
       {},
       false,
       true,
       true,
       {"--freq"}},
  };
}

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusAndStreams) {
  const Case& c = GetParam();
  // Without arguments the program prints its help before any configuration is read.
  RunResult r = RunProgram(c.dev ? VekDevBinary() : VekBinary(),
                           c.args.empty() ? c.args : WithEmptyConfig(c.args));
  // Stops here on a timeout, because the status and streams of an unfinished run would only add
  // misleading failures.
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status) << "out:\n" << r.out << "\nerr:\n" << r.err;
  // Looks for each text on its own, so neither the order nor the spacing between the texts is
  // checked.
  for (const auto& s : c.outHas) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  for (const auto& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  for (const auto& s : c.outLacks) EXPECT_EQ(r.out.find(s), std::string::npos) << s;
  if (c.outEmpty) {
    EXPECT_EQ(r.out, "");
  }
  if (c.errEmpty) {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Vek, CommandLine, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so "-h is
                           // help on log" becomes "_h_is_help_on_log". Two rows that differ only
                           // in punctuation would get the same name, which the test library
                           // refuses.
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST(Help, ValueNamesAndDefaultsOfTheConnectionOptions) {
  // Uses the long --help because -h is the host option on data.
  RunResult r = RunProgram(VekBinary(), WithEmptyConfig({"data", "--help"}));
  ASSERT_EQ(r.status, 0);
  // Each entry is searched for separately in the whole help text, so "(default 3000)" is not tied
  // to the line of --port, and an entry must not span a place where the help is wrapped.
  const std::string expected[] = {
      "-h, --host host[:tls-name][:port][,...]",
      "The brontavix host. (default 127.0.0.1)",
      "-p, --port int",
      "(default 3000)",
      "-P, --password \"env-b64:<env-var>,b64:<b64-pass>,file:<pass-file>,<clear-pass>\"",
      "--auth INTERNAL,EXTERNAL,PKI",
      "(default INTERNAL)",
      "--tls-cafile env-b64:<cert>,b64:<cert>,<cert-file-name>",
      "--tls-capath <cert-path-name>",
      "--tls-protocols \"[[+][-]all] [[+][-]TLSv1] [[+][-]TLSv1.1] [[+][-]TLSv1.2]\"",
      "(default TLSV1.2)",
      "The brontavix user to use to connect to the brontavix cluster.",
      "https://httpd.apache.org/docs/current/mod/mod_ssl.html#sslprotocol.",
  };
  for (const auto& text : expected) EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // Wrapped at 65: "The authentication mode ... INTERNAL uses " ends the first line.
  EXPECT_NE(r.out.find("INTERNAL uses \n"), std::string::npos) << r.out;
}

TEST(Version, TwoLinesOnStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    RunResult r = RunProgram(VekBinary(), WithEmptyConfig({flag}));
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so an extra line fails too. The version comes from the build
    // settings and need not be edited here when it changes.
    EXPECT_EQ(r.out, "Brontavix Vek\nVersion " + std::string(build::kVersion) + "\n") << flag;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Version, OnASubcommandIsAcceptedAndIgnored) {
  // The version option is acted on only for the root: `log -V` runs `log`, not the version.
  RunResult r = RunProgram(VekBinary(), WithEmptyConfig({"log", "-V"}));
  // Checks only that the version text is absent; how the log run itself ends is left open.
  EXPECT_EQ(r.out.find("Brontavix Vek"), std::string::npos) << r.out;
}

TEST(Frequency, AcceptedInEveryBuildAndHiddenFromHelp) {
  for (bool dev : {false, true}) {
    std::string bin = dev ? VekDevBinary() : VekBinary();
    RunResult help = RunProgram(bin, WithEmptyConfig({"start", "--help"}));
    EXPECT_EQ(help.out.find("--freq"), std::string::npos);
    // The option parses: whatever the command then does, it is not a command-line error.
    RunResult r = RunProgram(bin, WithEmptyConfig({"start", "--freq", "5"}));
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    // A value that is not an integer must be refused, which shows that the hidden option is really
    // parsed and not just skipped.
    RunResult bad = RunProgram(bin, WithEmptyConfig({"start", "--freq", "often"}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Error:"), std::string::npos) << bad.err;
  }
}

// The original commands print the error, the usage and the error again; `report` prints the
// error once, before its usage. Standard output stays empty either way.
TEST(ParserError, PrintsErrorTwiceWithUsageExceptForReport) {
  // Each row needs at least two arguments, since the failure messages below print args[1], the one
  // that is at fault.
  const struct {
    std::vector<std::string> args;
    std::size_t errors;
  } cases[] = {
      {{"log", "--nope"}, 2},     {{"start", "--nope"}, 2}, {{"data", "-x"}, 2},
      {{"report", "--bogus"}, 1}, {{"report", "--by"}, 1},
  };
  for (const auto& c : cases) {
    RunResult r = RunProgram(VekBinary(), WithEmptyConfig(c.args));
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.args[1];
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lines.front().rfind("Error: ", 0), 0u) << r.err;
    std::size_t errors = 0;
    // Adds 1 for each line equal to the first, the first included. Error, usage, error gives 2;
    // error, usage gives 1.
    for (const auto& line : lines) errors += line == lines.front();
    EXPECT_EQ(errors, c.errors) << r.err;
    // With two copies the second must also be the last line, so that the usage stands between
    // them.
    if (c.errors == 2) {
      EXPECT_EQ(lines.back(), lines.front()) << r.err;
    }
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vek::testing
