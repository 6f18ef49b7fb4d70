/*
 * Finds system programs, reads and writes whole files, and gives a running test its own directory.
 * It also runs the vek binary with --help and picks option and command names out of the text, so
 * those two functions depend on the help's headings and indentation. A failed help run is recorded
 * as a test failure, but parsing goes on.
 */
#include "packaging/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.h"

namespace vek::testing {

namespace fs = std::filesystem;

std::string Tool(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Searched after PATH's own directories, so a program found there wins.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A file that cannot be opened reads as empty text, with no error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Needs a running test, whose name makes the path. A second object in the same test gets the same
// path and empties it.
ScratchDir::ScratchDir() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  for (char& c : name) {
    // Parameterised names contain slashes: suite A/B with test c/0 gives A_B-c_0, a single
    // directory level.
    if (c == '/') c = '_';
  }
  path_ = fs::path(::testing::TempDir()) / ("vek-pkg-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure without throwing, which would end the program
  // here.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::set<std::string> HelpOptions(const std::string& command) {
  std::vector<std::string> args;
  if (!command.empty()) args.push_back(command);
  args.push_back("--help");
  RunResult help = RunProgram(VekBinary(), WithEmptyConfig(args));
  EXPECT_EQ(help.status, 0) << help.err;
  // An option's line starts at column 2: "  -f, --store-file string" or "      --auth ...".
  static const std::regex head(R"(^  (?:(-[A-Za-z]), |    )(--[a-z][a-z0-9-]*)(?: .*)?$)");
  std::set<std::string> names;
  bool inOptions = false;
  for (const std::string& line : Lines(help.out)) {
    if (line.empty()) continue;
    if (line.front() != ' ') {  // a section heading
      inOptions = line == "Flags:" || line == "Global Flags:";
      continue;
    }
    std::smatch m;
    if (inOptions && std::regex_match(line, m, head)) {
      // "  -f, --store-file string" adds both names; without a short form, group 1 is unmatched.
      if (m[1].matched) names.insert(m[1]);
      names.insert(m[2]);
    }
  }
  return names;
}

std::set<std::string> HelpCommands() {
  RunResult help = RunProgram(VekBinary(), WithEmptyConfig({"--help"}));
  EXPECT_EQ(help.status, 0) << help.err;
  static const std::regex entry(R"(^  ([a-z]+)  +\S.*$)");
  std::set<std::string> names;
  bool inCommands = false;
  for (const std::string& line : Lines(help.out)) {
    if (line == "Available Commands:") {
      inCommands = true;
      continue;
    }
    std::smatch m;
    if (inCommands && std::regex_match(line, m, entry)) {
      names.insert(m[1]);
    } else {
      // The first line that is no entry, even a blank one, ends the list.
      inCommands = false;
    }
  }
  return names;
}

}  // namespace vek::testing
