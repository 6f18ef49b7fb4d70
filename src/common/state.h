// The agent state: when the process started, the missed-sample counters and the count of
// entries the store could not take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vek::common {

// One per process. The counters are written by measurement runs and read by HTTP handlers;
// each is read and written atomically, without a lock.
struct AgentState {
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> recentMissedSamples{0};
  std::atomic<std::int64_t> totalMissedSamples{0};
  // Measurements whose entry did not reach the store since the start: the store could not be
  // opened, written or synced. Not a missed sample (the measurement may have worked); /metrics
  // shows it so that a failing disk can be alerted on.
  std::atomic<std::int64_t> storeFailures{0};

  // Whole hours since startTime on the monotonic clock, truncated toward zero.
  std::int64_t HoursSinceStart(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

// The process's state, created before any command runs.
AgentState& State();

}  // namespace vek::common
