// Fuzzes the reading of a hostile store file: the line reader with its forward and backward
// scans, the decryption of hexadecimal lines, and the JSON decoding of entries. The first byte
// chooses the stack (encrypted or plain) and the walk; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "fuzz_check.h"
#include "quiet_log.h"
#include "support/memfs/mem_filesystem.h"

namespace {

using namespace vek::common;
using namespace vek::common::handlers;

// A decoded entry must survive its own JSON form unchanged.
void checkEntry(const Entry& e) {
  auto again = DecodeEntry(EncodeEntry(e));
  Check(again.has_value() && *again == e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string contents(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t lines = 0;
  for (char c : contents) lines += c == '\n';

  auto fs = std::make_shared<file::MemFS>();
  fs->SetContents("/s", contents);
  auto stack = [&] {
    std::unique_ptr<EntryReader> bytes =
        std::make_unique<file::FileHandler>("/s", file::kReaderFlags, fs);
    if (mode & 1) bytes = std::make_unique<cipher::CipherEntryReader>(std::move(bytes));
    return json::JSONEntryReader(std::move(bytes));
  };
  json::JSONEntryReader reader = stack();
  Check(reader.Open().has_value());
  // What each read of the forward walk gave, to compare the scan with the positioned path.
  std::vector<std::string> walked;
  auto outcome = [](const StoreResult<Entry>& got) {
    return got ? EncodeEntry(*got) : "error " + got.error().Message();
  };

  std::size_t results = 0;
  auto consume = [&](StoreResult<Entry> got) {
    ++results;
    if (got) {
      checkEntry(*got);
      return true;
    }
    // Only the two ends and bad lines are expected from an in-memory file.
    Check(got.error().IsEOF() || got.error().IsBOF() || got.error().IsCorrupt());
    return got.error().IsCorrupt();
  };

  switch ((mode >> 1) % 3) {
    case 0: {  // the loader's walk: forward to the end, bad lines skipped
      for (;;) {
        auto got = reader.ReadNext();
        walked.push_back(outcome(got));
        if (!consume(std::move(got))) break;
        Check(results <= lines + 1);
      }
      // The forward scan gives the same entries and errors.
      json::JSONEntryReader scanner = stack();
      Check(scanner.Open().has_value());
      std::size_t i = 0;
      for (;; ++i) {
        auto got = scanner.ScanNext();
        Check(i < walked.size() && outcome(got) == walked[i]);
        if (!got && !got.error().IsCorrupt()) break;
      }
      Check(i + 1 == walked.size());
      Check(scanner.Close().has_value());
      break;
    }
    case 1:  // backward from the last line
      if (consume(reader.ReadEntry(0, kFromEnd))) {
        while (consume(reader.ReadPrev())) Check(results <= lines + 1);
      }
      break;
    default: {  // positioned reads chosen by the mode byte
      std::int64_t n = static_cast<std::int64_t>(mode >> 3);
      for (int whence : {kFromStart, kFromCursor, kFromEnd}) {
        (void)consume(reader.ReadEntry(whence == kFromEnd ? -n : n, whence));
        (void)consume(reader.ReadEntry(-n, kFromCursor));
      }
      break;
    }
  }
  Check(reader.Close().has_value());

  // The decryption of any line on its own.
  std::string key, iv;
  cipher::DecodeHex(vek::build::kStoreKeyHex, key);
  cipher::DecodeHex(vek::build::kStoreIvHex, iv);
  static auto aes = std::move(*cipher::AesCbc::New(key, iv));
  auto plain = cipher::DecryptEntry(*aes, contents);
  if (plain) {
    auto line = cipher::EncryptEntry(*aes, *plain);
    Check(line.has_value() && line->size() % 32 == 0 && !line->empty());
  }
  return 0;
}
