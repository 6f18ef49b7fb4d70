#include "common/loader.h"

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "log/logger.h"

namespace vek::common {

using handlers::StoreError;

void EntryStream::run(std::stop_token stop, std::shared_ptr<Channel> channel,
                      std::unique_ptr<handlers::JSONEntryReader> reader) {
  while (!stop.stop_requested()) {
    auto entry = reader->ReadNext();
    if (!entry) {
      if (entry.error().IsEOF()) break;
      log::Error("Failed to read entry, possibly manipulated: {}", entry.error());
      // A bad line has been passed over; any other failure would repeat at the same place.
      if (entry.error().IsCorrupt()) continue;
      break;
    }
    std::unique_lock lock(channel->mutex);
    if (!channel->changed.wait(lock, stop, [&] { return channel->queue.size() < kCapacity; })) {
      break;
    }
    channel->queue.push_back(std::move(*entry));
    // The consumer waits for a whole batch (or the end).
    if (channel->queue.size() == kBatch) channel->changed.notify_all();
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->done = true;
  }
  channel->changed.notify_all();
  if (auto closed = reader->Close(); !closed) {
    log::Debug("Failed to close store reader: {}", closed.error());
  }
}

std::optional<Entry> EntryStream::Next() {
  if (!channel_) return std::nullopt;
  if (taken_.empty()) {
    std::unique_lock lock(channel_->mutex);
    channel_->changed.wait(lock,
                           [&] { return channel_->queue.size() >= kBatch || channel_->done; });
    if (channel_->queue.empty()) return std::nullopt;
    const bool wasFull = channel_->queue.size() >= kCapacity;
    taken_.swap(channel_->queue);
    if (wasFull) channel_->changed.notify_all();
  }
  std::optional<Entry> entry = std::move(taken_.front());
  taken_.pop_front();
  return entry;
}

void EntryStream::Close() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  taken_.clear();
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    channel_->queue.clear();  // entries read ahead are not wanted any more
    channel_->done = true;
  }
}

std::expected<EntryStream, StoreError> loadEntries(
    std::unique_ptr<handlers::JSONEntryReader> reader) {
  log::Debug("Entering");
  if (auto opened = reader->Open(); !opened) {
    log::Error("Failed to open handler: {}", opened.error());
    return std::unexpected(opened.error());
  }
  EntryStream stream;
  stream.channel_ = std::make_shared<EntryStream::Channel>();
  stream.task_ = std::jthread(&EntryStream::run, stream.channel_, std::move(reader));
  return stream;
}

std::expected<EntryStream, StoreError> LoadEntries(
    const std::string& logFile, std::shared_ptr<handlers::file::FileSystem> fileSys) {
  auto file = std::make_unique<handlers::file::FileHandler>(logFile, handlers::file::kReaderFlags,
                                                            std::move(fileSys));
  auto cipher = std::make_unique<handlers::cipher::CipherEntryReader>(std::move(file));
  return loadEntries(std::make_unique<handlers::json::JSONEntryReader>(std::move(cipher)));
}

std::vector<Entry> FilterEntries(
    EntryStream& stream, const std::vector<std::shared_ptr<const filters::Filter>>& filters) {
  std::vector<Entry> kept;
  std::int64_t index = 0;
  while (auto entry = stream.Next()) {
    int verdict = filters::kKeep;
    for (const auto& filter : filters) {
      verdict = filter->Apply(index, *entry);
      if (verdict != filters::kKeep) break;
    }
    if (verdict == filters::kStop) {
      stream.Close();
      return kept;
    }
    if (verdict == filters::kKeep) kept.push_back(std::move(*entry));
    ++index;
  }
  return kept;
}

}  // namespace vek::common
