// The measurement schedule: the first run, which slot runs when the clock reaches it (pauses,
// forward and backward clock steps), and the loop driven by a fake clock without sleeping.
#include "cmd/schedule.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/store_test_util.h"

namespace vek::cmd {
namespace {

using namespace std::chrono;
using common::testing::LogCapture;
using time_point = Clock::time_point;

// 2024-03-05 plus a time of day, UTC.
time_point at(int h, int m, int s = 0, int ms = 0) {
  return sys_days{year{2024} / March / 5} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}

TEST(RoundUpTime, NextWholePeriodAfterTheCall) {
  struct Case {
    const char* name;
    system_clock::duration period;
    time_point now;
    time_point want;
  } cases[] = {
      {"hour, early in the hour", hours{1}, at(10, 20), at(11, 0)},
      {"hour, late in the hour", hours{1}, at(10, 40), at(11, 0)},
      {"hour, exactly on the hour", hours{1}, at(10, 0), at(11, 0)},
      {"hour, just before the hour", hours{1}, at(10, 59, 59, 600), at(11, 0)},
      {"hour, half-way rounds up", hours{1}, at(10, 30), at(11, 0)},
      {"hour, just after the hour", hours{1}, at(10, 0, 0, 1), at(11, 0)},
      {"second, exactly on the second", seconds{1}, at(10, 0, 5), at(10, 0, 6)},
      {"second, early in the second", seconds{1}, at(10, 0, 5, 400), at(10, 0, 6)},
      {"second, late in the second", seconds{1}, at(10, 0, 5, 600), at(10, 0, 6)},
      {"second, last before midnight", seconds{1}, at(23, 59, 59, 999), at(24, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundUpTime(c.period, c.now), c.want) << c.name;
  }
}

TEST(Schedule, EachSlotRunsOnceAndMissedSlotsAreSkipped) {
  // One table walks one schedule: the clock readings in order, what each one runs.
  struct Step {
    const char* what;
    time_point now;
    std::optional<time_point> runs;  // none: nothing runs
    std::int64_t skipped = 0;
    time_point next;  // Next() afterwards
  } steps[] = {
      {"before the first slot", at(9, 59, 59, 600), std::nullopt, 0, at(10, 0)},
      {"the first slot", at(10, 0), at(10, 0), 0, at(11, 0)},
      {"woken early", at(10, 59, 59, 999), std::nullopt, 0, at(11, 0)},
      {"late within the slot", at(11, 0, 0, 250), at(11, 0), 0, at(12, 0)},
      {"after a pause of hours", at(15, 30), at(15, 0), 3, at(16, 0)},
      {"the next slot", at(16, 0), at(16, 0), 0, at(17, 0)},
      {"clock stepped back an hour", at(15, 10), std::nullopt, 0, at(17, 0)},
      {"back at a slot already run", at(16, 0, 30), std::nullopt, 0, at(17, 0)},
      {"the slot after it", at(17, 0), at(17, 0), 0, at(18, 0)},
      {"clock stepped forward a day", at(17, 0) + days{1} + minutes{5}, at(17, 0) + days{1}, 23,
       at(18, 0) + days{1}},
  };
  Schedule schedule(at(10, 0), hours{1});
  EXPECT_EQ(schedule.Next(), at(10, 0));
  for (const auto& s : steps) {
    Schedule::Due due = schedule.Take(s.now);
    EXPECT_EQ(due.run, s.runs.has_value()) << s.what;
    if (s.runs) {
      EXPECT_EQ(due.slot, *s.runs) << s.what;
      EXPECT_EQ(due.skipped, s.skipped) << s.what;
    }
    EXPECT_EQ(schedule.Next(), s.next) << s.what;
  }
}

TEST(Schedule, SecondsScheduleAfterAStallOfNineSeconds) {
  // `--freq 2` stopped for 9 s: one run for the slot reached, the four passed over skipped.
  Schedule schedule(at(10, 0, 0), seconds{2});
  ASSERT_TRUE(schedule.Take(at(10, 0, 0)).run);
  Schedule::Due due = schedule.Take(at(10, 0, 11, 100));
  ASSERT_TRUE(due.run);
  EXPECT_EQ(due.slot, at(10, 0, 10));
  EXPECT_EQ(due.skipped, 4);
  EXPECT_FALSE(schedule.Take(at(10, 0, 11, 900)).run);
  EXPECT_EQ(schedule.Next(), at(10, 0, 12));
}

// A clock that moves only when the test sets it. WaitUntil blocks until the time set reaches the
// deadline; the test can wait until the loop is blocked on a deadline still ahead (idle).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point now) : now_(now) {}
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    waitingFor_ = deadline;
    changed_.notify_all();
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    waitingFor_.reset();
    return reached;
  }
  void Set(time_point now) {
    std::lock_guard lock(mu_);
    now_ = now;
    changed_.notify_all();
  }
  // Waits (at most 10 s of real time) until the loop waits for a deadline after the time set.
  bool AwaitIdle() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds{10},
                             [&] { return waitingFor_.has_value() && *waitingFor_ > now_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  time_point now_;
  std::optional<time_point> waitingFor_;
};

// The slots the job was run for, with the clock's time at each run.
class Runs {
 public:
  void Add(time_point slot, time_point now) {
    std::lock_guard lock(mu_);
    slots_.push_back(slot);
    times_.push_back(now);
    added_.notify_all();
  }
  // Waits (at most 10 s of real time) until `n` runs have been recorded.
  bool AwaitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, seconds{10}, [&] { return slots_.size() >= n; });
  }
  std::vector<time_point> Slots() {
    std::lock_guard lock(mu_);
    return slots_;
  }

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<time_point> slots_;
  std::vector<time_point> times_;
};

TEST(RunSchedule, OneRunPerSlotThroughPausesAndClockSteps) {
  LogCapture logs(log::Level::kInfo);
  FakeClock clock(at(9, 59, 59, 600));
  Runs runs;
  std::jthread loop([&](std::stop_token stop) {
    RunSchedule(
        clock, Schedule(roundUpTime(hours{1}, clock.Now()), hours{1}),
        [&](time_point slot) { runs.Add(slot, clock.Now()); }, stop);
  });

  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(at(10, 0));
  ASSERT_TRUE(runs.AwaitCount(1));
  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(at(11, 0, 0, 5));
  ASSERT_TRUE(runs.AwaitCount(2));
  ASSERT_TRUE(clock.AwaitIdle());

  // A pause (or a forward step) over three slots: one run, one warning naming the three.
  clock.Set(at(15, 30));
  ASSERT_TRUE(runs.AwaitCount(3));
  ASSERT_TRUE(clock.AwaitIdle());

  // A backward step over the last slot run: it is not run again.
  clock.Set(at(14, 50));
  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(at(15, 0));
  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(at(16, 0));
  ASSERT_TRUE(runs.AwaitCount(4));
  ASSERT_TRUE(clock.AwaitIdle());

  loop.request_stop();
  loop.join();  // every run has ended: the list below is final
  EXPECT_EQ(runs.Slots(), (std::vector<time_point>{at(10, 0), at(11, 0), at(15, 0), at(16, 0)}));
  auto warnings = logs.Matching("warning", "Skipped ");
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(warnings[0],
            "warning|Skipped 3 scheduled measurement(s): the agent was paused or the "
            "clock jumped forward");
}

TEST(RunSchedule, RunsOverlapAndAreJoinedWhenTheLoopStops) {
  FakeClock clock(at(10, 0));
  std::mutex mu;
  std::condition_variable_any released;
  bool release = false;
  Runs runs;
  std::jthread loop([&](std::stop_token stop) {
    RunSchedule(
        clock, Schedule(at(10, 0), seconds{1}),
        [&](time_point slot) {
          runs.Add(slot, clock.Now());
          std::unique_lock lock(mu);
          released.wait(lock, [&] { return release; });
        },
        stop);
  });
  // The first run is still busy when the next slot comes: the second starts all the same.
  ASSERT_TRUE(runs.AwaitCount(1));
  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(at(10, 0, 1));
  ASSERT_TRUE(runs.AwaitCount(2));
  ASSERT_TRUE(clock.AwaitIdle());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  released.notify_all();
  loop.request_stop();
  loop.join();
  EXPECT_EQ(runs.Slots(), (std::vector<time_point>{at(10, 0), at(10, 0, 1)}));
}

}  // namespace
}  // namespace vek::cmd
