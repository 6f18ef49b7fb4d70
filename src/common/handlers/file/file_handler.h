// FileHandler: the bottom layer of the store. It appends one line per entry and reads lines
// back by position, from the start, from the end or from the file's own cursor.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/handlers/file/filesystem.h"
#include "common/handlers/store.h"

namespace vek::common::handlers::file {

// Open flags used by the program: the start-up check, the measurement writer, the loader.
inline constexpr int kCheckFlags = O_RDWR | O_CREAT;
inline constexpr int kWriterFlags = O_WRONLY | O_CREAT | O_APPEND;
inline constexpr int kReaderFlags = O_RDONLY;
// Mode bits (before the umask) of the directories and store files Open creates.
inline constexpr mode_t kDirMode = 0777;
inline constexpr mode_t kFileMode = 0664;

// A store file: one entry per line, each line ended by a line feed; a final run of bytes
// without a line feed is not a line and reads as the end of the data.
//
// Lifecycle: created closed, opened once, used, closed once; Open after Close fails. The
// cursor is the open file's own position. A handler is used by one thread at a time; a writer
// and any number of readers may have the same file open through their own handlers.
class FileHandler final : public EntryWriter, public EntryReader {
 public:
  // Longest line read back. A longer run of bytes is not an entry this program wrote; it is
  // reported as a bad line and skipped, so a damaged store cannot exhaust memory.
  static constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;
  // Bytes read ahead when lines are read one after another.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Bytes read at once by a forward scan (ScanNext).
  static constexpr std::size_t kScanBytes = 512 * 1024;

  // `flag` is the POSIX open flags (access mode, optionally O_CREAT and O_APPEND). A null
  // `fileSys` selects the operating system's file system.
  FileHandler(std::string filePath, int flag, std::shared_ptr<FileSystem> fileSys = nullptr);
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  // Opens the file with `flag` and mode 0664. With O_CREAT a missing directory is created
  // first (with its parents, mode 0777), and when the file is created, its directory entry (and
  // those of the directories made for it) is flushed to the device. Returns the file system's
  // error; a second Open on an open handler succeeds without reopening.
  Status Open() override;
  // Closes the file and returns the close error.
  Status Close() override;
  // The open file, or null before Open. After ScanNext its own cursor may lag behind the
  // handler's until the next positioned call.
  handlers::file::File* File() const { return file_.get(); }

  // Appends the bytes and a line feed with one write and flushes them to the device (fdatasync)
  // before returning success. If the file ends in an incomplete line (left by an interrupted
  // write), that line is ended first so the new entry stays readable; when the end cannot be
  // read, a line feed is written first all the same.
  // Bytes containing a line feed are refused: they would split into two lines.
  Status WriteEntry(std::string_view bytes) override;

  // Positions as EntryReader: origin kFromStart takes line >= 0, kFromEnd takes line <= 0
  // (0 is the last line), kFromCursor takes any line (-1 is the line read last). Fails with
  // EOF when the wanted line is missing or incomplete toward the end, BOF (cursor at 0) toward
  // the start, or the file system's error.
  StoreResult<std::string> ReadEntry(std::int64_t line, int whence) override;
  StoreResult<std::string> ReadNext() override;
  StoreResult<std::string> ReadPrev() override;

  // The forward scan: lines are split out of large blocks read with positioned reads, and the
  // handler keeps the cursor itself (no seek per line); the file's cursor is brought up to date
  // by the next positioned call. Same lines, EOF and errors as ReadNext; a line being appended
  // (no line feed yet) ends the scan like the end of the file. The view is valid until the next
  // call on the handler.
  StoreResult<std::string_view> ScanNext() override;

 private:
  // Puts the file's cursor where a forward scan left the handler's.
  Status syncCursor();
  // Reads the next block of the file after the buffered bytes, dropping those before the
  // cursor; returns false at the end of the file.
  StoreResult<bool> scanMore();
  // Skips the over-long line starting at the cursor (kMaxLineBytes exceeded).
  StoreResult<std::string_view> skipLongLine();

  // Each moves the cursor and returns its new position.
  StoreResult<std::int64_t> seekLine(std::int64_t line, int whence);
  StoreResult<std::int64_t> seekForward(std::int64_t from, std::int64_t lines);
  StoreResult<std::int64_t> seekBackward(std::int64_t from, std::int64_t lines);
  // Reads the line starting at `start` (the cursor) and moves the cursor past it.
  StoreResult<std::string> readLine(std::int64_t start);
  // Reads up to `want` bytes at `start` into the buffer; returns whether the end came first.
  StoreResult<bool> fill(std::int64_t start, std::size_t want);
  // Whether the last byte of a file of `size` bytes is a line feed.
  StoreResult<bool> endsWithLineFeed(std::int64_t size);

  std::string filePath_;
  int flag_;
  std::unique_ptr<handlers::file::File> file_;
  bool closed_ = false;
  std::shared_ptr<FileSystem> fileSys_;
  std::string buffer_;  // read-ahead of lines: file bytes from bufferStart_
  std::int64_t bufferStart_ = 0;
  std::int64_t scanCursor_ = 0;  // the cursor while scanning is true
  bool scanning_ = false;
};

}  // namespace vek::common::handlers::file
