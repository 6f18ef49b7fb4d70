/*
 * Runs programs for tests in two ways. RunProgram forks, feeds standard input, collects both
 * output streams through pipes or pseudo-terminals and returns when the child has ended or the
 * timeout has killed it. BackgroundProcess leaves its child running with output going to two
 * temporary files, which can be read at any time; Running and Stop reap the child and keep its
 * exit status. The rest finds a free port, locates the binaries, supplies an empty configuration
 * file and splits text into lines.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include "testutil/eventually.h"

extern char** environ;

namespace vek::testing {
namespace {

// The parent reads from parentFd what the child writes to childFd. For a terminal these are the
// master and slave sides, for a pipe the read and write ends.
struct Channel {
  int parentFd = -1;
  int childFd = -1;
};

Channel makeChannel(bool terminal) {
  Channel c;
  int fds[2];
  if (terminal) {
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
  } else if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  c.parentFd = fds[0];
  c.childFd = fds[1];
  return c;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  Channel out = makeChannel(options.stdoutOnTerminal);
  Channel err = makeChannel(options.stderrOnTerminal);
  int in[2];
  // Close-on-exec matters here: a child that kept the write end of its own standard input would
  // never see the end of it.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // The environment and argument lists are built before the fork, so the child has nothing to
  // allocate between fork and execve.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // An inherited entry is dropped when it is overridden, so a name appears only once. A name in
    // both env and unsetEnv ends up set, because the overrides are added afterwards.
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unsetEnv) drop = drop || u == name;
    if (!drop) envText.push_back(entry);
  }
  for (const auto& [k, v] : options.env) envText.push_back(k + "=" + v);
  // Holds pointers into the strings of envText, which must not grow or change from here until
  // execve.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so these three descriptors survive execve while the
    // pipe ends they came from are closed.
    dup2(in[0], STDIN_FILENO);
    dup2(out.childFd, STDOUT_FILENO);
    dup2(err.childFd, STDERR_FILENO);
    // The directory changes before execve, so a relative program path is looked up from
    // workingDir. _exit skips the exit handlers and stdio buffers copied from the parent; 126
    // marks a failed chdir and 127 a failed execve.
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must let go of the child's ends, or its own copies would keep the streams open and
  // the loop below would never see their end.
  close(in[0]);
  close(out.childFd);
  close(err.childFd);
  if (!options.stdinText.empty()) {
    (void)!write(in[1], options.stdinText.data(), options.stdinText.size());
  }
  // Closed even when there was no text, so a child that reads standard input gets its end instead
  // of waiting.
  close(in[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Both streams are polled together, so a child that fills one pipe is not stuck while the parent
  // waits on the other.
  struct pollfd fds[2] = {{out.parentFd, POLLIN, 0}, {err.parentFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so the timeout covers the whole run and not a single wait. Less
    // than a millisecond rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Tests for a nonzero revents, not just POLLIN, because a closed stream may report only a
      // hang-up and still has to be read to its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // A pseudo-terminal reports EIO once the child has closed its side.
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a timeout leaves descriptors open here; the others were closed in the loop.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  // Reaps the child, also after the kill, and starts over when a signal interrupts the wait.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

namespace {

std::string readFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads as empty text. A background child creates its output files itself, so
  // they may not exist yet when a test first asks.
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const RunOptions& options) {
  // The process id separates test programs running side by side, and the counter separates the
  // children of one program.
  static int counter = 0;
  std::string base = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                     "/vek-bg-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Of the options only env and workingDir are used here.
  std::vector<std::pair<std::string, std::string>> env(options.env.begin(), options.env.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Opened before chdir, so that a relative TMPDIR means the same place for the child as for the
    // parent, which reads and removes these files.
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // The child is stopped first, so it is no longer writing when its files are removed.
  Stop();
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

int BackgroundProcess::Stop(int signal) {
  // Once the child has been reaped, here or in Running, further calls just return the saved
  // status.
  if (pid_ <= 0) return status_;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int wstatus = 0;
  pid_t done = 0;
  // Checks every 10 ms for up to 10 seconds whether the child has gone; after that SIGKILL ends it
  // and the wait can block.
  while ((done = waitpid(pid_, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    struct timespec pause {
      0, 10'000'000
    };
    nanosleep(&pause, nullptr);
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus, 0);
  }
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // The system may give a reaped process id to another process, so it must not be signalled again.
  pid_ = -1;
  return status_;
}

// Running comes first because it reaps a child that has ended; otherwise kill would also succeed
// on a dead child not yet waited for.
bool BackgroundProcess::Signal(int signal) { return Running() && kill(pid_, signal) == 0; }

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // 0 means the child is still running. When it has ended, this call is the one that reaps it, so
  // the status must be saved here for Stop.
  if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  pid_ = -1;
  return false;
}

std::string BackgroundProcess::Out() const { return readFile(outPath_); }
std::string BackgroundProcess::Err() const { return readFile(errPath_); }

bool BackgroundProcess::WaitUntil(const std::function<bool()>& condition,
                                  std::chrono::milliseconds timeout) {
  // The condition usually costs a request or a file read: ask it every 20 ms.
  return testutil::Eventually(condition, timeout, std::chrono::milliseconds(20));
}

namespace {

// The range the kernel hands out for outgoing connections and for binding port 0.
std::pair<int, int> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  // Falls back to the usual Linux range when the file cannot be read or its values make no sense.
  if (!(in >> low >> high) || low < 1024 || high < low) return {32768, 60999};
  return {low, high};
}

// Whether a listener could take `port` on every interface now.
bool canListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // No SO_REUSEADDR is set, so the bind is the stricter test. The socket is closed again at once
  // and does not hold the port.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A port outside the ephemeral range: between this call and the agent's bind, no connection
// made by another test can be given it as its local port, as it could be one from bind(0).
int FreePort() {
  // Mixing in the process id helps test programs started together to draw different ports.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  auto [low, high] = ephemeralRange();
  const int first = 10000;
  // With the range 32768 to 60999, below is 22768 and above is 4536, so pick runs from 0 to 27303.
  const int below = std::max(0, low - first);   // ports [first, low)
  const int above = std::max(0, 65535 - high);  // ports (high, 65535]
  // If the ephemeral range leaves no ports outside it, nothing may be drawn, since the
  // distribution needs a lower bound no greater than its upper one; the function then throws.
  for (int attempt = 0; attempt < 1000 && below + above > 0; ++attempt) {
    int pick = std::uniform_int_distribution<int>(0, below + above - 1)(random);
    // The two ranges are joined end to end: with the numbers above, pick 22767 gives 32767, pick
    // 22768 jumps to 61000 and pick 27303 gives 65535.
    int port = pick < below ? first + pick : high + 1 + (pick - below);
    if (canListen(port)) return port;
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

std::string VekBinary() {
  const char* bin = std::getenv("VEK_BIN");
  // An empty VEK_BIN counts as unset, and the path compiled in is used.
  return bin != nullptr && *bin != '\0' ? bin : VEK_BIN_PATH;
}

std::string VekDevBinary() { return VEK_DEV_BIN_PATH; }

const std::string& EmptyConfigFile() {
  struct File {
    std::string path;
    File() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "vek-test-empty-XXXXXX.conf").string();
      // The 5 is the length of ".conf", which must stay behind the replaced X characters. mkstemps
      // writes the chosen name into pattern itself.
      int fd = ::mkstemps(pattern.data(), 5);
      if (fd < 0) throw std::runtime_error("cannot create an empty configuration file");
      ::close(fd);
      path = pattern;
    }
    ~File() { std::filesystem::remove(path); }
  };
  // Created on the first call, shared by later ones and removed at normal program exit.
  static const File file;
  return file.path;
}

std::vector<std::string> WithEmptyConfig(std::vector<std::string> args) {
  // The option goes in front and the given order is kept. args is a copy, so the caller's list
  // does not change.
  args.insert(args.begin(), {"--config-file", EmptyConfigFile()});
  return args;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A terminal turns "\n" into "\r\n", so output captured through one splits into the same lines
    // as output from a pipe.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps over the line break, so one at the end adds no empty line: "a\n\nb\n" gives "a", ""
    // and "b".
    start = end + 1;
  }
  return lines;
}

std::size_t FileLines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  // A last line without a line break still counts, and a file that cannot be opened has 0 lines.
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace vek::testing
