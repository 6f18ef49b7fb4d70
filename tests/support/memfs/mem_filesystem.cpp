/*
 * Keeps a small file system in maps from path to node and from path to directory mode, guarded by
 * one mutex. OpenFile hands out handles that share a node with the map, so writes through one
 * handle show up in other handles and in Contents. The file operations first ask takeFault, which
 * counts the call and may return an injected error before anything changes. takeFault and
 * takeShortWrite lock the mutex themselves, so they must run before the caller locks it: the mutex
 * is not recursive. Sync and SyncDir record what is durable, and PowerCut drops the rest.
 */
#include "support/memfs/mem_filesystem.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vek::common::handlers::file {
namespace {

// "a/b/c" -> "a/b"; "/a" -> "/"; "a" -> ".".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "/" and "." are their own parents, so a climb through parentOf ends at one of them and has to
  // stop there.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A lone "/" is kept: "a/b//" becomes "a/b", but "/" stays "/".
  return path;
}

// An open handle on a node. It holds a plain reference to the MemFS, which must outlive it. The
// mutex guards the node's data; pos_ and closed_ belong to the handle and are not guarded, so
// threads should not share one handle.
class MemFile final : public File {
 public:
  MemFile(MemFS& fs, std::shared_ptr<MemFS::Node> node, int flag)
      : fs_(fs), node_(std::move(node)), flag_(flag) {}

  Status Close() override {
    // An injected close error leaves the handle open, so a second Close can still succeed.
    if (auto f = fs_.takeFault(MemFS::Op::kClose)) return std::unexpected(*f);
    if (closed_) return std::unexpected(StoreError::FromErrno(EBADF, "close"));
    closed_ = true;
    return {};
  }

  StoreResult<std::size_t> Read(std::span<char> buffer) override {
    // The position moves only on success; a failed read can be repeated from the same place.
    auto n = readAt(buffer, pos_);
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
  }

  StoreResult<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) override {
    return readAt(buffer, offset);
  }

  StoreResult<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (auto f = fs_.takeFault(MemFS::Op::kSeek)) return std::unexpected(*f);
    if (closed_) return std::unexpected(StoreError::FromErrno(EBADF, "seek"));
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = pos_;
    } else if (whence == SEEK_END) {
      // The size is read under the lock because another handle may be growing the same node.
      std::lock_guard lock(fs_.mutex());
      base = static_cast<std::int64_t>(node_->data.size());
    } else if (whence != SEEK_SET) {
      return std::unexpected(StoreError::FromErrno(EINVAL, "seek"));
    }
    // A target past the end is allowed, and a later Write fills the gap. A negative one is refused
    // and leaves the position as it was.
    if (base + offset < 0) return std::unexpected(StoreError::FromErrno(EINVAL, "seek"));
    pos_ = base + offset;
    return pos_;
  }

  StoreResult<std::size_t> Write(std::string_view bytes) override {
    if (auto f = fs_.takeFault(MemFS::Op::kWrite)) return std::unexpected(*f);
    if (closed_ || (flag_ & O_ACCMODE) == O_RDONLY) {
      return std::unexpected(StoreError::FromErrno(EBADF, "write"));
    }
    // Taken only after the access check, so a write refused with EBADF leaves the short write
    // armed for the next one.
    auto shortWrite = fs_.takeShortWrite();
    // substr stops at the end of the text, so a limit larger than the write keeps all of it.
    std::string_view keep = shortWrite ? bytes.substr(0, shortWrite->first) : bytes;
    std::lock_guard lock(fs_.mutex());
    std::string& data = node_->data;
    // The end is looked up for each write under the same lock as the copy, so two appending
    // handles cannot overwrite each other's bytes.
    if (flag_ & O_APPEND) pos_ = static_cast<std::int64_t>(data.size());
    auto at = static_cast<std::size_t>(pos_);
    // Writing 2 bytes at position 5 of a 3-byte file grows it to 7, with zero bytes at 3 and 4, as
    // in a sparse file.
    if (data.size() < at + keep.size()) data.resize(at + keep.size(), '\0');
    std::copy(keep.begin(), keep.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    pos_ += static_cast<std::int64_t>(keep.size());
    // The kept bytes are already stored and the position is past them: with a limit of 3, "hello"
    // leaves "hel" in the file and the caller gets the error.
    if (shortWrite) return std::unexpected(shortWrite->second);
    return bytes.size();
  }

  Status Sync() override {
    if (auto f = fs_.takeFault(MemFS::Op::kSync)) return std::unexpected(*f);
    if (closed_) return std::unexpected(StoreError::FromErrno(EBADF, "sync"));
    std::lock_guard lock(fs_.mutex());
    // Covers the whole node, including bytes written through other handles.
    node_->synced = node_->data.size();
    return {};
  }

 private:
  // Read and ReadAt both come through here, so one fault on kRead hits whichever is called first.
  StoreResult<std::size_t> readAt(std::span<char> buffer, std::int64_t offset) {
    if (auto f = fs_.takeFault(MemFS::Op::kRead)) return std::unexpected(*f);
    if (closed_ || (flag_ & O_ACCMODE) == O_WRONLY) {
      return std::unexpected(StoreError::FromErrno(EBADF, "read"));
    }
    if (offset < 0) return std::unexpected(StoreError::FromErrno(EINVAL, "read"));
    // Comes before the end check: an empty buffer gives 0 even at the end of the file, where other
    // reads get EndOfFile.
    if (buffer.empty()) return 0;
    std::lock_guard lock(fs_.mutex());
    const std::string& data = node_->data;
    if (static_cast<std::size_t>(offset) >= data.size()) {
      return std::unexpected(StoreError::EndOfFile());
    }
    // At least 1 after the check above. With 10 bytes, offset 8 and a buffer of 4, it is 2.
    std::size_t n = std::min(buffer.size(), data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer.data(), data.data() + offset, n);
    return n;
  }

  MemFS& fs_;
  // Shared ownership keeps the contents alive for this handle even after PowerCut has removed the
  // name.
  std::shared_ptr<MemFS::Node> node_;
  int flag_;
  std::int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

MemFS::MemFS() {
  // The two roots must exist, or the upward climb in mkdirLocked would never find a directory to
  // stop at.
  dirs_["/"] = 0755;
  dirs_["."] = 0755;
}

std::optional<StoreError> MemFS::takeFault(Op op) {
  std::lock_guard lock(mutex_);
  ++calls_[static_cast<std::size_t>(op)];
  // A one-time fault goes before a lasting one, so with both set the first call gets the one-time
  // error and later calls the lasting one.
  if (auto it = once_.find(op); it != once_.end()) {
    StoreError e = it->second;
    once_.erase(it);
    return e;
  }
  if (auto it = always_.find(op); it != always_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::pair<std::size_t, StoreError>> MemFS::takeShortWrite() {
  std::lock_guard lock(mutex_);
  auto s = std::move(shortWrite_);
  // Moving out of an optional leaves it engaged, so without the reset the next write would be cut
  // short too.
  shortWrite_.reset();
  return s;
}

Status MemFS::MkdirAll(const std::string& rawPath, mode_t mode) {
  if (auto f = takeFault(Op::kMkdir)) return std::unexpected(*f);
  std::lock_guard lock(mutex_);
  return mkdirLocked(trimSlashes(rawPath), mode);
}

Status MemFS::mkdirLocked(const std::string& path, mode_t mode) {
  std::vector<std::string> missing;
  // Climbs to the nearest existing directory. With only "a" present, "a/b/c" collects "a/b/c" and
  // "a/b". A file on the way ends the call with ENOTDIR before anything is created.
  for (std::string p = path; !dirs_.contains(p); p = parentOf(p)) {
    if (files_.contains(p)) return std::unexpected(StoreError::FromErrno(ENOTDIR, "mkdir " + p));
    missing.push_back(p);
  }
  for (auto& p : missing) {
    dirs_[p] = mode;
    unsyncedNames_.insert(p);
  }
  return {};
}

StoreResult<std::unique_ptr<File>> MemFS::OpenFile(const std::string& name, int flag, mode_t mode) {
  if (auto f = takeFault(Op::kOpen)) return std::unexpected(*f);
  std::lock_guard lock(mutex_);
  if (dirs_.contains(trimSlashes(name))) {
    return std::unexpected(StoreError::FromErrno(EISDIR, "open " + name));
  }
  auto it = files_.find(name);
  std::shared_ptr<Node> node;
  if (it == files_.end()) {
    if (!(flag & O_CREAT)) return std::unexpected(StoreError::FromErrno(ENOENT, "open " + name));
    if (!dirs_.contains(parentOf(name))) {
      return std::unexpected(StoreError::FromErrno(ENOENT, "open " + name));
    }
    node = std::make_shared<Node>();
    node->mode = mode;
    files_[name] = node;
    // The new name is lost in a PowerCut until SyncDir runs on its parent, even if the file's
    // bytes were synced.
    unsyncedNames_.insert(name);
  } else {
    if ((flag & O_CREAT) && (flag & O_EXCL)) {
      return std::unexpected(StoreError::FromErrno(EEXIST, "open " + name));
    }
    node = it->second;
    // Truncation needs write access; O_TRUNC on a read-only open leaves the contents alone. The
    // mode argument is not applied to an existing file.
    if ((flag & O_TRUNC) && (flag & O_ACCMODE) != O_RDONLY) node->data.clear();
  }
  return std::make_unique<MemFile>(*this, std::move(node), flag);
}

StoreResult<FileInfo> MemFS::Stat(const std::string& rawName) {
  if (auto f = takeFault(Op::kStat)) return std::unexpected(*f);
  std::string name = trimSlashes(rawName);
  std::lock_guard lock(mutex_);
  if (auto d = dirs_.find(name); d != dirs_.end()) return FileInfo{0, true, d->second};
  if (auto f = files_.find(name); f != files_.end()) {
    return FileInfo{static_cast<std::int64_t>(f->second->data.size()), false, f->second->mode};
  }
  return std::unexpected(StoreError::FromErrno(ENOENT, "stat " + name));
}

Status MemFS::SyncDir(const std::string& rawPath) {
  if (auto f = takeFault(Op::kSyncDir)) return std::unexpected(*f);
  std::string path = trimSlashes(rawPath);
  std::lock_guard lock(mutex_);
  if (!dirs_.contains(path)) return std::unexpected(StoreError::FromErrno(ENOENT, "open " + path));
  // Flushes only the names directly inside: SyncDir("a") keeps "a/b" but neither "a/b/c" nor "a"
  // itself, whose name belongs to ".".
  std::erase_if(unsyncedNames_, [&](const std::string& name) { return parentOf(name) == path; });
  return {};
}

void MemFS::SetContents(const std::string& name, std::string contents) {
  std::string parent = parentOf(name);
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(name); it != files_.end()) {
      // Changes the node in place, so handles that are already open see the new contents. No fault
      // is asked for here, so the call neither fails nor counts.
      it->second->data = std::move(contents);
      it->second->synced = it->second->data.size();
      return;
    }
  }
  std::lock_guard lock(mutex_);
  (void)mkdirLocked(parent, 0777);
  // A file set up by a test has been there all along: its directories count as flushed.
  for (std::string p = parent; p != "/" && p != "."; p = parentOf(p)) unsyncedNames_.erase(p);
  auto node = std::make_shared<Node>();
  node->data = std::move(contents);
  node->synced = node->data.size();
  node->mode = 0664;
  files_[name] = std::move(node);
}

void MemFS::PowerCut() {
  std::lock_guard lock(mutex_);
  // A name is lost when it or a directory above it was not flushed: with "a" unflushed, "a/f" goes
  // even if "a/f" itself was.
  auto lost = [&](const std::string& name) {
    for (std::string p = name; p != "/" && p != "."; p = parentOf(p)) {
      if (unsyncedNames_.contains(p)) return true;
    }
    return false;
  };
  std::erase_if(files_, [&](const auto& file) { return lost(file.first); });
  std::erase_if(dirs_, [&](const auto& dir) { return lost(dir.first); });
  // Must follow both erasures, since lost reads this set.
  unsyncedNames_.clear();
  // With 10 bytes synced and 5 more written since, the last 5 go.
  for (auto& [name, node] : files_) node->data.resize(node->synced);
}

std::optional<std::string> MemFS::Contents(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second->data;
}

bool MemFS::DirExists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return dirs_.contains(trimSlashes(path));
}

std::optional<mode_t> MemFS::CreatedMode(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (auto d = dirs_.find(trimSlashes(name)); d != dirs_.end()) return d->second;
  if (auto f = files_.find(name); f != files_.end()) return f->second->mode;
  return std::nullopt;
}

void MemFS::FailAlways(Op op, StoreError error) {
  std::lock_guard lock(mutex_);
  // Setting a fault again for the same operation replaces the earlier error. The same holds for
  // FailOnce, so one-time faults do not queue up.
  always_.insert_or_assign(op, std::move(error));
}

void MemFS::FailOnce(Op op, StoreError error) {
  std::lock_guard lock(mutex_);
  once_.insert_or_assign(op, std::move(error));
}

void MemFS::ShortWriteOnce(std::size_t keep, StoreError error) {
  std::lock_guard lock(mutex_);
  shortWrite_.emplace(keep, std::move(error));
}

void MemFS::ClearFaults() {
  std::lock_guard lock(mutex_);
  // The call counts are kept, so Calls goes on counting over the whole life of the object.
  always_.clear();
  once_.clear();
  shortWrite_.reset();
}

int MemFS::Calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

}  // namespace vek::common::handlers::file
