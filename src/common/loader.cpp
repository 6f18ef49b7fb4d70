#include "common/loader.h"

#include <sched.h>

#include <limits>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/handlers/readahead/readahead.h"
#include "common/loader_internal.h"
#include "log/logger.h"

namespace vek::common {
namespace {

// The processors this process may run on (its affinity, which taskset and cpusets narrow).
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int>(std::thread::hardware_concurrency());
  }
  return CPU_COUNT(&set);
}

}  // namespace

using handlers::StoreError;

void EntryStream::run(std::stop_token stop, std::shared_ptr<Channel> channel,
                      std::unique_ptr<handlers::JSONEntryReader> reader) {
  Batch batch;
  batch.entries.reserve(kBatch);
  // Hands the batch over, waiting while kQueued batches are waiting; false once stopped.
  auto handOver = [&]() -> bool {
    std::unique_lock lock(channel->mutex);
    if (!channel->changed.wait(lock, stop, [&] { return channel->queue.size() < kQueued; })) {
      return false;
    }
    channel->queue.push_back(std::move(batch));
    std::vector<Entry> spare;
    if (!channel->spare.empty()) {
      spare = std::move(channel->spare.back());
      channel->spare.pop_back();
    }
    lock.unlock();
    channel->changed.notify_all();
    // Entries the consumer is done with are destroyed here, on the thread that made them.
    spare.clear();
    if (spare.capacity() < kBatch) spare.reserve(kBatch);
    batch = Batch{std::move(spare), {}};
    return true;
  };
  bool stopped = false, failed = false;
  while (!(stopped = stop.stop_requested())) {
    auto entry = reader->ScanNext();
    if (!entry) {
      if (entry.error().IsEOF()) break;
      // Logged by the consumer when it reaches this place (EntryStream::Reached), so nothing is
      // logged for lines past the point where it stops.
      const bool corrupt = entry.error().IsCorrupt();
      batch.bad.push_back(BadLine{batch.entries.size(), std::move(entry.error())});
      // A bad line has been passed over; any other failure would repeat at the same place.
      if (!corrupt) {
        failed = true;
        break;
      }
      // A store of bad lines alone still hands over in bounded pieces.
      if (batch.bad.size() == kBatch && !handOver()) {
        stopped = true;
        break;
      }
      continue;
    }
    batch.entries.push_back(std::move(*entry));
    if (batch.entries.size() == kBatch && !handOver()) {
      stopped = true;
      break;
    }
  }
  if (!stopped && (!batch.entries.empty() || !batch.bad.empty())) handOver();
  {
    std::lock_guard lock(channel->mutex);
    channel->done = true;
    channel->failed = failed;
  }
  channel->changed.notify_all();
  if (auto closed = reader->Close(); !closed) {
    // Fixed text
    log::Debug("Failed to close store reader: {}", closed.error());
  }
}

void EntryStream::Reached(std::size_t i) {
  while (nextBad_ < bad_.size() && bad_[nextBad_].before <= i) {
    // Fixed text
    log::Error("Failed to read entry, possibly manipulated: {}", bad_[nextBad_].error);
    ++nextBad_;
  }
}

bool EntryStream::NextBatch(std::vector<Entry>& batch) {
  if (nextTaken_ < taken_.size()) {  // what Next() has not handed out yet comes first
    batch.assign(std::make_move_iterator(taken_.begin() + static_cast<std::ptrdiff_t>(nextTaken_)),
                 std::make_move_iterator(taken_.end()));
    // Next() has logged every bad line up to the entries it handed out; the rest move with the
    // entries that follow them.
    for (std::size_t b = nextBad_; b < bad_.size(); ++b) bad_[b].before -= nextTaken_;
    taken_.clear();
    nextTaken_ = 0;
    return true;
  }
  std::vector<Entry> used = std::move(batch);
  batch = {};
  for (;;) {
    // Asking for more means the consumer has gone past every entry handed out so far.
    Reached(std::numeric_limits<std::size_t>::max());
    bad_.clear();
    nextBad_ = 0;
    if (!channel_) return false;
    // The batch handed out last goes back to the task with its entries: they are destroyed on
    // the thread that made them, which keeps the allocator on its fast path.
    std::unique_lock lock(channel_->mutex);
    if (used.capacity() != 0 && channel_->spare.size() < kQueued && !channel_->done) {
      channel_->spare.push_back(std::move(used));
    }
    channel_->changed.wait(lock, [&] { return !channel_->queue.empty() || channel_->done; });
    if (channel_->queue.empty()) {
      // The task's last hand-over has been taken: every bad line and a failure that ended the
      // load have been reported above.
      endReached_ = channel_->failed ? EndReached::kFailed : EndReached::kEnd;
      return false;
    }
    Batch next = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    lock.unlock();
    channel_->changed.notify_all();
    batch = std::move(next.entries);
    bad_ = std::move(next.bad);
    // A batch of bad lines alone is passed at once: there is no entry to wait for.
    if (!batch.empty()) return true;
    used = std::move(batch);
    batch = {};
  }
}

std::optional<Entry> EntryStream::Next() {
  if (nextTaken_ >= taken_.size()) {
    nextTaken_ = 0;
    if (!NextBatch(taken_)) return std::nullopt;
  }
  Reached(nextTaken_);
  return std::move(taken_[nextTaken_++]);
}

void EntryStream::Close() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  taken_.clear();
  nextTaken_ = 0;
  bad_.clear();  // lines the consumer never reached are not reported
  nextBad_ = 0;
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    channel_->queue.clear();  // entries read ahead are not wanted any more
    channel_->spare.clear();
    channel_->done = true;
  }
}

bool EntryStream::ReadFailed() const { return endReached_ == EndReached::kFailed; }

namespace detail {

struct StreamAccess {
  static EntryStream start(std::unique_ptr<handlers::JSONEntryReader> reader) {
    EntryStream stream;
    stream.channel_ = std::make_shared<EntryStream::Channel>();
    stream.task_ = std::jthread(&EntryStream::run, stream.channel_, std::move(reader));
    return stream;
  }
};

// Fixed text: the debug trace and error messages
std::expected<EntryStream, StoreError> loadEntries(
    std::unique_ptr<handlers::JSONEntryReader> reader) {
  log::Debug("Entering");
  if (auto opened = reader->Open(); !opened) {
    log::Error("Failed to open handler: {}", opened.error());
    return std::unexpected(opened.error());
  }
  return StreamAccess::start(std::move(reader));
}

}  // namespace detail

std::expected<EntryStream, StoreError> LoadEntries(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys) {
  auto file = std::make_unique<handlers::file::FileHandler>(logFile, handlers::file::kReaderFlags,
                                                            std::move(fileSys));
  std::unique_ptr<handlers::EntryReader> bytes =
      std::make_unique<handlers::cipher::CipherEntryReader>(std::move(file));
  // With a second core, reading and decrypting run ahead on a thread of their own while the
  // loading task decodes.
  if (usableCpus() > 1) {
    bytes = std::make_unique<handlers::readahead::ReadAheadReader>(std::move(bytes));
  }
  return detail::loadEntries(std::make_unique<handlers::json::JSONEntryReader>(std::move(bytes)));
}

std::int64_t FilterEntriesTo(EntryStream& stream,
                             const std::vector<std::shared_ptr<const filters::Filter>>& filters,
                             const std::function<bool(const Entry&)>& keep,
                             const std::function<bool()>& cancelled) {
  std::int64_t kept = 0;
  std::int64_t index = 0;
  std::vector<Entry> batch;
  while (stream.NextBatch(batch)) {
    if (cancelled && cancelled()) {
      stream.Close();
      return kept;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Entry& entry = batch[i];
      stream.Reached(i);
      int verdict = filters::kKeep;
      for (const auto& filter : filters) {
        verdict = filter->Apply(index, entry);
        if (verdict != filters::kKeep) break;
      }
      if (verdict == filters::kStop) {
        stream.Close();
        return kept;
      }
      if (verdict == filters::kKeep) {
        ++kept;
        if (!keep(entry)) {
          stream.Close();
          return kept;
        }
      }
      ++index;
    }
  }
  return kept;
}

std::vector<Entry> FilterEntries(
    EntryStream& stream, const std::vector<std::shared_ptr<const filters::Filter>>& filters) {
  std::vector<Entry> kept;
  FilterEntriesTo(stream, filters, [&](const Entry& entry) {
    kept.push_back(entry);
    return true;
  });
  return kept;
}

}  // namespace vek::common
