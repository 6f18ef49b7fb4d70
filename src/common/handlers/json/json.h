// The JSON entry layer: turns Entry records into their JSON form for the byte layer below and
// decodes what that layer reads back. Every written entry is announced in the log.
#pragma once

#include <memory>

#include "common/entry.h"
#include "common/handlers/store.h"

namespace vek::common::handlers::json {

// Encodes each entry and hands the bytes to the byte writer below, which it owns. After a
// successful write logs "Entry - <json>" at warning level for an entry of level "error",
// otherwise at info level. Used by one thread at a time.
class JSONEntryWriter final : public handlers::JSONEntryWriter {
 public:
  explicit JSONEntryWriter(std::unique_ptr<EntryWriter> writer) : writer_(std::move(writer)) {}

  // Those of the layer below.
  Status Open() override { return writer_->Open(); }
  Status Close() override { return writer_->Close(); }
  // Returns the error of the layer below, after logging "Could not write entry <json>: <error>"
  // at error level.
  Status WriteEntry(const Entry& entry) override;

 private:
  std::unique_ptr<EntryWriter> writer_;
};

// Reads bytes from the byte reader below, which it owns, and decodes them. Errors of the layer
// below (EOF and BOF included) pass through unchanged; bytes that are not an entry's JSON form
// fail with the decoding error, and the next read goes on with the following line.
class JSONEntryReader final : public handlers::JSONEntryReader {
 public:
  explicit JSONEntryReader(std::unique_ptr<EntryReader> reader) : reader_(std::move(reader)) {}

  Status Open() override { return reader_->Open(); }
  Status Close() override { return reader_->Close(); }
  StoreResult<Entry> ReadEntry(std::int64_t line, int whence) override;
  StoreResult<Entry> ReadNext() override;
  StoreResult<Entry> ReadPrev() override;
  // Decodes the lines of the layer below's scan (EntryReader::ScanNext).
  StoreResult<Entry> ScanNext() override;

 private:
  StoreResult<Entry> decode(const StoreResult<std::string_view>& bytes);
  StoreResult<Entry> decode(const StoreResult<std::string>& bytes);

  std::unique_ptr<EntryReader> reader_;
};

}  // namespace vek::common::handlers::json
