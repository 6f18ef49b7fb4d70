// The password-check threads: per-address queues served in turn, and a bucket of failures per
// address.
#include "server/check_pool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log/logger.h"

namespace vek::server {

std::string AddressKey(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &a) != 1) return std::string(address);
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return std::string(address);
  return std::string(text) + "/64";
}

CheckPool::CheckPool(CheckLimits limits) : limits_(limits) {
  limits_.failureBurst = std::max(1.0, limits_.failureBurst);
  if (limits_.failureRefill.count() <= 0) limits_.failureRefill = std::chrono::milliseconds(1);
  if (limits_.threads <= 0) {
    limits_.threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  }
  for (int i = 0; i < limits_.threads; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

void CheckPool::refill(Address& a, Clock::time_point now) const {
  if (now <= a.refilled) return;
  const double earned = std::chrono::duration<double>(now - a.refilled) /
                        std::chrono::duration<double>(limits_.failureRefill);
  a.tokens = std::min(limits_.failureBurst, a.tokens + earned);
  a.refilled = now;
}

bool CheckPool::troubled(const Address& a, Clock::time_point now) const {
  return a.tokens < limits_.failureBurst || (a.refusedAt && now - *a.refusedAt < kRefusalMemory);
}

void CheckPool::takeTurn(const std::string& key, const Address& a, Clock::time_point now,
                         bool newcomer) {
  if (troubled(a, now)) {
    turns_[1].push_back(key);
  } else if (newcomer) {
    turns_[0].push_front(key);
  } else {
    turns_[0].push_back(key);
  }
}

std::optional<CheckPool::Waiting> CheckPool::takeLast(Clock::time_point now) {
  for (auto* turns : {&turns_[1], &turns_[0]}) {
    if (turns->empty()) continue;
    // An address in the turns has a check waiting and none running.
    Address& a = addresses_.at(turns->back());
    // Counted as refused: an address that floods the queue with first tries cannot come back
    // as a newcomer at once and take another's place in turn.
    a.refusedAt = now;
    Waiting last = std::move(a.waiting.back());
    a.waiting.pop_back();
    if (a.waiting.empty()) turns->pop_back();
    --waiting_;
    if (last.troubled) --troubledWaiting_;
    return last;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> CheckPool::Submit(const std::string& key, Check check,
                                                      Dropped dropped, Clock::time_point now) {
  constexpr std::chrono::seconds kSoon{1};
  std::optional<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return kSoon;
    auto [it, added] = addresses_.try_emplace(key);
    Address& a = it->second;
    if (added) {
      a.tokens = limits_.failureBurst;
      a.refilled = now;
    }
    refill(a, now);
    const bool inTrouble = troubled(a, now);
    // Every check waiting or running may fail and spend a token: only as many are taken as
    // the address has tokens for.
    const double pending = static_cast<double>(a.waiting.size() + (a.running ? 1 : 0));
    const double spare = a.tokens - pending;
    if (spare < 1) {
      a.refusedAt = now;
      const double refills = std::max(1.0, std::ceil(1 - spare));
      const auto wait = std::chrono::duration<double>(limits_.failureRefill) * refills;
      return std::max(kSoon, std::chrono::ceil<std::chrono::seconds>(wait));
    }
    // One running and perAddressQueue waiting, whether or not the first has started yet; the
    // addresses in trouble leave a quarter of the pool's queue to the others.
    const std::size_t troubledRoom = limits_.totalQueue - limits_.totalQueue / 4;
    if (pending >= static_cast<double>(limits_.perAddressQueue + 1) ||
        (inTrouble && (waiting_ >= limits_.totalQueue || troubledWaiting_ >= troubledRoom))) {
      a.refusedAt = now;
      return kSoon;
    }
    // A newcomer without trouble finds room: the check that would be served last makes it.
    // Never one of its own address (whose waiting checks a newcomer has none of).
    const bool newcomer = !a.running && a.waiting.empty();
    if (waiting_ >= limits_.totalQueue) {
      if (!newcomer || !(displaced = takeLast(now))) {
        a.refusedAt = now;
        return kSoon;
      }
    }
    a.waiting.push_back(Waiting{std::move(check), std::move(dropped), inTrouble});
    ++waiting_;
    if (inTrouble) ++troubledWaiting_;
    if (newcomer) takeTurn(key, a, now, true);
    if (addresses_.size() >= sweepAt_) sweep(now);
  }
  ready_.notify_one();
  if (displaced && displaced->dropped) displaced->dropped(kSoon);
  return std::nullopt;
}

void CheckPool::sweep(Clock::time_point now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    Address& a = it->second;
    refill(a, now);
    if (!a.running && a.waiting.empty() && !troubled(a, now)) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
  sweepAt_ = std::max<std::size_t>(1024, addresses_.size() * 2);
}

void CheckPool::Stop() {
  // What waits is dropped first, so a thread finishing its check takes nothing more.
  std::unordered_map<std::string, Address> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(addresses_);
    turns_[0].clear();
    turns_[1].clear();
    waiting_ = 0;
    troubledWaiting_ = 0;
  }
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();  // joins
}

std::size_t CheckPool::WaitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Fixed text: the log messages
void CheckPool::work(std::stop_token stop) {
  // Checks run at the priority of the threads that answer requests: at a lower one, a flood of
  // cheap refusals would take the processor from them and no first login would be checked.
  for (;;) {
    std::string key;
    Check check;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !turns_[0].empty() || !turns_[1].empty(); }) ||
          stop.stop_requested()) {
        return;
      }
      auto& turns = turns_[0].empty() ? turns_[1] : turns_[0];
      key = std::move(turns.front());
      turns.pop_front();
      Address& a = addresses_.at(key);
      Waiting next = std::move(a.waiting.front());
      a.waiting.pop_front();
      check = std::move(next.check);
      a.running = true;
      --waiting_;
      if (next.troubled) --troubledWaiting_;
    }
    bool ok = false;
    try {
      ok = check();
    } catch (const std::exception& e) {
      log::Error("Password check thread recovered from: {}", e.what());
    } catch (...) {
      log::Error("Password check thread recovered from an unknown failure");
    }
    check = nullptr;  // what it holds goes before the next turn
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(key);
    if (it == addresses_.end()) continue;  // stopped meanwhile
    Address& a = it->second;
    a.running = false;
    const auto now = Clock::now();
    if (!ok) {
      refill(a, now);
      a.tokens -= 1;
    }
    if (!a.waiting.empty()) {
      takeTurn(key, a, now, false);
      ready_.notify_one();
    }
  }
}

}  // namespace vek::server
