// The generated shell completions, run in the real shells: what a user gets on pressing Tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "packaging/tools.h"
#include "support/process.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBashScript = kDocsDir / "vek.bash";
// compinit picks up files whose names begin with an underscore, so this name matters to zsh.
const fs::path kZshScript = kDocsDir / "_vek";

// Sources `script` in a clean bash, finds the function that `complete -p vek` names, and calls
// it with the words of a command line whose last word is being completed.
constexpr const char* kBashDriver = R"SH(
script=$1
shift
source "$script" || exit 3
registered=$(complete -p vek) || exit 4
func=${registered#*-F }
func=${func%% *}
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$func" vek "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)SH";

// Returns the offers as a set, so their order and any duplicates do not count in the comparisons.
std::set<std::string> bashComplete(const std::vector<std::string>& words,
                                   const fs::path& script = kBashScript) {
  // After the -c text, "bash" becomes $0 and the script path $1; the driver shifts the path off,
  // which leaves the words of the command line in "$@".
  std::vector<std::string> args = {"--norc",    "--noprofile", "-c",
                                   kBashDriver, "bash",        script.string()};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = RunProgram(Tool("bash"), args);
  // Status 3 from the driver means that the script could not be sourced, 4 that it registered no
  // completion for vek.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> out;
  for (const auto& line : Lines(r.out)) {
    // With an empty COMPREPLY the driver's printf still prints one blank line; skipping it makes
    // "no offers" an empty set.
    if (!line.empty()) out.insert(line);
  }
  return out;
}

using Words = std::vector<std::string>;
using Set = std::set<std::string>;

struct BashCase {
  // Serves as the failure message and, with its punctuation replaced, as the test's name.
  const char* what;
  // Split as bash does it: "=" is a word break, so --auth=P arrives as the three words --auth, =
  // and P. An empty last word stands for Tab after a blank.
  Words words;  // the command line, the last word being completed
  Set expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the whole
// structure.
void PrintTo(const BashCase& c, std::ostream* os) { *os << c.what; }

class BashCompletion : public ::testing::TestWithParam<BashCase> {};

TEST_P(BashCompletion, OffersExactly) {
  ASSERT_FALSE(Tool("bash").empty());
  EXPECT_EQ(bashComplete(GetParam().words), GetParam().expected) << GetParam().what;
}

// An empty expected set demands that nothing at all is offered. The meaning of -h depends on the
// command: after start it takes a host, so the next word gets no offers, while after log it is
// help and options may follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, BashCompletion,
    ::testing::Values(
        BashCase{"a command name", {"vek", "st"}, {"start"}},
        BashCase{"every command", {"vek", ""}, {"data", "help", "log", "report", "start"}},
        BashCase{"a command after a global option and its value",
                 {"vek", "--config-file", "/etc/x.conf", "l"},
                 {"log"}},
        BashCase{"a command after --option=value", {"vek", "--instance", "=", "a", "d"}, {"data"}},
        BashCase{"a long option of start", {"vek", "start", "--au"}, {"--auth"}},
        BashCase{
            "the values of --auth", {"vek", "data", "--auth", ""}, {"EXTERNAL", "INTERNAL", "PKI"}},
        BashCase{"a value of --auth=", {"vek", "start", "--auth", "=", "P"}, {"PKI"}},
        BashCase{"the hidden --freq is not offered", {"vek", "start", "--fr"}, {}},
        BashCase{"the value of --host is not completed", {"vek", "start", "-h", ""}, {}},
        BashCase{"-h of log is help: options follow it",
                 {"vek", "log", "-h", "--st"},
                 {"--start", "--store-file"}},
        BashCase{"log has no connection options", {"vek", "log", "--ho"}, {}},
        BashCase{"a global option after the command", {"vek", "log", "--conf"}, {"--config-file"}},
        BashCase{"help takes command names", {"vek", "help", "s"}, {"start"}},
        BashCase{"a word that is no command", {"vek", "stop", "--"}, {}}),
    [](const auto& info) {
      std::string name = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names: "the values of
      // --auth" becomes the_values_of___auth. Two labels must not become equal this way, as
      // duplicate names are refused.
      std::replace_if(
          name.begin(), name.end(),
          [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// Every command offers exactly the options its help lists, short and long.
TEST(BashCompletionTree, OptionsMatchTheHelpOfEveryCommand) {
  Set commands = HelpCommands();
  // The fixed list keeps the loop below from passing on an empty set, and has to be extended when
  // a command is added.
  ASSERT_EQ(commands, (Set{"data", "help", "log", "report", "start"}));
  EXPECT_EQ(bashComplete({"vek", "-"}), HelpOptions(""));
  for (const std::string& command : commands) {
    // A single dash as the last word matches short and long options alike.
    EXPECT_EQ(bashComplete({"vek", command, "-"}), HelpOptions(command)) << command;
  }
}

TEST(BashCompletionTree, FileAndDirectoryValues) {
  ScratchDir dir;
  fs::create_directories(dir.Path() / "certs");
  WriteFile(dir.Path() / "cluster.conf", "");
  WriteFile(dir.Path() / "other.pem", "");
  // An absolute path ending in "c", which fits certs and cluster.conf but not other.pem.
  std::string prefix = (dir.Path() / "c").string();
  Set both = {(dir.Path() / "certs").string(), (dir.Path() / "cluster.conf").string()};
  EXPECT_EQ(bashComplete({"vek", "--config-file", prefix}), both);
  EXPECT_EQ(bashComplete({"vek", "start", "--tls-cafile", prefix}), both);
  EXPECT_EQ(bashComplete({"vek", "log", "-f", prefix}), both);
  // This option takes a directory, so the regular file cluster.conf drops out although its name
  // fits.
  EXPECT_EQ(bashComplete({"vek", "data", "--tls-capath", prefix}),
            Set{(dir.Path() / "certs").string()});
}

// bash-completion loads the script on demand from its completions directory, by the command's
// name, as it does for the installed package.
TEST(BashCompletionTree, LoadsOnDemandThroughBashCompletion) {
  const std::string framework = "/usr/share/bash-completion/bash_completion";
  ASSERT_TRUE(fs::exists(framework)) << "bash-completion is missing: run scripts/install-deps.sh";
  ScratchDir dir;
  fs::create_directories(dir.Path() / "completions");
  // The copy is called plain vek because the loader looks for a file named after the command, in
  // the completions folder below BASH_COMPLETION_USER_DIR.
  fs::copy_file(kBashScript, dir.Path() / "completions" / "vek");
  // The negated complete -p first proves that nothing is registered for vek yet, so the
  // registration printed at the end must come from the loader.
  RunResult r = RunProgram(
      Tool("bash"),
      {"--norc", "--noprofile", "-c",
       "source " + framework +
           " && ! complete -p vek 2>/dev/null && { _completion_loader vek; complete -p vek; }"},
      {.env = {{"BASH_COMPLETION_USER_DIR", dir.Path().string()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _vek vek\n") << r.err;
}

// zsh: compinit finds the completion function through fpath, and an interactive zsh driven
// through a pseudo-terminal completes each line with Tab. compadd is wrapped to print what the
// completion system offers; `vek` is a no-op function there, so no line can start a program.
constexpr const char* kZshDriver = R"ZSH(
zmodload zsh/zpty || exit 3
dir=$1
shift
zpty -b z zsh -f -i
zpty -w z "PROMPT=; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D; vek() { : }"
# The match marker is split as well: the terminal's echo of this line must not look like a match.
zpty -w z 'compadd() { local -a found; builtin compadd -O found "$@"; (( $#found )) && print -rl -- "<mat""ch>"${^found}; builtin compadd "$@"; }'
zpty -w z 'zstyle ":completion:*" list-prompt ""; LISTMAX=10000; print "<ready>"'
zpty -r z out '*<ready>*' || exit 4
n=0
for line in "$@"; do
  (( n++ ))
  # Tab, then Ctrl-U to drop the line; the marker is split so that its echo does not match.
  zpty -w -n z "$line"$'\t'$'\x15'
  zpty -w z "print '<case' $n'>'"
  zpty -r z out "*<case $n>*" || exit 5
  print -r -- "$out"
done
zpty -d z
)ZSH";

// The matches offered for each line, in order.
std::vector<Set> zshComplete(const fs::path& fpathDir, const std::vector<std::string>& lines) {
  // The -f keeps startup files out. "zsh" becomes $0 and the directory $1, which the driver shifts
  // off before it loops over the lines.
  std::vector<std::string> args = {"-f", "-c", kZshDriver, "zsh", fpathDir.string()};
  args.insert(args.end(), lines.begin(), lines.end());
  // The driver waits for markers in the terminal output, so a marker that fails to appear would
  // block it; the time limit bounds that wait.
  RunResult r = RunProgram(Tool("zsh"), args, {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  // Begins with one open set. Each case marker closes the current set and opens the next, so two
  // lines leave three sets, the last of them empty.
  std::vector<Set> matches(1);
  for (const std::string& line : Lines(r.out)) {
    if (line.find("<case ") != std::string::npos) {
      matches.emplace_back();
      continue;
    }
    auto at = line.find("<match>");
    if (at == std::string::npos) continue;
    std::string match = line.substr(at + 7);
    // The text comes from a terminal, so a carriage return or an escape sequence may follow the
    // match; it is cut at the first of these. If there is none, npos keeps the whole text.
    match = match.substr(0, match.find_first_of("\r\x1b"));
    matches.back().insert(match);
  }
  matches.pop_back();  // after the last marker
  EXPECT_EQ(matches.size(), lines.size()) << r.out;
  // The check above does not stop the test, so this gives callers one set per line to index even
  // when a marker was missed.
  matches.resize(lines.size());
  return matches;
}

TEST(ZshCompletion, CompletesCommandsOptionsAndValues) {
  ASSERT_FALSE(Tool("zsh").empty()) << "zsh is missing: run scripts/install-deps.sh";
  ScratchDir dir;
  fs::copy_file(kZshScript, dir.Path() / "_vek");
  // The trailing blank in the second line asks for the option's value rather than for the option.
  std::vector<Set> got = zshComplete(
      dir.Path(), {"vek st", "vek start --auth ", "vek log --", "vek start --", "vek help l"});
  EXPECT_EQ(got[0], Set{"start"});
  EXPECT_EQ(got[1], (Set{"EXTERNAL", "INTERNAL", "PKI"}));
  Set longLog, longStart;
  // HelpOptions lists short options as well, but the typed word begins with two dashes, so only
  // long ones can be offered.
  for (const auto& o : HelpOptions("log")) {
    if (o.starts_with("--")) longLog.insert(o);
  }
  for (const auto& o : HelpOptions("start")) {
    if (o.starts_with("--")) longStart.insert(o);
  }
  EXPECT_EQ(got[2], longLog);
  EXPECT_EQ(got[3], longStart);
  EXPECT_EQ(got[4], Set{"log"});
}

}  // namespace
}  // namespace vek::testing
