// The spool of large answers: the same bytes back whether they stayed in memory or moved to a
// temporary file, and no loss when no temporary file can be made.
#include "common/spool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "store_test_util.h"

namespace vek::common {
namespace {

std::string ReadBack(Spool& spool, std::size_t chunk) {
  std::string out, buffer(chunk, '\0');
  for (std::uint64_t at = 0;;) {
    long n = spool.Read(at, buffer);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return out;
}

TEST(Spool, GivesBackWhatWasAppendedInMemoryAndSpilled) {
  struct Case {
    std::size_t limit;
    bool spills;
  };
  for (Case c : {Case{1 << 20, false}, Case{1000, true}, Case{1, true}}) {
    SCOPED_TRACE(c.limit);
    std::mt19937 rng(c.limit);
    Spool spool(c.limit);
    std::string want;
    for (int i = 0; i < 2000; ++i) {
      std::string piece(rng() % 300, static_cast<char>('a' + i % 26));
      spool.Append(piece);
      want += piece;
    }
    EXPECT_EQ(spool.Spilled(), c.spills);
    EXPECT_EQ(spool.Size(), want.size());
    for (std::size_t chunk : {1u, 7u, 4096u, 1u << 20}) EXPECT_EQ(ReadBack(spool, chunk), want);
    // Reads from any offset, also past the end.
    std::string four(4, '\0');
    ASSERT_EQ(spool.Read(want.size() - 2, four), 2);
    EXPECT_EQ(four.substr(0, 2), want.substr(want.size() - 2));
    EXPECT_EQ(spool.Read(want.size() + 5, four), 0);
  }
}

TEST(Spool, KeepsEverythingInMemoryWhenNoTemporaryFileCanBeMade) {
  testing::LogCapture log(log::Level::kWarning);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/vek-spool-test", 1);
  Spool spool(10);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    spool.Append("0123456789");
    want += "0123456789";
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(spool.Spilled());
  EXPECT_FALSE(spool.Failed());
  EXPECT_EQ(ReadBack(spool, 64), want);
  EXPECT_EQ(log.Matching("warning", "Cannot make a temporary file").size(), 1u);
}

TEST(Spool, TakeMemoryMovesTheBytesOfAnUnspilledSpool) {
  Spool spool;
  spool.Append("abc");
  spool.Append("def");
  EXPECT_EQ(spool.TakeMemory(), "abcdef");
  EXPECT_EQ(spool.Size(), 0u);
}

}  // namespace
}  // namespace vek::common

namespace vek::common {
namespace {

// Spools sharing a budget hold no more than it together, in memory or spilled; one that would
// pass it drops everything at once, and what a spool held comes back when it goes.
TEST(SpoolBudget, SpoolsTogetherHoldNoMoreThanTheBudget) {
  SpoolBudget budget(3000);
  const std::string kilobyte(1000, 'x');
  auto first = std::make_unique<Spool>(1500, &budget);  // spills past 1500 bytes
  first->Append(kilobyte);
  first->Append(kilobyte);
  EXPECT_TRUE(first->Spilled());
  Spool second(Spool::kDefaultMemoryLimit, &budget);
  second.Append(kilobyte);
  EXPECT_EQ(budget.Used(), 3000u);
  EXPECT_FALSE(second.Failed());

  second.Append("y");  // one byte too many
  EXPECT_TRUE(second.OverBudget());
  EXPECT_TRUE(second.Failed());
  EXPECT_EQ(second.Size(), 0u);
  EXPECT_EQ(budget.Used(), 2000u) << "the failed spool gave back what it held";
  second.Append(kilobyte);  // a failed spool takes nothing more
  EXPECT_EQ(budget.Used(), 2000u);

  Spool third(Spool::kDefaultMemoryLimit, &budget);
  third.Append(kilobyte);
  EXPECT_FALSE(third.OverBudget());
  first.reset();
  EXPECT_EQ(budget.Used(), 1000u);
  // A spool without a budget is not limited by one.
  Spool free;
  for (int i = 0; i < 10; ++i) free.Append(kilobyte);
  EXPECT_FALSE(free.Failed());
}

}  // namespace
}  // namespace vek::common
