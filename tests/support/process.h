// Runs a program as a user would, for tests: separate standard output and standard error,
// exit status, optional environment and a pseudo-terminal for either stream.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vek::testing {

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;
  std::string workingDir;          // empty: the test's
  std::string stdinText;           // written to the program's standard input, then closed
  bool stdoutOnTerminal = false;   // standard output is a pseudo-terminal
  bool stderrOnTerminal = false;   // standard error is a pseudo-terminal
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int status = -1;       // exit status, or 128 + signal number
  bool timedOut = false;  // killed at the deadline
  std::string out;
  std::string err;
};

// Starts `program` with `args` (without argv[0]) and waits for it to end or the deadline.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Path of the built `vek` binary (the VEK_BIN environment variable overrides it).
std::string VekBinary();
// Path of the same program built as a development build (PRODUCTION "false").
std::string VekDevBinary();

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace vek::testing
