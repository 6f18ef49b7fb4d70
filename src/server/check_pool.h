// The threads that check passwords the memory of successes cannot answer (a bcrypt computation
// each), so that a check never runs on a thread that reads requests or loads the store.
//
// Each client address has at most one check running and a few waiting; the threads serve the
// addresses in turn, so an address with many requests delays another's check by one turn at
// most. Failed checks spend the address's tokens (a bucket refilled at a steady rate), and a
// check is taken only while the address has a token for it beside those its waiting checks
// may spend. An address without tokens, or whose queue or the pool's is full, is refused at
// once, with the time after which to ask again, and nothing is computed for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vek::server {

struct CheckLimits {
  int threads = 1;                  // checks computed at once
  std::size_t perAddressQueue = 4;  // checks waiting per address, beside the running one
  std::size_t totalQueue = 64;      // checks waiting in all
  double failureBurst = 10;         // failed checks an address may have in a row
  std::chrono::milliseconds failureRefill{1000};  // one failed check more per interval
};

// The key an address's checks are counted under: the address itself for IPv4, its /64 network
// for IPv6 (one host usually holds a whole /64).
std::string AddressKey(std::string_view address);

class CheckPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on a pool thread; returns whether the password was right.
  using Check = std::function<bool()>;

  explicit CheckPool(CheckLimits limits);
  ~CheckPool() { Stop(); }
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues `check` for the client address `key` (AddressKey). Returns nothing when it was
  // queued, or the whole seconds to wait (at least 1) when it was refused and dropped.
  std::optional<std::chrono::seconds> Submit(const std::string& key, Check check,
                                             Clock::time_point now = Clock::now());
  // Joins the threads; the checks still waiting are dropped without running.
  void Stop();

  // Checks waiting now, in all (tests).
  std::size_t WaitingCount() const;

 private:
  struct Address {
    std::deque<Check> waiting;
    bool running = false;
    double tokens = 0;
    Clock::time_point refilled;
  };

  void refill(Address& a, Clock::time_point now) const;
  void work(std::stop_token stop);
  void sweep(Clock::time_point now);  // under mutex_

  static constexpr int kCheckNice = 5;

  CheckLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::unordered_map<std::string, Address> addresses_;
  std::deque<std::string> turns_;  // addresses with a check waiting and none running
  std::size_t waiting_ = 0;
  std::size_t sweepAt_ = 1024;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace vek::server
