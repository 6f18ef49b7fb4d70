#include "common/handlers/json/json.h"

#include "log/logger.h"

namespace vek::common::handlers::json {

// Fixed text: the log messages of a written entry
Status JSONEntryWriter::WriteEntry(const Entry& entry) {
  log::Debug("Entering");
  // Encoding cannot fail: every field has a JSON form.
  std::string json = EncodeEntry(entry);
  if (auto written = writer_->WriteEntry(json); !written) {
    log::Debug("Exiting with error: {}", written.error());
    log::Error("Could not write entry {}: {}", json, written.error());
    return written;
  }
  // The announcement reuses the bytes just written: they are the entry's JSON form.
  if (entry.Level == "error") {
    log::Warn("Entry - {}", json);
  } else {
    log::Info("Entry - {}", json);
  }
  return {};
}

StoreResult<Entry> JSONEntryReader::decode(const StoreResult<std::string_view>& bytes) {
  if (!bytes) {
    // Fixed text
    log::Debug("Exiting with error: {}", bytes.error());
    return std::unexpected(bytes.error());
  }
  auto entry = DecodeEntry(*bytes);
  if (!entry) return std::unexpected(StoreError::Corrupt(std::move(entry.error())));
  return std::move(*entry);
}

StoreResult<Entry> JSONEntryReader::decode(const StoreResult<std::string>& bytes) {
  if (!bytes) return decode(StoreResult<std::string_view>(std::unexpected(bytes.error())));
  return decode(StoreResult<std::string_view>(*bytes));
}

// Fixed text: the debug trace messages of the readers below
StoreResult<Entry> JSONEntryReader::ReadEntry(std::int64_t line, int whence) {
  log::Debug("Entering");
  return decode(reader_->ReadEntry(line, whence));
}

StoreResult<Entry> JSONEntryReader::ReadNext() {
  log::Debug("Entering");
  return decode(reader_->ReadNext());
}

StoreResult<Entry> JSONEntryReader::ScanNext() {
  log::Debug("Entering");
  return decode(reader_->ScanNext());
}

StoreResult<Entry> JSONEntryReader::ReadPrev() {
  log::Debug("Entering");
  return decode(reader_->ReadPrev());
}

}  // namespace vek::common::handlers::json
