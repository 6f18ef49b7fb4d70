// Spool: bytes appended in order and read back once complete, held in memory up to a limit and
// beyond it in an anonymous temporary file, so an answer of any size is built in bounded memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::common {

// Bytes that the spools sharing it may hold together, in memory and in temporary files. Any
// thread.
class SpoolBudget {
 public:
  explicit SpoolBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `n` bytes of the budget; false (and nothing taken) when they would pass the limit.
  bool Take(std::uint64_t n);
  void Give(std::uint64_t n) { used_.fetch_sub(n); }
  std::uint64_t Used() const { return used_.load(); }
  std::uint64_t Limit() const { return limit_.load(); }
  // Changes the limit for later takes (tests).
  void SetLimit(std::uint64_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> limit_;
};

// The budget of the HTTP server's answers: clients that ask and never read cannot make the
// server hold more than this, whatever their number.
SpoolBudget& AnswerSpoolBudget();
inline constexpr std::uint64_t kAnswerSpoolBudget = std::uint64_t{512} << 20;

class Spool {
 public:
  // Bytes kept in memory before the spool moves to a temporary file.
  static constexpr std::size_t kDefaultMemoryLimit = std::size_t{4} << 20;

  // With `budget`, every byte appended is taken from it, and given back when the spool goes.
  explicit Spool(std::size_t memoryLimit = kDefaultMemoryLimit, SpoolBudget* budget = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends bytes. When the memory limit is passed, everything moves to an unnamed file in
  // $TMPDIR (or /tmp), which disappears when the spool is destroyed; when no such file can be
  // made (or a write to it fails), the bytes stay in memory and a warning is logged once: the
  // answer is never lost for want of disk.
  void Append(std::string_view bytes);
  // Bytes appended so far.
  std::uint64_t Size() const { return size_; }
  // Whether the bytes live in a temporary file.
  bool Spilled() const { return fd_ >= 0; }
  // Whether bytes were lost (the temporary file failed and could not be read back); Read then
  // fails.
  bool Failed() const { return failed_; }
  // Whether an append would have passed the budget: the spool then dropped everything it held
  // (and gave it back) and Failed() is true.
  bool OverBudget() const { return overBudget_; }

  // Copies up to out.size() bytes from `offset` into `out`; returns the count (0 at the end), or
  // -1 with errno set when the temporary file cannot be read. Call after the last Append; any
  // number of reads may follow, from one thread at a time.
  long Read(std::uint64_t offset, std::span<char> out);
  // The bytes of a spool that stayed in memory, moved out (the spool is empty afterwards);
  // empty for a spilled spool.
  std::string TakeMemory();

 private:
  bool spill();
  bool flush();
  void appendToMemory(std::string_view bytes);
  // Moves what the file holds back into memory after a failed write.
  void unspill();

  // In memory the bytes live in fixed blocks, so growing never copies what is there.
  static constexpr std::size_t kBlock = 256 * 1024;

  std::size_t memoryLimit_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // all bytes while not spilled
  std::string pending_;  // after a spill: the bytes not yet written to the file
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;  // bytes in the file
  int fd_ = -1;
  bool failed_ = false;
  bool overBudget_ = false;
  SpoolBudget* budget_ = nullptr;
  std::uint64_t taken_ = 0;  // bytes taken from budget_
};

}  // namespace vek::common
