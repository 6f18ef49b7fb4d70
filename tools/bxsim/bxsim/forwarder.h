// bxsim::Forwarder — a TCP relay on loopback that stands in for a load balancer in front of a
// cluster: every connection it accepts is relayed byte for byte to one target address. A client
// that seeds through the forwarder talks to the target node without knowing its address.
//
//   bxsim::Forwarder lb("127.0.0.1", node->Port());
//   if (auto started = lb.Start(); !started) FAIL() << started.error();
//   ... seed the client with 127.0.0.1:lb.Port() ...
//
// Threads: one acceptor and one relay thread per open connection, all std::jthreads owned by the
// forwarder, woken through an eventfd by Stop() and joined before Stop() returns. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bxsim/unique_fd.h"

namespace bxsim {

class Forwarder {
 public:
  // Relays to `targetAddress` (an IPv4 or IPv6 literal) and `targetPort`.
  Forwarder(std::string targetAddress, std::uint16_t targetPort);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Listens on 127.0.0.1 (ephemeral port) and starts relaying. Fails with a message.
  std::expected<void, std::string> Start();
  // Closes the listener and every relayed connection; joins every thread. Idempotent.
  void Stop();
  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  std::uint64_t Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop(std::stop_token stop);
  void relay(UniqueFd client);

  struct Relay {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  std::string targetAddress_;
  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd stopFd_;  // eventfd, readable once Stop() was called
  std::atomic<std::uint64_t> accepted_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Relay>> relays_;
  std::jthread acceptor_;
};

}  // namespace bxsim
