#include "common/handlers/file/file_handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/logger.h"

namespace vek::common::handlers::file {
namespace {

constexpr std::size_t kScanBlock = 4096;

// The directory part of a path: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string dirOf(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  auto dirEnd = path.find_last_not_of('/', slash);
  if (dirEnd == std::string::npos) return "/";
  return path.substr(0, dirEnd + 1);
}

}  // namespace

FileHandler::FileHandler(std::string filePath, int flag, std::shared_ptr<FileSystem> fileSys)
    : filePath_(std::move(filePath)),
      flag_(flag),
      fileSys_(fileSys ? std::move(fileSys) : DefaultFileSystem()) {}

// Fixed text: the debug trace and error messages of Open
Status FileHandler::Open() {
  log::Debug("Entering");
  if (closed_) return std::unexpected(StoreError::Other("store handler already closed"));
  if (file_) {
    log::Debug("File already opened, returning ptr");
    return {};
  }
  // The directories this Open creates, deepest first, and whether it creates the file: their
  // names are flushed to the device once the file exists.
  std::vector<std::string> madeDirs;
  bool creating = false;
  if (flag_ & O_CREAT) {
    std::string dir = dirOf(filePath_);
    auto info = fileSys_->Stat(dir);
    if (!info) {
      if (!fileSys_->IsNotExist(info.error())) return std::unexpected(info.error());
      log::Debug("Directory {} does not exist. Creating a new one", dir);
      madeDirs.push_back(dir);
      for (std::string up = dirOf(dir); up != madeDirs.back(); up = dirOf(up)) {
        auto above = fileSys_->Stat(up);
        if (above || !fileSys_->IsNotExist(above.error())) break;
        madeDirs.push_back(up);
      }
      if (auto made = fileSys_->MkdirAll(dir, kDirMode); !made) return made;
      creating = true;
    } else {
      auto existing = fileSys_->Stat(filePath_);
      creating = !existing && fileSys_->IsNotExist(existing.error());
    }
  }
  auto opened = fileSys_->OpenFile(filePath_, flag_, kFileMode);
  if (!opened) {
    log::Debug("Exiting with error: {}", opened.error());
    return std::unexpected(opened.error());
  }
  if (creating) {
    // A new store must still be there after a crash: flush its name, and the names of the
    // directories made for it, before anything is written to it.
    Status synced = fileSys_->SyncDir(dirOf(filePath_));
    for (const std::string& made : madeDirs) {
      if (synced) synced = fileSys_->SyncDir(dirOf(made));
    }
    if (!synced) {
      log::Debug("Exiting with error: {}", synced.error());
      (void)(*opened)->Close();
      return synced;
    }
  }
  file_ = std::move(*opened);
  return {};
}

// Fixed text: the debug trace messages
Status FileHandler::Close() {
  log::Debug("Entering");
  if (!file_) return {};
  closed_ = true;
  auto result = file_->Close();
  log::Debug("Exiting with {}", result ? std::string("success") : result.error().Message());
  return result;
}

StoreResult<bool> FileHandler::endsWithLineFeed(std::int64_t size) {
  std::array<char, 1> last{};
  auto n = file_->ReadAt(last, size - 1);
  if (!n && n.error().Errno() == EBADF) {
    // Opened write-only: look through a read-only descriptor of our own.
    auto reader = fileSys_->OpenFile(filePath_, O_RDONLY, 0);
    if (!reader) return std::unexpected(reader.error());
    n = (*reader)->ReadAt(last, size - 1);
    (void)(*reader)->Close();
  }
  if (!n) return std::unexpected(n.error());
  return last[0] == '\n';
}

// Fixed text: the messages of a write
Status FileHandler::WriteEntry(std::string_view bytes) {
  log::Debug("Entering");
  if (!file_) return std::unexpected(StoreError::Other("store file is not open"));
  if (std::memchr(bytes.data(), '\n', bytes.size()) != nullptr) {
    return std::unexpected(StoreError::Other("entry contains a line feed"));
  }
  scanning_ = false;  // the write leaves the cursor at the end
  // Also seeks in append mode: the end tells whether the last line is complete.
  auto end = file_->Seek(0, SEEK_END);
  if (!end) return std::unexpected(end.error());

  std::string line;
  line.reserve(bytes.size() + 2);
  if (*end > 0) {
    auto complete = endsWithLineFeed(*end);
    if (!complete) {
      // An empty line costs a reader one bad line; gluing would lose this entry.
      log::Warn("Could not check the end of store {}, starting a new line: {}", filePath_,
                complete.error());
      line += '\n';
    } else if (!*complete) {
      log::Warn("Store {} ends in an incomplete line; ending it before the new entry", filePath_);
      line += '\n';
    }
  }
  line.append(bytes);
  line += '\n';
  auto written = file_->Write(line);
  if (!written) {
    log::Debug("Exiting with error: {}", written.error());
    return std::unexpected(written.error());
  }
  // An entry reported as written must survive a crash or a power cut.
  if (auto synced = file_->Sync(); !synced) {
    log::Debug("Exiting with error: {}", synced.error());
    return synced;
  }
  return {};
}

StoreResult<std::string> FileHandler::ReadNext() { return ReadEntry(0, kFromCursor); }

StoreResult<std::string> FileHandler::ReadPrev() { return ReadEntry(-2, kFromCursor); }

// Fixed text: the debug trace and error messages
StoreResult<std::string> FileHandler::ReadEntry(std::int64_t line, int whence) {
  log::Debug("Entering");
  if (!file_) return std::unexpected(StoreError::Other("store file is not open"));
  if (auto synced = syncCursor(); !synced) return std::unexpected(synced.error());
  auto sought = seekLine(line, whence);
  if (!sought) {
    log::Debug("Exiting with error: {}", sought.error());
    return std::unexpected(sought.error());
  }
  return readLine(*sought);
}

// Fixed text: the seek error messages
StoreResult<std::int64_t> FileHandler::seekLine(std::int64_t line, int whence) {
  if (whence == kFromEnd && line > 0) {
    return std::unexpected(
        StoreError::Other("cannot seek a line after the end of the file (positive line)"));
  }
  if (whence == kFromStart && line < 0) {
    return std::unexpected(
        StoreError::Other("cannot seek a line before the start of the file (negative line)"));
  }
  if (whence != kFromStart && whence != kFromCursor && whence != kFromEnd) {
    return std::unexpected(StoreError::Other("invalid origin"));
  }
  auto pos = file_->Seek(0, whence);
  if (!pos) return std::unexpected(pos.error());
  if (whence == kFromEnd) --line;  // 0 is the last line: one line back from the end
  if (line < 0) return seekBackward(*pos, -line);
  return seekForward(*pos, line);
}

StoreResult<std::int64_t> FileHandler::seekForward(std::int64_t from, std::int64_t lines) {
  if (lines == 0) return from;
  std::array<char, kScanBlock> block;
  std::int64_t offset = from;
  std::int64_t afterLastFeed = from;
  std::int64_t found = 0;
  for (;;) {
    auto n = file_->ReadAt(block, offset);
    if (!n) {
      if (!n.error().IsEOF()) return std::unexpected(n.error());
      if (auto s = file_->Seek(afterLastFeed, SEEK_SET); !s) return std::unexpected(s.error());
      return std::unexpected(StoreError::EndOfFile());
    }
    const char* begin = block.data();
    const char* end = begin + *n;
    for (const char* p = begin;
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         ++p) {
      afterLastFeed = offset + (p - begin) + 1;
      if (++found == lines) {
        return file_->Seek(afterLastFeed, SEEK_SET);
      }
    }
    offset += static_cast<std::int64_t>(*n);
  }
}

StoreResult<std::int64_t> FileHandler::seekBackward(std::int64_t from, std::int64_t lines) {
  // The wanted line starts after the (lines+1)-th line feed before `from`, or at offset 0
  // when exactly `lines` line feeds precede it. The scan starts with the byte before the
  // cursor, which ends the previous line (or is the last byte of the file).
  std::array<char, kScanBlock> block;
  std::int64_t found = 0;
  std::int64_t blockEnd = from;
  while (blockEnd > 0) {
    std::int64_t blockStart = std::max<std::int64_t>(0, blockEnd - std::int64_t{kScanBlock});
    std::size_t want = static_cast<std::size_t>(blockEnd - blockStart);
    std::size_t have = 0;
    while (have < want) {  // a positioned read may return less than asked
      auto n = file_->ReadAt(std::span<char>(block.data() + have, want - have),
                             blockStart + static_cast<std::int64_t>(have));
      if (!n) {
        if (n.error().IsEOF()) break;  // the file shrank under us
        return std::unexpected(n.error());
      }
      have += *n;
    }
    for (std::size_t i = have; i-- > 0;) {
      if (block[i] != '\n') continue;
      if (++found == lines + 1) {
        return file_->Seek(blockStart + static_cast<std::int64_t>(i) + 1, SEEK_SET);
      }
    }
    blockEnd = blockStart;
  }
  if (auto s = file_->Seek(0, SEEK_SET); !s) return std::unexpected(s.error());
  if (found == lines) return 0;
  return std::unexpected(StoreError::BOF());
}

StoreResult<bool> FileHandler::fill(std::int64_t start, std::size_t want) {
  buffer_.resize(want);
  std::size_t have = 0;
  bool atEnd = false;
  while (have < want) {
    auto n = file_->ReadAt(std::span<char>(buffer_.data() + have, want - have),
                           start + static_cast<std::int64_t>(have));
    if (!n) {
      if (!n.error().IsEOF()) {
        buffer_.clear();
        return std::unexpected(n.error());
      }
      atEnd = true;
      break;
    }
    have += *n;
  }
  buffer_.resize(have);
  bufferStart_ = start;
  return atEnd;
}

StoreResult<std::string> FileHandler::readLine(std::int64_t start) {
  // Lines are served from a read-ahead buffer. The store only grows at its end, so buffered
  // bytes stay valid; a line not complete in the buffer is read again from the file.
  bool fresh = false;
  bool atEnd = false;
  std::size_t want = kReadAhead;
  for (;;) {
    const std::int64_t bufferEnd = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
    if (!fresh && (start < bufferStart_ || start >= bufferEnd)) {
      auto filled = fill(start, want);
      if (!filled) {
        // Fixed text
        log::Debug("Exiting with error: {}", filled.error());
        return std::unexpected(filled.error());
      }
      atEnd = *filled;
      fresh = true;
    }
    const std::size_t from = static_cast<std::size_t>(start - bufferStart_);
    const char* begin = buffer_.data() + from;
    const std::size_t available = buffer_.size() - from;
    const void* feed = std::memchr(begin, '\n', available);
    const std::size_t length =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) : available;
    if (length > kMaxLineBytes) {
      // Not a line this program wrote: skip it whole, so the next read gets the next line.
      auto skipped = feed ? file_->Seek(start + static_cast<std::int64_t>(length) + 1, SEEK_SET)
                          : seekForward(start, 1);
      if (!skipped) return std::unexpected(skipped.error());
      // Fixed text
      return std::unexpected(StoreError::Corrupt(
          fmt::format("line longer than {} bytes at offset {}", kMaxLineBytes, start)));
    }
    if (feed) {
      std::string line(begin, length);
      auto next = file_->Seek(start + static_cast<std::int64_t>(length) + 1, SEEK_SET);
      if (!next) return std::unexpected(next.error());
      return line;
    }
    // An incomplete last line is not a line: the data ends before it.
    if (fresh && atEnd) return std::unexpected(StoreError::EndOfFile());
    if (fresh) want *= 2;  // the line is longer than the window
    fresh = false;
    bufferStart_ = start + 1;  // forces a refill from `start`
    buffer_.clear();
  }
}

Status FileHandler::syncCursor() {
  if (!scanning_) return {};
  scanning_ = false;
  auto moved = file_->Seek(scanCursor_, SEEK_SET);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

StoreResult<bool> FileHandler::scanMore() {
  // Keep only the bytes from the cursor on (the start of an incomplete line), then append the
  // next block. The buffer grows only while a single line is longer than a block.
  const std::int64_t bufferEnd = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  if (scanCursor_ < bufferStart_ || scanCursor_ > bufferEnd) {
    buffer_.clear();
    bufferStart_ = scanCursor_;
  } else {
    buffer_.erase(0, static_cast<std::size_t>(scanCursor_ - bufferStart_));
    bufferStart_ = scanCursor_;
  }
  const std::size_t have = buffer_.size();
  buffer_.resize(have + kScanBytes);
  auto n = file_->ReadAt(std::span<char>(buffer_.data() + have, kScanBytes),
                         bufferStart_ + static_cast<std::int64_t>(have));
  if (!n) {
    buffer_.resize(have);
    if (n.error().IsEOF()) return false;
    return std::unexpected(n.error());
  }
  buffer_.resize(have + *n);
  return *n > 0;
}

StoreResult<std::string_view> FileHandler::skipLongLine() {
  // Not a line this program wrote: pass over it whole, so the next call gets the next line.
  // Without a line feed before the end of the file it is an incomplete last line: the end.
  const std::int64_t start = scanCursor_;
  std::int64_t offset = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  buffer_.clear();
  bufferStart_ = offset;
  std::string block(kScanBytes, '\0');
  for (;;) {
    auto n = file_->ReadAt(block, offset);
    if (!n) {
      if (n.error().IsEOF()) return std::unexpected(StoreError::EndOfFile());
      return std::unexpected(n.error());
    }
    if (const void* feed = std::memchr(block.data(), '\n', *n)) {
      scanCursor_ = offset + (static_cast<const char*>(feed) - block.data()) + 1;
      // Fixed text
      return std::unexpected(StoreError::Corrupt(
          fmt::format("line longer than {} bytes at offset {}", kMaxLineBytes, start)));
    }
    offset += static_cast<std::int64_t>(*n);
  }
}

// Fixed text: the error messages of a scan
StoreResult<std::string_view> FileHandler::ScanNext() {
  if (!file_) return std::unexpected(StoreError::Other("store file is not open"));
  if (!scanning_) {
    auto pos = file_->Seek(0, SEEK_CUR);
    if (!pos) return std::unexpected(pos.error());
    scanCursor_ = *pos;
    scanning_ = true;
  }
  std::size_t searched = 0;  // bytes after the cursor known to hold no line feed
  for (;;) {
    const std::int64_t bufferEnd = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
    if (scanCursor_ >= bufferStart_ && scanCursor_ < bufferEnd) {
      const char* begin = buffer_.data() + (scanCursor_ - bufferStart_);
      const std::size_t available = static_cast<std::size_t>(bufferEnd - scanCursor_);
      const void* feed = std::memchr(begin + searched, '\n', available - searched);
      if (feed != nullptr) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
        if (length > kMaxLineBytes) {
          const std::int64_t start = scanCursor_;
          scanCursor_ += static_cast<std::int64_t>(length) + 1;
          return std::unexpected(StoreError::Corrupt(
              fmt::format("line longer than {} bytes at offset {}", kMaxLineBytes, start)));
        }
        scanCursor_ += static_cast<std::int64_t>(length) + 1;
        return std::string_view(begin, length);
      }
      if (available > kMaxLineBytes) return skipLongLine();
      searched = available;
    }
    auto more = scanMore();
    if (!more) return std::unexpected(more.error());
    // An incomplete last line is not a line: the data ends before it.
    if (!*more) return std::unexpected(StoreError::EndOfFile());
  }
}

}  // namespace vek::common::handlers::file
