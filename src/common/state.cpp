#include "common/state.h"

namespace vek::common {

std::int64_t AgentState::HoursSinceStart(std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::hours>(now - startTime).count();
}

// Created during static initialisation, so the start time is taken before main runs.
AgentState processState;

AgentState& State() { return processState; }

}  // namespace vek::common
