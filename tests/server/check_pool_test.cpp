// The password-check pool: one check per address at a time, addresses served in turn, short
// queues, and a bucket of failures per address.
#include "server/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/fake_entries.h"

namespace vek::server::testing {
namespace {

using namespace std::chrono_literals;

// Checks that wait until released, recording the order they ran in.
class Gate {
 public:
  CheckPool::Check Make(std::string name, bool result = false) {
    return [this, name = std::move(name), result] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return result;
    };
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  bool open_ = false;
};

TEST(CheckPoolTest, OneCheckPerAddressAtATimeAndAddressesTakeTurns) {
  Gate gate;
  CheckPool pool({.threads = 2, .perAddressQueue = 2, .totalQueue = 64});
  ASSERT_FALSE(pool.Submit("10.0.0.1", gate.Make("a1")));
  ASSERT_FALSE(pool.Submit("10.0.0.1", gate.Make("a2")));
  ASSERT_FALSE(pool.Submit("10.0.0.1", gate.Make("a3")));
  // The queue of 10.0.0.1 is full: refused at once, to ask again in a second.
  auto refused = pool.Submit("10.0.0.1", gate.Make("a4"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1s);
  ASSERT_FALSE(pool.Submit("10.0.0.2", gate.Make("b1")));
  // Two threads: a1 and b1 run, never a1 and a2.
  ASSERT_TRUE(gate.WaitStarted(2));
  auto started = gate.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(pool.WaitingCount(), 2u);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return gate.Started().size() == 4; }));
  EXPECT_TRUE(eventually([&] { return pool.WaitingCount() == 0; }));
}

// Addresses whose checks failed wait behind the others and fill three quarters of the queue at
// most, so a first login from a clean address is checked next however many addresses guess.
TEST(CheckPoolTest, AddressesInTroubleWaitBehindTheOthers) {
  Gate gate;
  CheckPool pool({.threads = 1,
                  .perAddressQueue = 4,
                  .totalQueue = 8,
                  .failureBurst = 3,
                  .failureRefill = 60s});
  const std::vector<std::string> guessers = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  std::atomic<int> failed{0};
  auto failing = [&] {
    ++failed;
    return false;
  };
  for (const auto& a : guessers) ASSERT_FALSE(pool.Submit(a, failing));
  ASSERT_TRUE(eventually([&] { return failed.load() == 4 && pool.WaitingCount() == 0; }));

  ASSERT_FALSE(pool.Submit("10.0.0.9", gate.Make("busy")));
  ASSERT_TRUE(gate.WaitStarted(1));
  std::vector<std::string> dropped;  // the pool's mutex orders these calls
  auto note = [&](std::string name) {
    return [&dropped, name](std::chrono::seconds wait) {
      dropped.push_back(name + " " + std::to_string(wait.count()) + "s");
    };
  };
  // Two tokens left each: two checks each would wait, but the guessers may fill 6 of the 8.
  int refused = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : guessers) {
      const std::string name = a + "/" + std::to_string(round);
      refused += pool.Submit(a, gate.Make(name), note(name)).has_value();
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(pool.WaitingCount(), 6u);
  // Clean addresses still find room, the last one by taking the place of the guess that would
  // be checked last; they are checked before every guesser, the newest first.
  ASSERT_FALSE(pool.Submit("10.0.0.50", gate.Make("first login")));
  ASSERT_FALSE(pool.Submit("10.0.0.51", gate.Make("second login")));
  EXPECT_EQ(pool.WaitingCount(), 8u);
  EXPECT_TRUE(dropped.empty());
  ASSERT_FALSE(pool.Submit("10.0.0.52", gate.Make("third login"), note("third login")));
  EXPECT_EQ(pool.WaitingCount(), 8u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"10.0.0.4/0 1s"}));
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(9));
  EXPECT_EQ(gate.Started(), (std::vector<std::string>{"busy", "third login", "second login",
                                                      "first login", "10.0.0.1/0", "10.0.0.2/0",
                                                      "10.0.0.3/0", "10.0.0.1/1", "10.0.0.2/1"}));
  EXPECT_TRUE(eventually([&] { return pool.WaitingCount() == 0; }));
}

// The queue is bounded. When it is full, a newcomer (an address with nothing waiting or running)
// takes the place of the check that would be served last, which is dropped and told so; an
// address already waiting is refused.
TEST(CheckPoolTest, TheWholeQueueIsBoundedAndNewcomersTakeTheLastPlace) {
  Gate gate;
  CheckPool pool({.threads = 1, .perAddressQueue = 4, .totalQueue = 3});
  std::mutex mutex;
  std::vector<std::string> dropped;
  auto note = [&](std::string name) {
    return [&, name](std::chrono::seconds wait) {
      std::lock_guard lock(mutex);
      dropped.push_back(name + " " + std::to_string(wait.count()) + "s");
    };
  };
  ASSERT_FALSE(pool.Submit("a", gate.Make("a1"), note("a1")));
  ASSERT_TRUE(gate.WaitStarted(1));
  EXPECT_FALSE(pool.Submit("b", gate.Make("b1"), note("b1")));
  EXPECT_FALSE(pool.Submit("c", gate.Make("c1"), note("c1")));
  EXPECT_FALSE(pool.Submit("c", gate.Make("c2"), note("c2")));
  EXPECT_TRUE(pool.Submit("c", gate.Make("c3"), note("c3"))) << "three wait, c among them";
  EXPECT_TRUE(pool.Submit("a", gate.Make("a2"), note("a2"))) << "three wait, a runs";
  // b has waited longest, and newcomers go first: b1 would be served last.
  EXPECT_FALSE(pool.Submit("d", gate.Make("d1"), note("d1")));
  EXPECT_EQ(dropped, (std::vector<std::string>{"b1 1s"}));
  EXPECT_EQ(pool.WaitingCount(), 3u);
  // b counts as refused now: coming back, it is no newcomer that may take another's place.
  EXPECT_TRUE(pool.Submit("b", gate.Make("b3"), note("b3")));
  EXPECT_EQ(dropped, (std::vector<std::string>{"b1 1s"}));
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(4));
  EXPECT_EQ(gate.Started(), (std::vector<std::string>{"a1", "d1", "c1", "c2"}));
  EXPECT_TRUE(eventually([&] { return pool.WaitingCount() == 0; }));
  EXPECT_EQ(dropped.size(), 1u);
}

TEST(CheckPoolTest, FailuresSpendTheAddressTokensAndTimeGivesThemBack) {
  CheckPool pool({.threads = 1, .failureBurst = 3, .failureRefill = 10s});
  std::atomic<int> ran{0};
  auto failing = [&] {
    ++ran;
    return false;
  };
  const auto t0 = CheckPool::Clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(pool.Submit("10.0.0.9", failing, t0)) << i;
    ASSERT_TRUE(eventually([&] { return ran.load() == i + 1 && pool.WaitingCount() == 0; }));
  }
  // Three failures spent the bucket: refused without a check, with the time of one refill.
  ASSERT_TRUE(eventually([&] { return pool.Submit("10.0.0.9", failing, t0).has_value(); }));
  auto refused = pool.Submit("10.0.0.9", failing, t0);
  ASSERT_TRUE(refused);
  EXPECT_GE(*refused, 9s);
  EXPECT_LE(*refused, 10s);
  EXPECT_EQ(ran.load(), 3);
  // Another address is not touched; a refill later the first one gets one check more.
  EXPECT_FALSE(pool.Submit(
      "10.0.0.10", [] { return true; }, t0));
  EXPECT_FALSE(pool.Submit("10.0.0.9", failing, t0 + 11s));
  ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
  EXPECT_TRUE(pool.Submit("10.0.0.9", failing, t0 + 11s));
}

TEST(CheckPoolTest, QueuedChecksCannotOverspendTheBucket) {
  Gate gate;
  CheckPool pool({.threads = 1, .perAddressQueue = 8, .failureBurst = 2});
  EXPECT_FALSE(pool.Submit("x", gate.Make("x1")));
  EXPECT_FALSE(pool.Submit("x", gate.Make("x2")));
  EXPECT_TRUE(pool.Submit("x", gate.Make("x3"))) << "two may fail already";
  gate.Open();
}

TEST(CheckPoolTest, StoppingDropsWhatWaits) {
  Gate gate;
  std::atomic<bool> ranLate{false};
  {
    CheckPool pool({.threads = 1});
    ASSERT_FALSE(pool.Submit("a", gate.Make("a1")));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_FALSE(pool.Submit("b", [&] {
      ranLate = true;
      return true;
    }));
    // The running check ends only once Stop has dropped what waits (Stop then joins it).
    std::jthread opener([&] {
      EXPECT_TRUE(eventually([&] { return pool.WaitingCount() == 0; }));
      gate.Open();
    });
    pool.Stop();
    EXPECT_TRUE(pool.Submit("c", [] { return true; })) << "stopped";
  }
  EXPECT_FALSE(ranLate.load());
}

TEST(CheckPoolTest, IPv6ClientsCountPerNetwork) {
  EXPECT_EQ(AddressKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(AddressKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), AddressKey("2001:db8:1:2::1"));
  EXPECT_NE(AddressKey("2001:db8:1:2::1"), AddressKey("2001:db8:1:3::1"));
  EXPECT_EQ(AddressKey("::1"), "::/64");
}

}  // namespace
}  // namespace vek::server::testing
