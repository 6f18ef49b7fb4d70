#include "common/latest_entry.h"

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"

namespace vek::common {

void LatestEntry::Publish(Entry entry) {
  auto published = std::make_shared<const Entry>(std::move(entry));
  std::optional<std::string> name;
  if (published->ClusterName != kUnknownClusterName) name = published->ClusterName;
  std::lock_guard lock(mutex_);
  entry_.swap(published);
  if (name) name_ = std::move(name);
  // The previous entry is released after the lock, by `published`.
}

std::optional<std::string> LatestEntry::KnownClusterName(
    const std::function<std::optional<std::string>()>& lookUp) {
  {
    std::lock_guard lock(mutex_);
    if (name_ || lookedUp_ || !lookUp) return name_;
  }
  // Looked up without the lock: it reads the store.
  std::optional<std::string> found = lookUp();
  std::lock_guard lock(mutex_);
  lookedUp_ = true;
  if (!name_) name_ = std::move(found);
  return name_;
}

std::shared_ptr<const Entry> LatestEntry::Get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void LatestEntry::Reset() {
  std::shared_ptr<const Entry> dropped;
  std::lock_guard lock(mutex_);
  entry_.swap(dropped);
  name_.reset();
  lookedUp_ = false;
}

LatestEntry& Latest() {
  static LatestEntry latest;
  return latest;
}

namespace {

// Reads the store at `logFile` backward from its end, at most `maxLines` lines, handing each
// entry that decodes to `take` until it returns true. Returns whether one was taken, or the open
// or read error.
handlers::StoreResult<bool> readBackward(const std::string& logFile,
                                         std::shared_ptr<handlers::file::FileSystem> fileSys,
                                         int maxLines, const std::function<bool(Entry&)>& take) {
  using handlers::StoreError;
  handlers::json::JSONEntryReader reader(std::make_unique<handlers::cipher::CipherEntryReader>(
      std::make_unique<handlers::file::FileHandler>(logFile, handlers::file::kReaderFlags,
                                                    std::move(fileSys))));
  if (auto opened = reader.Open(); !opened) return std::unexpected(opened.error());
  auto entry = reader.ReadEntry(0, handlers::kFromEnd);
  // Each line read, good or not, leaves the cursor after it, so ReadPrev goes on with the one
  // before.
  for (int tried = 1;; ++tried) {
    if (entry && take(*entry)) {
      (void)reader.Close();
      return true;
    }
    if (!entry && !entry.error().IsCorrupt()) break;
    if (tried >= maxLines) break;
    entry = reader.ReadPrev();
  }
  (void)reader.Close();
  if (entry) return false;
  const StoreError& error = entry.error();
  if (error.IsEOF() || error.IsBOF() || error.IsCorrupt()) return false;
  return std::unexpected(error);
}

}  // namespace

handlers::StoreResult<std::optional<Entry>> ReadLastEntry(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys) {
  std::optional<Entry> last;
  auto read = readBackward(logFile, std::move(fileSys), kMaxLastLines, [&](Entry& entry) {
    last = std::move(entry);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return last;
}

handlers::StoreResult<std::optional<std::string>> ReadLastClusterName(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys) {
  std::optional<std::string> name;
  auto read = readBackward(logFile, std::move(fileSys), kMaxNameLines, [&](Entry& entry) {
    if (entry.ClusterName == kUnknownClusterName) return false;
    name = std::move(entry.ClusterName);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return name;
}

}  // namespace vek::common
