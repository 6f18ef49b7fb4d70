// Internal: the state of a Node shared between its public API, its acceptor thread and its
// connection threads. Not part of the public API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "bxsim/node.h"
#include "bxsim/server_stream.h"
#include "bxsim/unique_fd.h"

namespace bxsim {

// One connection thread. `fd` is the connection's socket while it may be shut down from other
// threads; the thread sets it to -1 (under Node::State::connMu) before the socket is closed.
struct ConnSlot {
  int fd = -1;
  std::atomic<bool> done{false};
  std::jthread thread;
};

struct Node::State {
  NodeOptions options;
  std::string name;  // guarded by `mu`
  UniqueFd stopFd;   // eventfd, readable while the node stops
  UniqueFd wakeFd;   // eventfd, tells the acceptor to re-read the listen state
  InfoTable info;
  std::mutex lifecycleMu;  // serialises Start and Stop

  // Guards the fields below up to `listeners`.
  mutable std::mutex mu;
  std::condition_variable listenCv;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<SSL_CTX> tls;
  Faults faults;
  std::uint16_t port = 0;
  bool running = false;
  std::uint64_t listenWanted = 0;
  std::uint64_t listenApplied = 0;
  std::string listenError;
  // Owned by the acceptor thread while the node runs.
  std::vector<UniqueFd> listeners;

  mutable std::mutex statsMu;
  mutable std::condition_variable statsCv;
  NodeStats stats;
  std::deque<std::vector<std::string>> recentInfo;

  std::mutex connMu;
  std::list<std::unique_ptr<ConnSlot>> conns;
  std::jthread acceptor;

  Faults FaultsSnapshot() const {
    std::lock_guard lock(mu);
    return faults;
  }
  std::shared_ptr<SSL_CTX> TlsSnapshot() const {
    std::lock_guard lock(mu);
    return tls;
  }
  std::shared_ptr<Auth> AuthSnapshot() const {
    std::lock_guard lock(mu);
    return auth;
  }
  // Adds `delta` to one counter and wakes waiters.
  void Bump(std::uint64_t NodeStats::*field, std::int64_t delta = 1) {
    {
      std::lock_guard lock(statsMu);
      stats.*field += static_cast<std::uint64_t>(delta);
    }
    statsCv.notify_all();
  }
  void RecordInfo(std::vector<std::string> names) {
    {
      std::lock_guard lock(statsMu);
      ++stats.infoRequests;
      recentInfo.push_back(std::move(names));
      if (recentInfo.size() > 256) recentInfo.pop_front();
    }
    statsCv.notify_all();
  }
};

// Serves one accepted connection until it ends, the node stops or a fault closes it.
void ServeConnection(Node::State& state, ServerStream& stream);

}  // namespace bxsim
