// bxsim — runs a simulated Brontavix cluster until told to stop.
//
//   bxsim [--scenario FILE] [--nodes N] [--control-port PORT] [--stdin]
//
// Prints one line per member ("node <name> <address>"), then "control <address>" when a control
// port was asked for, then "ready". Control commands (see bxsim/control.h) arrive as lines on the
// control port (127.0.0.1) and, with --stdin, on standard input. SIGINT, SIGTERM or the "stop"
// command end the program with status 0; bad arguments or a scenario that cannot start end it
// with status 2.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <string>

#include "bxsim/cluster.h"
#include "bxsim/control.h"
#include "bxsim/listener.h"
#include "bxsim/scenario.h"

namespace {

constexpr std::size_t kMaxControlClients = 16;
constexpr std::size_t kMaxLine = 64 * 1024;

struct Args {
  std::string scenario;
  int nodes = 1;
  int controlPort = -1;  // -1: no control port
  bool useStdin = false;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "bxsim: %s\nusage: bxsim [--scenario FILE] [--nodes N] [--control-port PORT] "
               "[--stdin]\n",
               why);
  return 2;
}

struct LineConn {
  bxsim::UniqueFd fd;
  std::string pending;
};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOTSOCK) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads what is there and runs each complete line. False when the connection should close.
bool serveLines(bxsim::Cluster& cluster, LineConn& c, int replyFd, bool& stop) {
  char buf[4096];
  const ssize_t n = ::read(c.fd.Get(), buf, sizeof buf);
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  c.pending.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = c.pending.find('\n')) != std::string::npos) {
    std::string line = c.pending.substr(0, nl);
    c.pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto result = bxsim::ExecuteControl(cluster, line);
    writeAll(replyFd, result.reply);
    if (result.stop) stop = true;
  }
  if (c.pending.size() > kMaxLine) {
    writeAll(replyFd, "ERR line too long\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--scenario") {
      const char* v = value();
      if (v == nullptr) return usage("--scenario needs a file");
      args.scenario = v;
    } else if (a == "--nodes") {
      const char* v = value();
      if (v == nullptr || (args.nodes = std::atoi(v)) < 1 || args.nodes > 1024) {
        return usage("--nodes needs 1..1024");
      }
    } else if (a == "--control-port") {
      const char* v = value();
      if (v == nullptr || (args.controlPort = std::atoi(v)) < 0 || args.controlPort > 65535) {
        return usage("--control-port needs 0..65535");
      }
    } else if (a == "--stdin") {
      args.useStdin = true;
    } else if (a == "--help" || a == "-h") {
      usage("runs a simulated cluster");
      return 0;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }

  bxsim::Scenario scenario;
  if (!args.scenario.empty()) {
    auto loaded = bxsim::LoadScenario(args.scenario);
    if (!loaded) return usage(loaded.error().c_str());
    scenario = std::move(*loaded);
  }
  if (scenario.members.empty()) scenario.members.resize(static_cast<std::size_t>(args.nodes));

  // Signals are taken through a descriptor so the loop below sees them like any input.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // before any thread starts, so all inherit it
  bxsim::UniqueFd signals(::signalfd(-1, &mask, SFD_CLOEXEC));

  bxsim::Cluster cluster(scenario.cluster);
  for (auto& m : scenario.members) {
    if (auto added = cluster.AddNode(m); !added) return usage(added.error().c_str());
  }
  if (auto started = cluster.Start(); !started) return usage(started.error().c_str());

  bxsim::UniqueFd control;
  if (args.controlPort >= 0) {
    auto l = bxsim::Listen("127.0.0.1", static_cast<std::uint16_t>(args.controlPort), 16);
    if (!l) return usage(l.error().c_str());
    control = std::move(*l);
  }
  for (const auto& n : cluster.Nodes())
    std::cout << "node " << n->Name() << " " << n->Address() << "\n";
  if (control.Valid()) std::cout << "control 127.0.0.1:" << bxsim::LocalPort(control.Get()) << "\n";
  std::cout << "ready" << std::endl;

  std::list<LineConn> clients;
  LineConn input{bxsim::UniqueFd(args.useStdin ? ::dup(STDIN_FILENO) : -1), {}};
  bool stop = false;
  while (!stop) {
    std::vector<pollfd> fds{{signals.Get(), POLLIN, 0}};
    if (control.Valid()) fds.push_back({control.Get(), POLLIN, 0});
    if (input.fd.Valid()) fds.push_back({input.fd.Get(), POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.fd.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::size_t i = 0;
    if (fds[i++].revents != 0) break;  // SIGINT or SIGTERM
    if (control.Valid() && fds[i++].revents != 0) {
      bxsim::UniqueFd c(::accept4(control.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.Valid() && clients.size() < kMaxControlClients) clients.push_back({std::move(c), {}});
    }
    if (input.fd.Valid() && fds[i++].revents != 0) {
      if (!serveLines(cluster, input, STDOUT_FILENO, stop)) input.fd.Reset();
    }
    for (auto it = clients.begin(); it != clients.end() && i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !serveLines(cluster, *it, it->fd.Get(), stop)) {
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  cluster.Stop();
  return 0;
}
