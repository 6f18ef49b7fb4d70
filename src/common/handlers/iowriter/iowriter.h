// IOEntryWriter: a byte writer that sends each entry's bytes to an output stream instead of a
// store file, for a measurement that is logged but not stored.
#pragma once

#include <memory>
#include <ostream>

#include "common/handlers/store.h"

namespace vek::common::handlers::iowriter {

// Writes each entry's bytes to `Out` as they are, with nothing added. Its read operations
// read nothing and return no bytes and no error, so it must not be used as a reader that is
// read until EOF. Used by one thread at a time.
class IOEntryWriter final : public EntryWriter, public EntryReader {
 public:
  // `out` is not owned and must outlive the writer.
  explicit IOEntryWriter(std::ostream& out) : Out(&out) {}
  // A writer over a stream of its own that discards every byte.
  static std::unique_ptr<IOEntryWriter> Discarding();

  Status Open() override { return {}; }
  Status Close() override { return {}; }
  // Returns an error when the stream reports a failed write.
  Status WriteEntry(std::string_view bytes) override;

  StoreResult<std::string> ReadEntry(std::int64_t, int) override { return std::string(); }
  StoreResult<std::string> ReadNext() override { return std::string(); }
  StoreResult<std::string> ReadPrev() override { return std::string(); }

  std::ostream* Out;

 private:
  std::unique_ptr<std::ostream> owned_;
};

}  // namespace vek::common::handlers::iowriter
