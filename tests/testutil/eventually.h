// The one way a test waits for state that sends no notification (a counter another thread moves,
// the process's thread list, a file or an answer of another process): it polls a condition until
// a deadline. Never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace vek::testutil {

// Asks `done()` until it returns true or `timeout` has passed, and once more at the deadline;
// returns whether it held. Between two asks it yields the processor, or sleeps `pause` when one is
// given (for a condition that costs a request or a file read). Any thread may call it.
template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return done();
}

}  // namespace vek::testutil
