// The failure bucket of the password-check pool never holds more than its burst, however long
// an address has been quiet: time gives back spent tokens, not credit for later.
#include <gtest/gtest.h>

#include <atomic>

#include "server/check_pool.h"
#include "server/fake_entries.h"

namespace vek::server::testing {
namespace {

using namespace std::chrono_literals;

TEST(CheckPoolRefill, ALongQuietTimeRefillsOnlyUpToTheBurst) {
  constexpr int kBurst = 3;
  CheckPool pool({.threads = 1, .failureBurst = kBurst, .failureRefill = 10s});
  std::atomic<int> ran{0};
  auto failing = [&] {
    ++ran;
    return false;
  };
  // Failures at `now` until the address is refused; returns how many checks were taken.
  auto failUntilRefused = [&](CheckPool::Clock::time_point now) {
    for (int taken = 0;; ++taken) {
      const int before = ran.load();
      if (pool.Submit("10.0.0.7", failing, now)) return taken;
      if (!eventually([&] { return ran.load() == before + 1 && pool.WaitingCount() == 0; })) {
        ADD_FAILURE() << "check " << taken << " never ran";
        return -1;
      }
      if (taken > 10 * kBurst) return taken;  // the bucket never empties: enough said
    }
  };
  const auto t0 = CheckPool::Clock::now();
  // A full bucket: the burst. A thousand refill intervals later: the burst again, not more.
  struct Case {
    CheckPool::Clock::time_point at;
    int taken;
  } cases[] = {{t0, kBurst}, {t0 + 10000s, kBurst}, {t0 + 10010s, 1}, {t0 + 10025s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.at - t0) / 1s);
    // A failed check spends its token once it has run; wait until the last one has.
    ASSERT_TRUE(eventually([&] { return pool.WaitingCount() == 0; }));
    EXPECT_EQ(failUntilRefused(c.at), c.taken);
  }
}

}  // namespace
}  // namespace vek::server::testing
