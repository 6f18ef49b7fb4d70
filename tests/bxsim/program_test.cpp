// The bxsim program as a user runs it: start-up lines, the control port, and a clean end on
// "stop" or SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "testutil/tls_material.h"
#include "wire_client.h"

// Handed to posix_spawn so that the child runs with the same environment as the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A running bxsim process with its standard output on a pipe.
class Program {
 public:
  // Starts the program with its standard output connected to out_. The parent closes its own copy
  // of the write end after the spawn; otherwise read() would never report end of output when the
  // child exits.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child. The copy made by dup2 does
    // not inherit that flag, so only standard output survives there.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), BXSIM_BIN);
    // These pointers refer into the strings of args, so the program path is inserted before they
    // are taken. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, BXSIM_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  // Kills and reaps a child that Wait has not collected, so a failed assertion leaves no process
  // behind.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Reads output lines up to and including "ready" (or the end of output).
  std::vector<std::string> StartupLines() {
    std::vector<std::string> lines;
    std::string pending;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      // The ten seconds apply to each wait for more output, not to the whole start-up. On a
      // timeout the lines gathered so far are returned.
      if (::poll(&p, 1, 10'000) <= 0) return lines;
      char buf[1024];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return lines;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may hold several lines or end in the middle of one; the unfinished rest stays in
      // pending until the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (lines.back() == "ready") return lines;
      }
    }
  }
  // Waits for the process to end; its exit status, or -1 on a timeout or a signal.
  int Wait(std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process ends, which lets poll limit the wait; waitpid
    // itself has no timeout.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    // pid_ is kept on this path, so the destructor still kills and reaps the process.
    if (ready <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped and its id may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The port of an "address:port" text.
std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(ProgramTest, ServesAScenarioAndEndsCleanly) {
  const auto dir = std::filesystem::temp_directory_path() / "bxsim_program_test";
  std::filesystem::create_directories(dir);
  vek::testutil::WriteFile(dir / "s.toml", R"(
[cluster]
name = "demo"
[[namespaces]]
name = "test"
[[nodes]]
name = "BB9000000000001"
[[nodes]]
name = "BB9000000000002"
)");
  for (const bool viaSignal : {false, true}) {
    SCOPED_TRACE(viaSignal ? "SIGTERM" : "stop command");
    // With control port 0 the actual port is not known beforehand and is taken from the "control"
    // line below.
    Program p({"--scenario", (dir / "s.toml").string(), "--control-port", "0"});
    const auto lines = p.StartupLines();
    // Two nodes, the control line and "ready" make four; the indexing below relies on it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("node BB9000000000001 127.0.0.1:"));
    EXPECT_TRUE(lines[1].starts_with("node BB9000000000002 127.0.0.1:"));
    ASSERT_TRUE(lines[2].starts_with("control 127.0.0.1:"));
    EXPECT_EQ(lines[3], "ready");

    bxsim_test::WireClient node;
    ASSERT_EQ(node.Connect("127.0.0.1", portOf(lines[0])), 0);
    EXPECT_EQ(node.Info({"cluster-name", "namespaces"}).value_or(""),
              "cluster-name\tdemo\nnamespaces\ttest\n");

    bxsim_test::WireClient control;
    ASSERT_EQ(control.Connect("127.0.0.1", portOf(lines[2])), 0);
    // Both commands travel in one send, and the second uses the new name, so it succeeds only if
    // the rename has been carried out first.
    ASSERT_TRUE(
        control.Send("rename BB9000000000002 BB90000000000F2\ninfo BB90000000000F2 node\n"));
    std::string reply;
    // "OK" with its newline is 3 bytes and the info line is 10 + 15 + 1 = 26, together 29.
    ASSERT_EQ(control.ReadExact(reply, 29), bxsim_test::ReadResult::kOk);
    EXPECT_EQ(reply, "OK\nOK node = BB90000000000F2\n");

    if (viaSignal) {
      ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
    } else {
      ASSERT_TRUE(control.Send("stop\n"));
    }
    // Wait returns -1 for a process killed by a signal, so 0 proves that the program handled
    // SIGTERM and exited by itself.
    EXPECT_EQ(p.Wait(10s), 0);
    // This connection was opened before the stop and must be closed by the node's end.
    EXPECT_TRUE(node.ReadToEof(5s).second);
  }
  std::filesystem::remove_all(dir);
}

TEST(ProgramTest, BadArgumentsEndWithStatus2) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--nodes", "0"}, {"--scenario", "/nonexistent.toml"}, {"--what"}}) {
    Program p(args);
    EXPECT_EQ(p.Wait(10s), 2);
  }
}

}  // namespace
