// MemFS: an in-memory FileSystem for tests, fuzzers and benchmarks, with injectable faults.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/handlers/file/filesystem.h"

namespace vek::common::handlers::file {

// Files and directories live in memory; "/" and "." exist from the start. Opening follows the
// POSIX rules the store relies on: the parent directory must exist (ENOENT otherwise), the
// access mode limits reads and writes (EBADF), O_CREAT, O_EXCL, O_TRUNC and O_APPEND apply.
// Open files share their contents with the file system, so a writer's bytes are visible to a
// reader at once. Durability is modelled too: PowerCut keeps only what File::Sync flushed and
// the names whose directory SyncDir flushed. All members may be called from any thread.
class MemFS final : public FileSystem {
 public:
  enum class Op { kMkdir, kOpen, kStat, kRead, kSeek, kWrite, kClose, kSync, kSyncDir, kCount };

  MemFS();

  Status MkdirAll(const std::string& path, mode_t mode) override;
  StoreResult<std::unique_ptr<File>> OpenFile(const std::string& name, int flag,
                                              mode_t mode) override;
  StoreResult<FileInfo> Stat(const std::string& name) override;
  Status SyncDir(const std::string& path) override;

  // Test controls.
  // Sets the contents of `name`, creating it (and its parent directories) when missing.
  void SetContents(const std::string& name, std::string contents);
  // The contents of `name`, or nothing when it does not exist.
  std::optional<std::string> Contents(const std::string& name) const;
  bool DirExists(const std::string& path) const;
  // The mode a file or directory was created with.
  std::optional<mode_t> CreatedMode(const std::string& name) const;
  // Every later call of `op` fails with `error` until ClearFaults. Read covers Read and ReadAt.
  void FailAlways(Op op, StoreError error);
  // The next call of `op` fails with `error`.
  void FailOnce(Op op, StoreError error);
  // The next write stores only its first `keep` bytes and then fails with `error`, as an
  // interrupted write leaves a file.
  void ShortWriteOnce(std::size_t keep, StoreError error);
  void ClearFaults();
  // How many times `op` was called, successfully or not.
  int Calls(Op op) const;
  // What a crash or power cut leaves: every file keeps only the bytes flushed by File::Sync, and
  // files and directories created since their directory was last flushed (SyncDir) are gone,
  // with everything in them. Files set with SetContents count as flushed.
  void PowerCut();

  // For the files it opens.
  struct Node {
    std::string data;
    mode_t mode = 0;
    std::size_t synced = 0;  // bytes of `data` flushed to the device
  };
  std::optional<StoreError> takeFault(Op op);  // counts the call
  std::optional<std::pair<std::size_t, StoreError>> takeShortWrite();
  std::mutex& mutex() const { return mutex_; }

 private:
  Status mkdirLocked(const std::string& path, mode_t mode);  // mutex_ held
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::map<std::string, mode_t> dirs_;
  std::set<std::string> unsyncedNames_;  // created files and directories not yet flushed
  std::map<Op, StoreError> always_;
  std::map<Op, StoreError> once_;
  std::optional<std::pair<std::size_t, StoreError>> shortWrite_;
  std::array<int, static_cast<std::size_t>(Op::kCount)> calls_{};
};

}  // namespace vek::common::handlers::file
