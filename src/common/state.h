// The agent state: when the process started, and the missed-sample counters.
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

  // Whole hours since startTime on the monotonic clock, truncated toward zero.
  std::int64_t HoursSinceStart(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

// The process's state, created before any command runs.
AgentState& State();

}  // namespace vek::common
