// The file-system seam of the store: FileSystem opens files, File reads and writes one of them.
// OSFS is the operating system's file system; the tests' MemFS (tests/support/memfs) is an
// in-memory fake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/handlers/store.h"

namespace vek::common::handlers::file {

// What Stat reports about a path.
struct FileInfo {
  std::int64_t size = 0;
  bool isDir = false;
  mode_t mode = 0;  // permission bits
};

// One open file with its own cursor. Owned by whoever opened it; closed by Close() or when
// destroyed. Used by one thread at a time.
class File {
 public:
  virtual ~File() = default;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes the file; a second call fails.
  virtual Status Close() = 0;
  // Reads up to buffer.size() bytes at the cursor and advances it. Returns the count read,
  // which may be short; EOF when the cursor is at or after the end and the buffer is not empty.
  virtual StoreResult<std::size_t> Read(std::span<char> buffer) = 0;
  // Reads up to buffer.size() bytes at `offset` without moving the cursor. Short counts as
  // Read; EOF when `offset` is at or after the end.
  virtual StoreResult<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) = 0;
  // Moves the cursor to `offset` from `whence` (SEEK_SET, SEEK_CUR, SEEK_END); returns the new
  // position from the start. A negative resulting position fails.
  virtual StoreResult<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // Writes all of `bytes` (at the end when the file was opened with O_APPEND). Returns the
  // count written; on failure nothing is retried and the error tells what happened.
  virtual StoreResult<std::size_t> Write(std::string_view bytes) = 0;
  // Flushes the data written so far to the storage device (fdatasync), so that it survives a
  // crash or a power cut. Returns the error of the flush.
  virtual Status Sync() = 0;
};

// Opens files and directories. Implementations may be shared by threads.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether `error` means "no such file or directory".
  virtual bool IsNotExist(const StoreError& error) const {
    return error.kind() == StoreError::Kind::kNotExist;
  }
  // Creates `path` and every missing parent with `mode` (before the umask); succeeds when the
  // directory exists already.
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // Opens `name` with POSIX open flags; `mode` applies to a file O_CREAT creates.
  virtual StoreResult<std::unique_ptr<File>> OpenFile(const std::string& name, int flag,
                                                      mode_t mode) = 0;
  virtual StoreResult<FileInfo> Stat(const std::string& name) = 0;
  // Flushes the entries of directory `path` (the names created in it) to the storage device, so
  // that a file created there is still found after a crash. Returns the error of the flush.
  virtual Status SyncDir(const std::string& path) = 0;
};

// The operating system's file system over POSIX file descriptors.
class OSFS final : public FileSystem {
 public:
  Status MkdirAll(const std::string& path, mode_t mode) override;
  StoreResult<std::unique_ptr<File>> OpenFile(const std::string& name, int flag,
                                              mode_t mode) override;
  StoreResult<FileInfo> Stat(const std::string& name) override;
  // A file system that cannot flush a directory (EINVAL) has nothing to flush: success.
  Status SyncDir(const std::string& path) override;
};

// The process's OSFS, used when a caller supplies no file system.
std::shared_ptr<FileSystem> DefaultFileSystem();

}  // namespace vek::common::handlers::file
