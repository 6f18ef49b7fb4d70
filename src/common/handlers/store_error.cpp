/*
 * Builds store errors with kind, errno and message set together, and gives readers a default
 * forward scan on top of ReadNext.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/handlers/store.h"

namespace vek::common::handlers {

StoreError StoreError::EndOfFile() { return StoreError(Kind::kEOF, 0, std::string(kEOFMessage)); }

StoreError StoreError::BOF() { return StoreError(Kind::kBOF, 0, std::string(kBOFMessage)); }

// Only ENOENT gets a kind of its own; EACCES, for example, becomes kOther and stays readable
// through Errno().
StoreError StoreError::FromErrno(int errnum, std::string_view what) {
  // Fixed text
  return StoreError(errnum == ENOENT ? Kind::kNotExist : Kind::kOther, errnum,
                    fmt::format("{}: {}", what, std::strerror(errnum)));
}

StoreError StoreError::Other(std::string message) {
  return StoreError(Kind::kOther, 0, std::move(message));
}

StoreError StoreError::Corrupt(std::string message) {
  return StoreError(Kind::kCorrupt, 0, std::move(message));
}

StoreResult<std::string_view> EntryReader::ScanNext() {
  auto line = ReadNext();
  if (!line) return std::unexpected(std::move(line.error()));
  // The view needs bytes that outlive this call; the next successful scan replaces them.
  scanned_ = std::move(*line);
  return std::string_view(scanned_);
}

}  // namespace vek::common::handlers
