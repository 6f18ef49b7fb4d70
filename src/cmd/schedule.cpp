#include "cmd/schedule.h"

#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "log/logger.h"

namespace vek::cmd {
namespace {

using namespace std::chrono;

// Longest single wait. The wait already follows steps of the wall clock; waking up now and then
// to read the clock again keeps the schedule right even where a wait would not.
constexpr auto kMaxWait = minutes{1};

// Whole periods in `d`, rounded toward minus infinity.
std::int64_t floorDiv(system_clock::duration d, system_clock::duration period) {
  auto q = d / period;
  if (d % period < system_clock::duration::zero()) --q;
  return q;
}

}  // namespace

bool SystemClock::WaitUntil(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    time_point now = Now();
    if (now >= deadline) return true;
    time_point until = deadline - now > kMaxWait ? now + kMaxWait : deadline;
    // Only a stop request notifies; the predicate makes a spurious wake-up harmless.
    wake_.wait_until(lock, stop, until, [] { return false; });
  }
  return false;
}

Schedule::Schedule(time_point first, duration interval)
    : first_(first), interval_(interval), next_(first) {}

Schedule::Due Schedule::Take(time_point now) {
  // Before the next slot: an early wake-up, or the clock went back past slots already run.
  if (now < next_) return {};
  time_point slot = first_ + floorDiv(now - first_, interval_) * interval_;
  Due due{true, slot, floorDiv(slot - next_, interval_)};
  next_ = slot + interval_;
  return due;
}

// Fixed text: the log messages
void RunSchedule(Clock& clock, Schedule schedule,
                 const std::function<void(Clock::time_point slot)>& job, std::stop_token stop) {
  struct Run {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Run> runs;  // joined when they are finished, and all of them on return
  while (clock.WaitUntil(schedule.Next(), stop)) {
    Schedule::Due due = schedule.Take(clock.Now());
    if (!due.run) continue;
    if (due.skipped > 0) {
      log::Warn(
          "Skipped {} scheduled measurement(s): the agent was paused or the clock jumped forward",
          due.skipped);
    }
    runs.remove_if([](const Run& r) { return r.done->load(); });
    Run& run = runs.emplace_back();
    try {
      run.thread = std::jthread([&job, slot = due.slot, done = run.done] {
        job(slot);
        done->store(true);
      });
    } catch (const std::system_error& e) {
      runs.pop_back();
      log::Error("Could not start a thread for the measurement ({}); measuring on this thread",
                 e.what());
      job(due.slot);
    }
  }
}

system_clock::time_point roundUpTime(system_clock::duration period, system_clock::time_point now) {
  auto since = now.time_since_epoch();
  auto below = floorDiv(since, period) * period;
  auto rounded = (since - below) * 2 >= period ? below + period : below;
  system_clock::time_point t{rounded};
  return t > now ? t : t + period;
}

}  // namespace vek::cmd
