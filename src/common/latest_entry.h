// The latest entry of this process's measurements, published for readers on other threads, and
// the backward read of a store's last entry that stands in for it before the first measurement.
#pragma once

#include <functional>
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
  // Drops the snapshot and the known name, as if nothing had been published (for tests of the
  // readers).
  void Reset();

  // The newest cluster name other than kUnknownClusterName known to this process: the last
  // such name published, or else what `lookUp` returns (asked at most once until a name is
  // published or Reset; its answer, a name or nothing, is kept). Readers label a failed
  // measurement's figures with it, so that a cluster whose name query fails keeps its series.
  std::optional<std::string> KnownClusterName(
      const std::function<std::optional<std::string>()>& lookUp);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
  std::optional<std::string> name_;  // the newest real cluster name, published or looked up
  bool lookedUp_ = false;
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

// Entries read backward from the end of a store, at most, to find a cluster name.
inline constexpr int kMaxNameLines = 7 * 24;

// The newest cluster name other than kUnknownClusterName among the last kMaxNameLines lines of
// the store at `logFile`, read backward like ReadLastEntry (lines that do not decode are passed
// over). Nothing when none of them has one; the open or read error otherwise. Nothing is logged.
handlers::StoreResult<std::optional<std::string>> ReadLastClusterName(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys = nullptr);

}  // namespace vek::common
