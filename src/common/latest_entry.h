// The latest entry of this process's measurements, published for readers on other threads, and
// the backward read of a store's last entry that stands in for it before the first measurement.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/entry.h"
#include "common/handlers/file/filesystem.h"
#include "common/handlers/store.h"

namespace vek::common {

// A snapshot of the last entry a measurement of this process made (written, or only attempted
// when the store was disabled or the write failed). Publish swaps the whole value under a short
// lock; readers take the shared pointer and never wait for a measurement. Any thread may call
// either function.
class LatestEntry {
 public:
  // Replaces the snapshot with `entry`.
  void Publish(Entry entry);
  // The last published entry, or null when none has been published (or since Reset).
  std::shared_ptr<const Entry> Get() const;
  // Drops the snapshot, as if nothing had been published (for tests of the readers).
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

// The process's snapshot, empty until the first measurement publishes.
LatestEntry& Latest();

// Lines read backward from the end of a store, at most, to find an entry that decodes.
inline constexpr int kMaxLastLines = 8;

// The newest entry of the store at `logFile`, read backward from its end (FileHandler read-only
// -> CipherEntryReader -> JSONEntryReader, on `fileSys` or the operating system's file system
// when null): never a scan of the whole store. Lines that do not decrypt or decode are passed
// over, up to kMaxLastLines in all. Returns nothing for an empty store, or when no line of those
// decodes; the open or read error otherwise. Nothing is logged.
handlers::StoreResult<std::optional<Entry>> ReadLastEntry(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys = nullptr);

}  // namespace vek::common
