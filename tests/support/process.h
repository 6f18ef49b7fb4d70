// Runs a program as a user would, for tests: separate standard output and standard error,
// exit status, optional environment and a pseudo-terminal for either stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vek::testing {

struct RunOptions {
  std::map<std::string, std::string> env = {};  // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv = {};
  std::string workingDir = {};    // empty: the test's
  std::string stdinText = {};     // written to the program's standard input, then closed
  bool stdoutOnTerminal = false;  // standard output is a pseudo-terminal
  bool stderrOnTerminal = false;  // standard error is a pseudo-terminal
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timedOut = false;  // killed at the deadline
  std::string out;
  std::string err;
};

// Starts `program` with `args` (without argv[0]) and waits for it to end or the deadline.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A program running in the background for the length of a test, its standard output and
// error going to files. The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string Out() const;
  std::string Err() const;
  // Polls `condition` until it holds or `timeout` passes; false on time-out.
  static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Ends the program with `signal` and returns its exit status (128 + signal when killed).
  int Stop(int signal = 15);
  // Sends `signal` without waiting; false when the program has already ended.
  bool Signal(int signal);
  // Whether the program still runs (an ended one is reaped, and Stop returns its status).
  bool Running();

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// A TCP port that was free a moment ago, from outside the range the kernel hands out to other
// sockets, so it stays free until the program under test binds it unless another test picks it.
int FreePort();

// Path of the built `vek` binary (the VEK_BIN environment variable overrides it).
std::string VekBinary();
// Path of the same program built as a development build (PRODUCTION "false").
std::string VekDevBinary();

// An empty configuration file, made once per test process and removed when it ends. Every run
// of `vek` that tests nothing of the configuration file passes it as `--config-file`, so that
// the machine's /etc/brontavix/bxtools.conf cannot change what the test sees.
const std::string& EmptyConfigFile();
// `args` with `--config-file EmptyConfigFile()` in front of them.
std::vector<std::string> WithEmptyConfig(std::vector<std::string> args);

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// The number of lines of the file at `path`, a last one without a line feed included (0 when it
// cannot be read).
std::size_t FileLines(const std::string& path);

}  // namespace vek::testing
