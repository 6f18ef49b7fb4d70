// Spool: bytes appended in order and read back once complete, held in memory up to a limit and
// beyond it in an anonymous temporary file, so an answer of any size is built in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::common {

class Spool {
 public:
  // Bytes kept in memory before the spool moves to a temporary file.
  static constexpr std::size_t kDefaultMemoryLimit = std::size_t{4} << 20;

  explicit Spool(std::size_t memoryLimit = kDefaultMemoryLimit);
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
};

}  // namespace vek::common
