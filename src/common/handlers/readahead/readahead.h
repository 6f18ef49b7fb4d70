// ReadAheadReader: a byte layer that runs the forward scan of the layer below on a thread of its
// own, so that reading and decrypting the next lines overlaps with decoding the current ones.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/handlers/store.h"

namespace vek::common::handlers::readahead {

// Hands out the lines of the layer below's ScanNext, which a background thread reads up to
// kQueued batches ahead. Every line and every error of the layer below comes out in the order
// it was produced; the scan ends after the first error that is neither a bad line nor EOF, as a
// loop over ScanNext would. Only the forward scan is offered: the positioned reads fail (the
// layer below's cursor belongs to the background thread).
//
// Owns the layer below. Open starts nothing; the thread starts with the first ScanNext and is
// stopped and joined by Close (or the destructor) before the layer below is closed. One
// consumer thread calls the methods.
class ReadAheadReader final : public EntryReader {
 public:
  static constexpr std::size_t kBatchBytes = 256 * 1024;  // line bytes handed over at once
  static constexpr std::size_t kQueued = 4;               // batches read ahead at most

  explicit ReadAheadReader(std::unique_ptr<EntryReader> reader);
  ~ReadAheadReader() override;
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;

  Status Open() override;
  Status Close() override;
  // The positioned reads are not offered: they fail with an error and read nothing.
  StoreResult<std::string> ReadEntry(std::int64_t line, int whence) override;
  StoreResult<std::string> ReadNext() override;
  StoreResult<std::string> ReadPrev() override;
  // The next line (or error) of the scan; the view is valid until the next call.
  StoreResult<std::string_view> ScanNext() override;

 private:
  // One hand-over: line bytes back to back, and per item either a line (its end in `bytes`) or
  // an error.
  struct Batch {
    std::string bytes;
    struct Item {
      std::size_t end = 0;  // for a line: where it ends in `bytes`
      std::optional<StoreError> error;
    };
    std::vector<Item> items;
  };
  struct Channel {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Batch> queue;
    std::vector<Batch> spare;
    bool done = false;
  };

  void stop();
  static void run(std::stop_token stop, EntryReader* reader, Channel* channel);

  std::unique_ptr<EntryReader> reader_;
  Channel channel_;
  Batch current_;
  std::size_t next_ = 0;   // item of current_ to hand out next
  std::size_t start_ = 0;  // where that item's line starts in current_.bytes
  bool started_ = false;
  bool finished_ = false;  // the scan ended; every later call gives EOF
  std::jthread thread_;
};

}  // namespace vek::common::handlers::readahead
