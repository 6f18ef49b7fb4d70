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
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/vek-spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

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

Spool::Spool(std::size_t memoryLimit) : memoryLimit_(memoryLimit) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::Append(std::string_view bytes) {
  if (failed_) return;
  memory_.append(bytes);
  size_ += bytes.size();
  if (fd_ >= 0) {
    if (memory_.size() >= kWriteChunk) flush();
  } else if (memory_.size() > memoryLimit_ && memoryLimit_ != 0) {
    spill();
  }
}

bool Spool::spill() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = anonymousFile(dir);
  if (fd < 0) {
    log::Warn("Cannot make a temporary file in {} ({}); keeping the answer in memory", dir,
              std::strerror(errno));
    memoryLimit_ = 0;  // warn once
    return false;
  }
  fd_ = fd;
  return flush();
}

bool Spool::flush() {
  if (!writeAll(fd_, memory_)) {
    // The bytes written before are intact: read them back and carry on in memory.
    log::Warn("Cannot write a temporary file ({}); keeping the answer in memory",
              std::strerror(errno));
    std::string all(written_, '\0');
    std::size_t got = 0;
    while (got < all.size()) {
      ssize_t n = ::pread(fd_, all.data() + got, all.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd_);
    fd_ = -1;
    memoryLimit_ = 0;
    if (got < all.size()) {
      failed_ = true;
      memory_.clear();
    } else {
      memory_.insert(0, all);
    }
    written_ = 0;
    return false;
  }
  written_ += memory_.size();
  memory_.clear();
  return true;
}

std::string Spool::TakeMemory() {
  if (fd_ >= 0) return {};
  size_ = 0;
  return std::exchange(memory_, {});
}

long Spool::Read(std::uint64_t offset, std::span<char> out) {
  if (failed_) {
    errno = EIO;
    return -1;
  }
  if (offset >= size_ || out.empty()) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out.data(), memory_.data() + offset, want);
    return static_cast<long>(want);
  }
  if (offset >= written_) {  // the tail not written to the file yet
    const auto at = static_cast<std::size_t>(offset - written_);
    want = std::min(want, memory_.size() - at);
    std::memcpy(out.data(), memory_.data() + at, want);
    return static_cast<long>(want);
  }
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, written_ - offset));
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // the file is shorter than what was written to it
      errno = EIO;
      return -1;
    }
    return static_cast<long>(n);
  }
}

}  // namespace vek::common
