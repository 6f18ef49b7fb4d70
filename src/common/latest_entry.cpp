#include "common/latest_entry.h"

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"

namespace vek::common {

void LatestEntry::Publish(Entry entry) {
  auto published = std::make_shared<const Entry>(std::move(entry));
  std::lock_guard lock(mutex_);
  entry_.swap(published);
  // The previous entry is released after the lock, by `published`.
}

std::shared_ptr<const Entry> LatestEntry::Get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void LatestEntry::Reset() {
  std::shared_ptr<const Entry> dropped;
  std::lock_guard lock(mutex_);
  entry_.swap(dropped);
}

LatestEntry& Latest() {
  static LatestEntry latest;
  return latest;
}

handlers::StoreResult<std::optional<Entry>> ReadLastEntry(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys) {
  using handlers::StoreError;
  handlers::json::JSONEntryReader reader(std::make_unique<handlers::cipher::CipherEntryReader>(
      std::make_unique<handlers::file::FileHandler>(logFile, handlers::file::kReaderFlags,
                                                    std::move(fileSys))));
  if (auto opened = reader.Open(); !opened) return std::unexpected(opened.error());
  auto entry = reader.ReadEntry(0, handlers::kFromEnd);
  // Each failed line leaves the cursor after it, so ReadPrev goes on with the one before.
  for (int tried = 1; !entry && entry.error().IsCorrupt() && tried < kMaxLastLines; ++tried) {
    entry = reader.ReadPrev();
  }
  (void)reader.Close();
  if (entry) return std::optional<Entry>(std::move(*entry));
  const StoreError& error = entry.error();
  if (error.IsEOF() || error.IsBOF() || error.IsCorrupt()) return std::optional<Entry>();
  return std::unexpected(error);
}

}  // namespace vek::common
