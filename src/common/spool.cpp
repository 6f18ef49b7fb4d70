/*
 * Stores bytes appended in pieces and reads them back by offset, in memory at first and in a
 * temporary file once a limit is passed. Append fills fixed-size blocks until spill moves them to
 * the file; later bytes gather in pending_ and flush writes them in chunks. While a file is open,
 * size_ equals written_ plus the size of pending_, and Read depends on that. File errors lead back
 * to memory through unspill where the bytes can be recovered. An optional budget, which several
 * spools can share, is charged before bytes are stored and repaid on destruction or refusal.
 */
#include "common/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/logger.h"

namespace vek::common {
namespace {

// Bytes gathered after a spill before they are written to the file.
constexpr std::size_t kWriteChunk = 256 * 1024;

// An anonymous file in `dir`: O_TMPFILE where the file system has it, else a named file that
// is unlinked at once.
int anonymousFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unsupported lead to the named file; any other is
  // returned with errno intact for the caller's warning.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/vek-spool-XXXXXX";
  // Replaces the X characters in place, hence the writable path. After the unlink the file lives
  // on until its descriptor is closed.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// A write may accept only part of the bytes, so it goes on with the rest. On failure some of them
// may already be in the file.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool SpoolBudget::Take(std::uint64_t n) {
  std::uint64_t used = used_.load();
  do {
    if (used + n > limit_.load()) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

SpoolBudget& AnswerSpoolBudget() {
  static SpoolBudget budget(kAnswerSpoolBudget);
  return budget;
}

Spool::Spool(std::size_t memoryLimit, SpoolBudget* budget)
    : memoryLimit_(memoryLimit), budget_(budget) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  if (budget_ != nullptr) budget_->Give(taken_);
}

void Spool::appendToMemory(std::string_view bytes) {
  while (!bytes.empty()) {
    // A remainder of 0 means there is no block yet or the last one is full. With 10 bytes free,
    // appending 25 puts 10 in the last block and 15 in a new one.
    const std::size_t used = static_cast<std::size_t>(size_ % kBlock);
    if (used == 0) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    const std::size_t n = std::min(bytes.size(), kBlock - used);
    std::memcpy(blocks_.back().get() + used, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
}

void Spool::Append(std::string_view bytes) {
  if (failed_) return;
  if (budget_ != nullptr) {
    if (!budget_->Take(bytes.size())) {
      // Everything goes at once: a spool past the budget is never read.
      overBudget_ = failed_ = true;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      blocks_.clear();
      pending_ = std::string();
      size_ = written_ = 0;
      // The refused bytes were never added to taken_, so this returns exactly what earlier calls
      // took. Zeroing it keeps the destructor from giving it back twice.
      budget_->Give(taken_);
      taken_ = 0;
      return;
    }
    taken_ += bytes.size();
  }
  if (fd_ >= 0) {
    pending_.append(bytes);
    size_ += bytes.size();
    if (pending_.size() >= kWriteChunk) flush();
    return;
  }
  appendToMemory(bytes);
  // A limit of 0 means never spill, and a size equal to the limit still stays in memory.
  if (memoryLimit_ != 0 && size_ > memoryLimit_) spill();
}

bool Spool::spill() {
  // Fixed text: the environment variable name
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = anonymousFile(dir);
  if (fd < 0) {
    // Fixed text
    log::Warn("Cannot make a temporary file in {} ({}); keeping the answer in memory", dir,
              std::strerror(errno));
    // Append now never calls spill again. The blocks have not been touched, so the content is
    // still complete.
    memoryLimit_ = 0;  // warn once
    return false;
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    // Each block but the last is full; the last holds the remainder, or is full too when the size
    // is a multiple of kBlock.
    const std::size_t n = i + 1 < blocks_.size() || size_ % kBlock == 0
                              ? kBlock
                              : static_cast<std::size_t>(size_ % kBlock);
    if (!writeAll(fd, std::string_view(blocks_[i].get(), n))) {
      // Fixed text
      log::Warn("Cannot write a temporary file in {} ({}); keeping the answer in memory", dir,
                std::strerror(errno));
      ::close(fd);
      memoryLimit_ = 0;
      return false;
    }
  }
  // The switch to the file happens only after all blocks are written, so a failure above loses
  // nothing.
  fd_ = fd;
  written_ = size_;
  blocks_.clear();
  pending_.reserve(kWriteChunk + kBlock);
  return true;
}

bool Spool::flush() {
  if (writeAll(fd_, pending_)) {
    written_ += pending_.size();
    pending_.clear();
    return true;
  }
  // Fixed text
  log::Warn("Cannot write a temporary file ({}); keeping the answer in memory",
            std::strerror(errno));
  // written_ was not raised, so bytes of a partly successful write are ignored in the file and
  // taken from pending_ instead.
  unspill();
  return false;
}

void Spool::unspill() {
  // The bytes written before are intact: read them back and carry on in memory.
  std::string tail = std::move(pending_);
  const std::uint64_t inFile = written_;
  const int fd = fd_;
  // The state is reset to an empty memory spool first, because appendToMemory places bytes by
  // size_ and counts them again.
  fd_ = -1;
  memoryLimit_ = 0;
  size_ = 0;
  written_ = 0;
  std::string chunk(kBlock, '\0');
  for (std::uint64_t at = 0; at < inFile;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, inFile - at));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the content is lost, so the whole spool is given up: Read reports EIO and Append
      // does nothing from here on.
      failed_ = true;
      blocks_.clear();
      size_ = 0;
      ::close(fd);
      return;
    }
    appendToMemory(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // The unwritten tail follows the file's bytes, which restores the original order.
  appendToMemory(tail);
}

std::string Spool::TakeMemory() {
  // Empty when the content is in a file, so the caller must use Read then. Otherwise the content
  // is moved out and the spool is left empty.
  if (fd_ >= 0) return {};
  std::string out;
  out.resize(static_cast<std::size_t>(size_));
  for (std::size_t i = 0, at = 0; at < out.size(); ++i) {
    const std::size_t n = std::min(kBlock, out.size() - at);
    std::memcpy(out.data() + at, blocks_[i].get(), n);
    at += n;
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

// May return fewer bytes than asked for, since one call reads from a single block, the file or the
// tail. Callers advance the offset and repeat until 0, which marks the end.
long Spool::Read(std::uint64_t offset, std::span<char> out) {
  if (failed_) {
    errno = EIO;
    return -1;
  }
  if (offset >= size_ || out.empty()) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    const auto block = static_cast<std::size_t>(offset / kBlock);
    const auto at = static_cast<std::size_t>(offset % kBlock);
    want = std::min(want, kBlock - at);
    std::memcpy(out.data(), blocks_[block].get() + at, want);
    return static_cast<long>(want);
  }
  if (offset >= written_) {  // the tail not written to the file yet
    const auto at = static_cast<std::size_t>(offset - written_);
    want = std::min(want, pending_.size() - at);
    std::memcpy(out.data(), pending_.data() + at, want);
    return static_cast<long>(want);
  }
  // Stops at written_, as the bytes after it are only in pending_; the next call gets them there.
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, written_ - offset));
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Returning 0 here would look like the regular end and cut the content short unnoticed.
    if (n == 0) {  // the file is shorter than what was written to it
      errno = EIO;
      return -1;
    }
    return static_cast<long>(n);
  }
}

}  // namespace vek::common
