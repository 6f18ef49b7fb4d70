// OSFS: the store's file system over POSIX calls. Each File owns one descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/handlers/file/filesystem.h"

namespace vek::common::handlers::file {
namespace {

// One open descriptor, closed exactly once.
// Fixed text: the operation names in file error messages
class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override {
    // Covers a file dropped without Close; an error from this close is lost, so a caller that
    // needs it has to call Close itself.
    if (fd_ >= 0) ::close(fd_);
  }

  Status Close() override {
    if (fd_ < 0) return std::unexpected(StoreError::FromErrno(EBADF, "close " + name_));
    int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor can close this
    // number again after the system has given it to another file.
    fd_ = -1;
    // The descriptor is released even when close reports an error; never retry it.
    if (::close(fd) != 0) return std::unexpected(StoreError::FromErrno(errno, "close " + name_));
    return {};
  }

  StoreResult<std::size_t> Read(std::span<char> buffer) override {
    // Must come before the loop: a read of zero bytes returns 0, which the loop would report as
    // the end of the file.
    if (buffer.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(StoreError::EndOfFile());
      if (errno != EINTR) return std::unexpected(StoreError::FromErrno(errno, "read " + name_));
    }
  }

  StoreResult<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) override {
    if (offset < 0)
      return std::unexpected(StoreError::Other("read " + name_ + ": negative offset"));
    if (buffer.empty()) return 0;
    for (;;) {
      // pread takes its own offset and leaves the descriptor's cursor alone, so ReadAt can be
      // mixed with Read and Seek without disturbing their position.
      ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(StoreError::EndOfFile());
      if (errno != EINTR) return std::unexpected(StoreError::FromErrno(errno, "read " + name_));
    }
  }

  StoreResult<std::int64_t> Seek(std::int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return std::unexpected(StoreError::FromErrno(errno, "seek " + name_));
    return static_cast<std::int64_t>(pos);
  }

  StoreResult<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    // A regular file may take a write in parts (a signal, a nearly full disk).
    while (done < bytes.size()) {
      // Each pass sends only what is left: if 6 of 10 bytes were taken, the next call starts at
      // byte 6 and asks for 4. After a failure, the parts already taken stay in the file.
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(StoreError::FromErrno(errno, "write " + name_));
      }
      // No progress and no errno to report: EIO stands in, since trying again could loop forever.
      if (n == 0) return std::unexpected(StoreError::FromErrno(EIO, "write " + name_));
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Status Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return std::unexpected(StoreError::FromErrno(errno, "sync " + name_));
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

// Fixed text: the operation names in error messages
Status OSFS::MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(StoreError::FromErrno(ENOTDIR, "mkdir " + path));
  }
  // Create each missing component from the top; a concurrent creator is not an error.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // Starting at 1 keeps the root slash from counting as an empty component. For "/a//b" the cuts
    // are "/a", then "/a/", which the check below skips, and finally the whole path.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    // Saved at once because the stat below may overwrite errno.
    int err = errno;
    // EEXIST is also what mkdir gives when a plain file has the name, so only a directory lets the
    // walk go on.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(StoreError::FromErrno(err, "mkdir " + part));
  }
  return {};
}

StoreResult<std::unique_ptr<File>> OSFS::OpenFile(const std::string& name, int flag, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    fd = ::open(name.c_str(), flag | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Fixed text
  if (fd < 0) return std::unexpected(StoreError::FromErrno(errno, "open " + name));
  return std::make_unique<OSFile>(fd, name);
}

StoreResult<FileInfo> OSFS::Stat(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    // Fixed text
    return std::unexpected(StoreError::FromErrno(errno, "stat " + name));
  }
  // The mask strips the file type from st_mode: 0100664 becomes 0664.
  return FileInfo{static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode),
                  static_cast<mode_t>(st.st_mode & 07777)};
}

Status OSFS::SyncDir(const std::string& path) {
  int fd;
  do {
    // A directory can only be opened for reading, which is enough for fsync; O_DIRECTORY makes any
    // other kind of file fail here.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Fixed text
  if (fd < 0) return std::unexpected(StoreError::FromErrno(errno, "open " + path));
  // Holds the flush error past the close below, which may change errno.
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  // Fixed text
  if (err != 0 && err != EINVAL) return std::unexpected(StoreError::FromErrno(err, "sync " + path));
  return {};
}

std::shared_ptr<FileSystem> DefaultFileSystem() {
  // Built on the first call, once even when threads race; all callers share this one object.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<OSFS>();
  return fs;
}

}  // namespace vek::common::handlers::file
