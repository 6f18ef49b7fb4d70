// The threads that check passwords the memory of successes cannot answer (a bcrypt computation
// each), so that a check never runs on a thread that reads requests or loads the store.
//
// Each client address has at most one check running and a few waiting; the threads serve the
// addresses in turn, so an address with many requests delays another's check by one turn at
// most. Failed checks spend the address's tokens (a bucket refilled at a steady rate), and a
// check is taken only while the address has a token for it beside those its waiting checks
// may spend. An address without tokens, or whose queue or the pool's is full, is refused at
// once, with the time after which to ask again, and nothing is computed for it.
//
// Addresses in trouble (a check failed and its token has not come back yet, or a check was
// refused in the last minute) wait behind the others: their turns come only when no address
// without trouble has a check waiting, and their checks may fill three quarters of the pool's
// queue at most. An address without trouble that comes to wait is served before those already
// waiting (they have had their chance at the threads), and when the queue is full it takes the
// place of the check that would be served last, a troubled one first, which is dropped and its
// address counted as refused. So however many addresses guess passwords, and even just after a
// wave of new addresses filled the queue, a client whose address has not failed gets the next
// free thread. An attacker behind the same address as a client (a shared NAT) still makes that
// client wait behind its own guesses, and refused with it once their tokens are spent.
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
  int threads = 0;                  // checks computed at once; 0: one per core, at most 4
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
  // Told, on the thread that submitted another check, that a queued check was dropped to make
  // room, and the whole seconds its client is to wait; the check never runs.
  using Dropped = std::function<void(std::chrono::seconds)>;

  explicit CheckPool(CheckLimits limits);
  ~CheckPool() { Stop(); }
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues `check` for the client address `key` (AddressKey). Returns nothing when it was
  // queued, or the whole seconds to wait (at least 1) when it was refused and dropped. A queued
  // check may later make room for a newcomer's: then `dropped` is called instead of `check`.
  std::optional<std::chrono::seconds> Submit(const std::string& key, Check check, Dropped dropped,
                                             Clock::time_point now = Clock::now());
  std::optional<std::chrono::seconds> Submit(const std::string& key, Check check,
                                             Clock::time_point now = Clock::now()) {
    return Submit(key, std::move(check), nullptr, now);
  }
  // Joins the threads; the checks still waiting are dropped without running.
  void Stop();

  // Checks waiting now, in all (tests).
  std::size_t WaitingCount() const;

 private:
  struct Waiting {
    Check check;
    Dropped dropped;
    bool troubled = false;  // counted in troubledWaiting_
  };
  struct Address {
    std::deque<Waiting> waiting;
    bool running = false;
    double tokens = 0;
    Clock::time_point refilled;
    std::optional<Clock::time_point> refusedAt;  // the last refusal
  };
  // An address whose checks wait behind the others' (see the class comment).
  bool troubled(const Address& a, Clock::time_point now) const;
  // Puts `key` in the turns of its lane: at the front for a `newcomer` without trouble, else
  // at the back.
  void takeTurn(const std::string& key, const Address& a, Clock::time_point now, bool newcomer);
  // Takes out the check that would be served last (of the troubled lane first), its address
  // counted as refused at `now`; nothing when none waits.
  std::optional<Waiting> takeLast(Clock::time_point now);

  void refill(Address& a, Clock::time_point now) const;
  void work(std::stop_token stop);
  void sweep(Clock::time_point now);  // under mutex_

  // How long a refusal keeps an address behind the others.
  static constexpr std::chrono::seconds kRefusalMemory{60};

  CheckLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::unordered_map<std::string, Address> addresses_;
  // Addresses with a check waiting and none running: [0] without trouble, served first; [1]
  // in trouble.
  std::deque<std::string> turns_[2];
  std::size_t waiting_ = 0;
  std::size_t troubledWaiting_ = 0;  // of waiting_, checks of addresses in trouble
  std::size_t sweepAt_ = 1024;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace vek::server
