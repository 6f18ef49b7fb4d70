/*
 * A background thread pulls lines from the layer below, packs their bytes and errors into batches
 * and passes these to the consumer through a channel guarded by a mutex. The consumer walks its
 * current batch without locking and takes the lock only to fetch another. Used batches go back
 * through the spare list, so their buffers can be filled again. Open must come before the first
 * scan, because the thread reads the layer below at once.
 */
#include "common/handlers/readahead/readahead.h"

namespace vek::common::handlers::readahead {
namespace {

// Items per hand-over at most, so that a store of empty or bad lines is handed over in steps too.
constexpr std::size_t kBatchItems = 4096;

StoreError notOffered() {
  // Fixed text
  return StoreError::Other("positioned reads are not offered while reading ahead");
}

}  // namespace

ReadAheadReader::ReadAheadReader(std::unique_ptr<EntryReader> reader)
    : reader_(std::move(reader)) {}

ReadAheadReader::~ReadAheadReader() { stop(); }

Status ReadAheadReader::Open() { return reader_->Open(); }

Status ReadAheadReader::Close() {
  stop();
  return reader_->Close();
}

void ReadAheadReader::stop() {
  // Not joinable before the first scan or after an earlier join, so Close followed by the
  // destructor joins once.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

StoreResult<std::string> ReadAheadReader::ReadEntry(std::int64_t, int) {
  return std::unexpected(notOffered());
}

StoreResult<std::string> ReadAheadReader::ReadNext() { return std::unexpected(notOffered()); }

StoreResult<std::string> ReadAheadReader::ReadPrev() { return std::unexpected(notOffered()); }

void ReadAheadReader::run(std::stop_token stop, EntryReader* reader, Channel* channel) {
  Batch batch;
  auto handOver = [&]() -> bool {
    std::unique_lock lock(channel->mutex);
    // The stop token wakes this wait even while the queue stays full; without it, the join in
    // stop() could hang.
    if (!channel->changed.wait(lock, stop, [&] { return channel->queue.size() < kQueued; })) {
      return false;
    }
    channel->queue.push_back(std::move(batch));
    if (!channel->spare.empty()) {
      batch = std::move(channel->spare.back());
      channel->spare.pop_back();
    } else {
      batch = {};
    }
    // A spare still holds its old lines; clearing drops them but keeps the capacity.
    batch.bytes.clear();
    batch.items.clear();
    lock.unlock();
    channel->changed.notify_all();
    return true;
  };
  while (!stop.stop_requested()) {
    auto line = reader->ScanNext();
    bool last = false;
    if (line) {
      batch.bytes.append(*line);
      // Lines "ab" and "cde" get ends 2 and 5, which ScanNext cuts as [0,2) and [2,5).
      batch.items.push_back({batch.bytes.size(), std::nullopt});
    } else {
      last = !line.error().IsCorrupt();  // EOF, or a failure that would repeat
      batch.items.push_back({batch.bytes.size(), std::move(line.error())});
    }
    if (last || batch.bytes.size() >= kBatchBytes || batch.items.size() >= kBatchItems) {
      if (!handOver() || last) break;
    }
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->done = true;
  }
  channel->changed.notify_all();
}

StoreResult<std::string_view> ReadAheadReader::ScanNext() {
  if (finished_) return std::unexpected(StoreError::EndOfFile());
  if (!started_) {
    started_ = true;
    thread_ = std::jthread(&ReadAheadReader::run, reader_.get(), &channel_);
  }
  while (next_ >= current_.items.size()) {
    std::unique_lock lock(channel_.mutex);
    channel_.changed.wait(lock, [&] { return !channel_.queue.empty() || channel_.done; });
    // The queue is tested before done matters, so batches queued before the thread ended are still
    // handed out.
    if (channel_.queue.empty()) {
      finished_ = true;
      return std::unexpected(StoreError::EndOfFile());
    }
    if (current_.bytes.capacity() != 0 && channel_.spare.size() < kQueued) {
      channel_.spare.push_back(std::move(current_));
    }
    current_ = std::move(channel_.queue.front());
    channel_.queue.pop_front();
    lock.unlock();
    channel_.changed.notify_all();
    next_ = 0;
    start_ = 0;
  }
  Batch::Item& item = current_.items[next_++];
  if (item.error) {
    if (!item.error->IsCorrupt()) finished_ = true;
    return std::unexpected(std::move(*item.error));
  }
  // An error item added no bytes, so start_ already fits the line after it.
  std::string_view line(current_.bytes.data() + start_, item.end - start_);
  start_ = item.end;
  return line;
}

}  // namespace vek::common::handlers::readahead
