// Loading of a store: a task streams every entry of a store file, oldest first, decrypting and
// decoding each line, and FilterEntries runs the stream through a filter chain.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/entry.h"
#include "common/filters/filter.h"
#include "common/handlers/file/filesystem.h"
#include "common/handlers/store.h"

namespace vek::common {

namespace detail {
struct StreamAccess;  // the loader's own key to EntryStream's constructor
}  // namespace detail

// The entries of one load, fed by its loading task through a bounded queue of batches. The task
// scans the store forward (JSONEntryReader::ScanNext) and hands its entries over kBatch at a
// time (fewer only at the end), so the two threads meet once per batch rather than once per
// entry, and it reads at most kQueued batches ahead. The consumer owns the stream; the task owns
// the reader stack and closes it when it ends. Closing or destroying the stream stops the task,
// which checks for that before every entry and never waits for a consumer that has gone. Next(),
// NextBatch() and Close() belong to the consuming thread.
class EntryStream {
 public:
  static constexpr std::size_t kBatch = 256;  // entries handed over at once
  static constexpr std::size_t kQueued = 4;   // batches read ahead at most

  EntryStream(EntryStream&&) = default;
  EntryStream& operator=(EntryStream&&) = default;
  ~EntryStream() { Close(); }

  // The next entry, or nothing when the store has been read to its end (or the stream was
  // closed). Waits while the task reads.
  std::optional<Entry> Next();
  // Replaces `batch` with the next entries in store order; false (and `batch` empty) when the
  // store has been read to its end or the stream was closed. Waits while the task reads.
  // The messages of lines the task could not read are logged where the consumer meets them:
  // those before `batch[i]` by Reached(i), those still unlogged in a batch when the next batch
  // (or the end) is asked for. So a consumer that stops early logs nothing for lines past the
  // entry it stopped at, however far the task had read ahead.
  bool NextBatch(std::vector<Entry>& batch);
  // Logs the messages of the bad lines that lie before entry `i` of the batch NextBatch handed
  // out last (all of them when `i` is the batch's size). Call it before looking at `batch[i]`.
  void Reached(std::size_t i);
  // Stops the task and waits for it to close its reader. Idempotent.
  void Close();
  // Whether the consumer has been handed the end of a load that ended early because the store
  // could not be read any further (a failing read of the file, logged like a bad line when the
  // consumer reached it), rather than at the end of the store. False until NextBatch or Next
  // has reported the end, and for a run that stopped before it.
  bool ReadFailed() const;

 private:
  // A line the task could not read, and where it lies: before entry `before` of its batch.
  struct BadLine {
    std::size_t before;
    handlers::StoreError error;
  };
  // One hand-over: entries in store order, and the bad lines among them in store order.
  struct Batch {
    std::vector<Entry> entries;
    std::vector<BadLine> bad;
  };
  struct Channel {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Batch> queue;                // whole batches, oldest first
    std::vector<std::vector<Entry>> spare;  // emptied batches the task may refill
    bool done = false;                      // set by the task after its last entry, or by Close
    bool failed = false;                    // set by the task when a read failed for good
  };
  friend struct detail::StreamAccess;
  EntryStream() = default;
  static void run(std::stop_token stop, std::shared_ptr<Channel> channel,
                  std::unique_ptr<handlers::JSONEntryReader> reader);

  std::shared_ptr<Channel> channel_;
  std::vector<Entry> taken_;  // the batch being handed out by Next, consumer side only
  std::size_t nextTaken_ = 0;
  std::vector<BadLine> bad_;  // bad lines of the batch handed out last, consumer side only
  std::size_t nextBad_ = 0;   // the first of them not logged yet
  enum class EndReached { kNo, kEnd, kFailed };
  EndReached endReached_ = EndReached::kNo;  // consumer side only
  std::jthread task_;
};

// Loads the store at `logFile` through FileHandler (read-only, on `fileSys`, or on the
// operating system's file system when null) -> CipherEntryReader -> JSONEntryReader. Returns
// the open error (logged "Failed to open handler: <error>") when the store cannot be opened,
// otherwise the stream at once. A line that does not decrypt or decode is logged ("Failed to
// read entry, possibly manipulated: <error>") and left out; a failing read of the file is
// logged the same way and ends the load; an incomplete last line ends it like the end of file.
std::expected<EntryStream, handlers::StoreError> LoadEntries(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys = nullptr);

// Runs every entry of `stream` through `filters` in order: the first result other than kKeep
// decides; kStop ends the run (and stops the load); an entry kept by every filter (or with no
// filters) is returned. The index given to the filters counts every entry read, kept or not.
std::vector<Entry> FilterEntries(
    EntryStream& stream, const std::vector<std::shared_ptr<const filters::Filter>>& filters);

// The same, handing each kept entry to `keep` in order instead of collecting them, so an answer
// of any size can be written out as it is made. `keep` returns false to end the run early (as a
// filter's kStop would); so does `cancelled` when it is given and returns true, which is asked
// once per batch. Returns the number of entries kept.
std::int64_t FilterEntriesTo(EntryStream& stream,
                             const std::vector<std::shared_ptr<const filters::Filter>>& filters,
                             const std::function<bool(const Entry&)>& keep,
                             const std::function<bool()>& cancelled = nullptr);

}  // namespace vek::common
