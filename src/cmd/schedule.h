// The measurement schedule: slots at a fixed interval from a first time, each run at most once,
// on a wall clock that can be replaced in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace vek::cmd {

// The wall clock (UTC) the schedule reads and waits on. The agent uses SystemClock; tests drive
// a fake one. Any thread may call either member.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks until Now() has reached `deadline` or `stop` is requested; returns false when
  // stopped. A wait may end early (the caller reads Now() again) but never reports a stop that
  // was not requested.
  virtual bool WaitUntil(time_point deadline, std::stop_token stop) = 0;
};

// The system's wall clock. Its waits follow the clock: a forward step or a pause of the process
// ends a wait whose deadline has passed meanwhile, a backward step lengthens it.
class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(time_point deadline, std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;  // woken only by a stop request
};

// Slots `first`, `first + interval`, `first + 2 interval`, ... (an hourly schedule from a full
// hour stays on the full hour). The slot that the clock has reached is run once; slots that
// passed while nothing ran (a pause of the process, a forward step of the clock) are skipped
// rather than run in a burst; and after a backward step no slot is run a second time. Used by
// one thread.
class Schedule {
 public:
  using time_point = Clock::time_point;
  using duration = std::chrono::system_clock::duration;

  // `interval` must be positive.
  Schedule(time_point first, duration interval);

  // When the next slot falls due.
  time_point Next() const { return next_; }

  struct Due {
    bool run = false;          // a slot is due now
    time_point slot{};         // the slot to run (when `run`)
    std::int64_t skipped = 0;  // slots passed over since the last one run (when `run`)
  };
  // What to do with the clock at `now`: the latest slot not after `now`, unless that slot was
  // run already or `now` is before Next(). A slot returned is marked as run.
  Due Take(time_point now);

 private:
  time_point first_;
  duration interval_;
  time_point next_;
};

// Runs `job` for every slot of `schedule` as `clock` reaches it, each run on a thread of its
// own so that runs may overlap; logs one warning naming the number of slots skipped whenever
// slots are skipped. If no thread can be started for a run, the run takes place on the calling
// thread. Returns when `stop` is requested, after every run has ended.
void RunSchedule(Clock& clock, Schedule schedule,
                 const std::function<void(Clock::time_point slot)>& job, std::stop_token stop);

// The first whole multiple of `period` on the UTC clock after `now`: `now` rounded to the
// nearest multiple (halves up), plus one period unless that lies in the future. So an hourly
// period gives 11:00 at 10:20, at 10:40, at exactly 10:00 and at 10:59:59.6.
std::chrono::system_clock::time_point roundUpTime(std::chrono::system_clock::duration period,
                                                  std::chrono::system_clock::time_point now);

}  // namespace vek::cmd
