// The stackable interfaces of the entry store and the error every layer reports.
//
// A store is a stack of layers: a byte layer at the bottom (FileHandler) moves one line per
// entry, byte layers above it transform those bytes (the cipher layer), and an entry layer on
// top (the JSON layer) turns bytes into Entry records. Each layer owns the layer below it.
// A layer instance is used by one thread at a time; nothing in the layers is locked.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/entry.h"

namespace vek::common::handlers {

// Fixed text: the end-of-store messages
// Text of the error returned when a backward seek runs past the first line.
inline constexpr std::string_view kBOFMessage = "beginning of file reached";
// Text of the end-of-data error.
inline constexpr std::string_view kEOFMessage = "EOF";

// The error of every store layer. `IsEOF()` and `IsBOF()` tell the two positional ends apart
// from real failures, so a reader can stop at the end of a store and skip a bad line.
class StoreError {
 public:
  enum class Kind {
    kOther,     // any other failure (decryption, decoding, arguments, I/O)
    kEOF,       // the end of the data: no further complete line
    kBOF,       // a backward seek reached the beginning of the file
    kNotExist,  // the file system reports "no such file or directory"
    kCorrupt,   // a line that is not a valid entry; the cursor has moved past it
  };

  // The distinguished end-of-data error, message "EOF".
  static StoreError EndOfFile();
  // The beginning-of-file error, message "beginning of file reached".
  static StoreError BOF();
  // A failure of an operating-system call: "<what>: <strerror(errnum)>"; ENOENT gives kNotExist.
  static StoreError FromErrno(int errnum, std::string_view what);
  // Any other failure with its message.
  static StoreError Other(std::string message);
  // A bad line (does not decrypt or decode, or is far too long). Reading can go on with the
  // next line.
  static StoreError Corrupt(std::string message);

  Kind kind() const { return kind_; }
  bool IsEOF() const { return kind_ == Kind::kEOF; }
  bool IsBOF() const { return kind_ == Kind::kBOF; }
  bool IsCorrupt() const { return kind_ == Kind::kCorrupt; }
  // The errno behind an operating-system failure, or 0.
  int Errno() const { return errno_; }
  const std::string& Message() const { return message_; }

 private:
  StoreError(Kind kind, int errnum, std::string message)
      : kind_(kind), errno_(errnum), message_(std::move(message)) {}
  Kind kind_;
  int errno_;
  std::string message_;
};

using Status = std::expected<void, StoreError>;
template <class T>
using StoreResult = std::expected<T, StoreError>;

// Position origins of ReadEntry, numbered as the POSIX seek origins.
inline constexpr int kFromStart = 0;
inline constexpr int kFromCursor = 1;
inline constexpr int kFromEnd = 2;

// A byte layer that takes one entry's bytes per call.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // Opens this layer and the layers below it. Opening an open layer succeeds.
  virtual Status Open() = 0;
  // Closes the layers; returns the first close error.
  virtual Status Close() = 0;
  // Stores one entry's bytes (which never contain a line feed).
  virtual Status WriteEntry(std::string_view bytes) = 0;
};

// A byte layer that returns one entry's bytes per call, chosen by position.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Status Open() = 0;
  virtual Status Close() = 0;
  // Reads the line chosen by `line` and `whence` (kFromStart, kFromCursor or kFromEnd) and
  // leaves the cursor at the start of the following line. Fails with EOF when fewer lines
  // follow, BOF when fewer lines precede, or another error.
  virtual StoreResult<std::string> ReadEntry(std::int64_t line, int whence) = 0;
  // ReadEntry(0, kFromCursor): the line at the cursor.
  virtual StoreResult<std::string> ReadNext() = 0;
  // ReadEntry(-2, kFromCursor): the line before the one read last.
  virtual StoreResult<std::string> ReadPrev() = 0;

  // The next line of a forward scan: the same lines and errors as a loop of ReadNext, but the
  // bytes stay valid only until the next call on this layer (or Close), so layers that keep a
  // buffer hand out a view of it instead of a copy per line. A layer may leave the file's own
  // cursor behind while it scans; the positioned calls put it back first. The default copies
  // ReadNext's bytes.
  virtual StoreResult<std::string_view> ScanNext();

 private:
  std::string scanned_;  // the default ScanNext's copy
};

// An entry layer that takes Entry records.
class JSONEntryWriter {
 public:
  virtual ~JSONEntryWriter() = default;
  virtual Status Open() = 0;
  virtual Status Close() = 0;
  virtual Status WriteEntry(const Entry& entry) = 0;
};

// An entry layer that returns Entry records, positioned as EntryReader.
class JSONEntryReader {
 public:
  virtual ~JSONEntryReader() = default;
  virtual Status Open() = 0;
  virtual Status Close() = 0;
  virtual StoreResult<Entry> ReadEntry(std::int64_t line, int whence) = 0;
  virtual StoreResult<Entry> ReadNext() = 0;
  virtual StoreResult<Entry> ReadPrev() = 0;
  // ReadNext for a forward scan: the same entries and errors, read through the scan path of the
  // layers below (EntryReader::ScanNext). The default is ReadNext.
  virtual StoreResult<Entry> ScanNext() { return ReadNext(); }
};

}  // namespace vek::common::handlers

template <>
struct fmt::formatter<vek::common::handlers::StoreError> : fmt::formatter<std::string_view> {
  auto format(const vek::common::handlers::StoreError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
