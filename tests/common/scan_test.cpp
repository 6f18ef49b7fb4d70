// The forward scan (ScanNext through the reader stack) against the positioned path (ReadNext):
// generated stores with every kind of bad line must give the same entries, errors and logged
// messages, on the in-memory and the real file system, also while lines are appended.
#include <gtest/gtest.h>

#include <random>

#include "common/filters/index.h"
#include "common/filters/time.h"
#include "common/handlers/cipher/aes_cbc.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/handlers/readahead/readahead.h"
#include "common/loader.h"
#include "common/loader_internal.h"
#include "store_test_util.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common {
namespace {

using handlers::StoreError;
using handlers::StoreResult;
using handlers::file::FileHandler;
using handlers::file::FileSystem;
using handlers::file::MemFS;
using testing::LogCapture;
using testing::MakeEntry;
using testing::TempDir;

constexpr std::int64_t kT0 = 1625264789;

std::string Encrypt(std::string_view plaintext) {
  std::string key, iv;
  EXPECT_TRUE(handlers::cipher::DecodeHex(build::kStoreKeyHex, key));
  EXPECT_TRUE(handlers::cipher::DecodeHex(build::kStoreIvHex, iv));
  auto cipher = handlers::cipher::AesCbc::New(key, iv);
  return *handlers::cipher::EncryptEntry(**cipher, plaintext);
}

// What one read gave: an entry's JSON form, or the error's kind and message.
std::string Outcome(const StoreResult<Entry>& r) {
  if (r) return "entry " + EncodeEntry(*r);
  return fmt::format("error {} {}", static_cast<int>(r.error().kind()), r.error().Message());
}

enum class Path { kPositioned, kScan, kReadAhead };

std::unique_ptr<handlers::JSONEntryReader> Stack(const std::string& path,
                                                 std::shared_ptr<FileSystem> fs, Path how) {
  std::unique_ptr<handlers::EntryReader> bytes =
      std::make_unique<handlers::cipher::CipherEntryReader>(
          std::make_unique<FileHandler>(path, handlers::file::kReaderFlags, std::move(fs)));
  if (how == Path::kReadAhead) {
    bytes = std::make_unique<handlers::readahead::ReadAheadReader>(std::move(bytes));
  }
  return std::make_unique<handlers::json::JSONEntryReader>(std::move(bytes));
}

// Reads the store to its end as the loader does (a bad line is passed over, any other error
// ends the read), with ReadNext, with ScanNext, or with ScanNext through the read-ahead layer.
std::vector<std::string> ReadAll(const std::string& path, std::shared_ptr<FileSystem> fs,
                                 Path how) {
  const bool scan = how != Path::kPositioned;
  auto reader = Stack(path, std::move(fs), how);
  EXPECT_TRUE(reader->Open());
  std::vector<std::string> out;
  for (;;) {
    auto r = scan ? reader->ScanNext() : reader->ReadNext();
    out.push_back(Outcome(r));
    if (!r && !r.error().IsCorrupt()) break;
  }
  EXPECT_TRUE(reader->Close());
  return out;
}

// A generated store: valid entries mixed with every kind of bad line the readers must pass
// over, and optionally an incomplete last line.
std::string GenerateStore(std::uint32_t seed, bool withLongLine) {
  std::mt19937 rng(seed);
  std::string store;
  const int lines = 20 + static_cast<int>(rng() % 400);
  for (int i = 0; i < lines; ++i) {
    const std::string json =
        EncodeEntry(MakeEntry(kT0 + 3600 * i, i, i % 7 == 3 ? "error" : "info"));
    switch (rng() % 12) {
      case 0:
        store += Encrypt(json).replace(rng() % 32, 1, "g");  // not hexadecimal
        break;
      case 1:
        store += Encrypt(json).substr(0, 40);  // not whole blocks
        break;
      case 2:
        store += Encrypt("{\"level\":");  // not JSON
        break;
      case 3:
        break;  // an empty line
      case 4: {
        std::string bad = Encrypt(json);  // padding count larger than the data
        std::string key, iv;
        handlers::cipher::DecodeHex(build::kStoreKeyHex, key);
        handlers::cipher::DecodeHex(build::kStoreIvHex, iv);
        auto cipher = handlers::cipher::AesCbc::New(key, iv);
        std::string block(15, 'x');
        block.push_back(static_cast<char>(200));
        (void)(*cipher)->Encrypt(block);
        std::string hex;
        handlers::cipher::AppendHex(block, hex);
        store += hex;
        break;
      }
      case 5:
        store += Encrypt("{\"node_count\":\"three\"}");  // a field of the wrong type
        break;
      case 6:
        store += Encrypt(json) + "a";  // a trailing odd character is ignored
        break;
      default:
        store += Encrypt(json);
    }
    store += '\n';
  }
  if (withLongLine) {
    store.insert(store.size() / 2, std::string(FileHandler::kMaxLineBytes + 10, 'f') + "\n");
  }
  if (rng() % 2 == 0) store += Encrypt("{\"level\":\"info\"}").substr(0, 50);  // being written
  return store;
}

struct Fs {
  const char* name;
  bool memory;
};
void PrintTo(const Fs& fs, std::ostream* os) { *os << fs.name; }

class ScanEquivalence : public ::testing::TestWithParam<Fs> {
 protected:
  std::shared_ptr<FileSystem> fs_ = GetParam().memory
                                        ? std::shared_ptr<FileSystem>(std::make_shared<MemFS>())
                                        : handlers::file::DefaultFileSystem();
  TempDir dir_;
  std::string path_ = GetParam().memory ? "/s/vek.store" : dir_.Path("vek.store");

  void Put(const std::string& contents) {
    auto f = fs_->OpenFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_TRUE(f);
    if (!contents.empty()) {
      ASSERT_TRUE((*f)->Write(contents));
    }
    ASSERT_TRUE((*f)->Close());
  }
};

TEST_P(ScanEquivalence, GeneratedStoresGiveTheSameEntriesAndErrors) {
  if (GetParam().memory) {
    ASSERT_TRUE(fs_->MkdirAll("/s", 0777));
  }
  LogCapture quiet(log::Level::kError);
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Put(GenerateStore(seed, seed % 13 == 0));
    auto positioned = ReadAll(path_, fs_, Path::kPositioned);
    ASSERT_EQ(ReadAll(path_, fs_, Path::kScan), positioned);
    ASSERT_EQ(ReadAll(path_, fs_, Path::kReadAhead), positioned);
    EXPECT_EQ(positioned.back(), "error 1 EOF");
  }
}

TEST_P(ScanEquivalence, LoaderLogsTheSameMessagesAsThePositionedPath) {
  if (GetParam().memory) {
    ASSERT_TRUE(fs_->MkdirAll("/s", 0777));
  }
  Put(GenerateStore(7, true));
  std::vector<std::string> want;
  {
    LogCapture quiet(log::Level::kError);
    for (const auto& o : ReadAll(path_, fs_, Path::kPositioned)) {
      if (o.starts_with("error 4 ")) {
        want.push_back("error|Failed to read entry, possibly manipulated: " + o.substr(8));
      }
    }
  }
  ASSERT_FALSE(want.empty());
  LogCapture log(log::Level::kError);
  auto stream = LoadEntries(path_, fs_);
  ASSERT_TRUE(stream);
  std::vector<Entry> batch;
  while (stream->NextBatch(batch)) {
  }
  EXPECT_EQ(log.Matching("error", ""), want);
}

// A file whose positioned reads append `extra` to the store once, after the first read.
class AppendingFs final : public FileSystem {
 public:
  AppendingFs(std::shared_ptr<MemFS> mem, std::string path, std::string extra)
      : mem_(std::move(mem)), path_(std::move(path)), extra_(std::move(extra)) {}
  handlers::Status MkdirAll(const std::string& p, mode_t m) override {
    return mem_->MkdirAll(p, m);
  }
  StoreResult<handlers::file::FileInfo> Stat(const std::string& n) override {
    return mem_->Stat(n);
  }
  handlers::Status SyncDir(const std::string& path) override { return mem_->SyncDir(path); }
  StoreResult<std::unique_ptr<handlers::file::File>> OpenFile(const std::string& name, int flag,
                                                              mode_t mode) override {
    auto inner = mem_->OpenFile(name, flag, mode);
    if (!inner) return inner;
    return std::unique_ptr<handlers::file::File>(std::make_unique<File>(std::move(*inner), this));
  }

 private:
  struct File final : handlers::file::File {
    File(std::unique_ptr<handlers::file::File> inner, AppendingFs* fs)
        : inner(std::move(inner)), fs(fs) {}
    handlers::Status Close() override { return inner->Close(); }
    StoreResult<std::size_t> Read(std::span<char> b) override { return inner->Read(b); }
    StoreResult<std::size_t> ReadAt(std::span<char> b, std::int64_t off) override {
      auto r = inner->ReadAt(b, off);
      fs->appendOnce();
      return r;
    }
    StoreResult<std::int64_t> Seek(std::int64_t off, int whence) override {
      return inner->Seek(off, whence);
    }
    StoreResult<std::size_t> Write(std::string_view bytes) override { return inner->Write(bytes); }
    handlers::Status Sync() override { return inner->Sync(); }
    std::unique_ptr<handlers::file::File> inner;
    AppendingFs* fs;
  };
  void appendOnce() {
    if (appended_) return;
    appended_ = true;
    auto f = mem_->OpenFile(path_, O_WRONLY | O_APPEND, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(extra_));
  }
  std::shared_ptr<MemFS> mem_;
  std::string path_;
  std::string extra_;
  bool appended_ = false;
};

TEST(ScanWhileAppending, LinesAppendedDuringTheLoadAreReadAndAnIncompleteOneEndsIt) {
  LogCapture quiet(log::Level::kError);
  std::string first, appended;
  for (int i = 0; i < 3; ++i) first += Encrypt(EncodeEntry(MakeEntry(kT0 + i, i, "info"))) + "\n";
  for (int i = 3; i < 5; ++i)
    appended += Encrypt(EncodeEntry(MakeEntry(kT0 + i, i, "info"))) + "\n";
  const std::string partial = Encrypt(EncodeEntry(MakeEntry(kT0 + 9, 9, "info"))).substr(0, 64);
  for (Path how : {Path::kPositioned, Path::kScan, Path::kReadAhead}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto mem = std::make_shared<MemFS>();
    ASSERT_TRUE(mem->MkdirAll("/s", 0777));
    {
      auto f = mem->OpenFile("/s/vek.store", O_WRONLY | O_CREAT, 0664);
      ASSERT_TRUE((*f)->Write(first));
    }
    auto fs = std::make_shared<AppendingFs>(mem, "/s/vek.store", appended + partial);
    auto out = ReadAll("/s/vek.store", fs, how);
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(out[i], "entry " + EncodeEntry(MakeEntry(kT0 + i, i, "info")));
    }
    EXPECT_EQ(out.back(), "error 1 EOF");
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ScanEquivalence,
                         ::testing::Values(Fs{"Memory", true}, Fs{"Disk", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Positioned reads after a scan start from where the scan left the cursor.
TEST(ScanThenPositioned, ReadPrevAndReadNextFollowTheScannedCursor) {
  auto mem = std::make_shared<MemFS>();
  ASSERT_TRUE(mem->MkdirAll("/s", 0777));
  {
    auto f = mem->OpenFile("/s/l", O_WRONLY | O_CREAT, 0664);
    ASSERT_TRUE((*f)->Write("L0\nL1\nL2\nL3\n"));
  }
  FileHandler h("/s/l", handlers::file::kReaderFlags, mem);
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(*h.ScanNext(), "L0");
  EXPECT_EQ(*h.ScanNext(), "L1");
  EXPECT_EQ(*h.ReadPrev(), "L0");
  EXPECT_EQ(*h.ScanNext(), "L1");
  EXPECT_EQ(*h.ReadNext(), "L2");
  EXPECT_EQ(*h.ScanNext(), "L3");
  EXPECT_TRUE(h.ScanNext().error().IsEOF());
  EXPECT_EQ(*h.ReadEntry(0, handlers::kFromEnd), "L3");
}

// The consumer that stops while the loading task waits on a full hand-over queue ends the load
// at once, and the reader is closed.
TEST(LoaderStop, ConsumerThatStopsEarlyEndsALoadBlockedOnAFullQueue) {
  auto open = std::make_shared<std::atomic<int>>(0);
  struct Endless final : handlers::JSONEntryReader {
    explicit Endless(std::shared_ptr<std::atomic<int>> open) : open(std::move(open)) {}
    handlers::Status Open() override {
      ++*open;
      return {};
    }
    handlers::Status Close() override {
      --*open;
      return {};
    }
    StoreResult<Entry> ReadEntry(std::int64_t, int) override { return ReadNext(); }
    StoreResult<Entry> ReadNext() override {
      ++n;
      return MakeEntry(kT0 + n, n % 5, "info");
    }
    StoreResult<Entry> ReadPrev() override { return std::unexpected(StoreError::BOF()); }
    std::shared_ptr<std::atomic<int>> open;
    int n = 0;
  };
  auto stream = detail::loadEntries(std::make_unique<Endless>(open));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Next());
  ASSERT_TRUE(stream->Next());
  stream->Close();  // returns only once the task has ended
  EXPECT_EQ(open->load(), 0);
  EXPECT_FALSE(stream->Next());
}

// A store of valid lines each followed by a bad one. However far the loading task reads ahead
// (batches, the read-ahead thread), a bad line is reported only once the consumer reaches its
// place: a run that stops reports nothing past the entry it stopped at.
TEST(LoaderStop, BadLinesPastTheStopAreNotReported) {
  constexpr int kLines = 20000;
  auto mem = std::make_shared<MemFS>();
  ASSERT_TRUE(mem->MkdirAll("/s", 0777));
  {
    std::string store;
    for (int i = 0; i < kLines; ++i) {
      store += Encrypt(EncodeEntry(MakeEntry(kT0 + 3600 * i, i % 7, "info"))) + "\n";
      store += "00ff" + std::to_string(i) + "\n";  // odd hexadecimal: never decrypts
    }
    auto f = mem->OpenFile("/s/vek.store", O_WRONLY | O_CREAT, 0664);
    ASSERT_TRUE((*f)->Write(store));
  }
  using Chain = std::vector<std::shared_ptr<const filters::Filter>>;
  struct Case {
    const char* what;
    Chain chain;
    std::size_t kept;
    std::size_t reported;  // the bad lines before the entry that ended the run
  };
  auto time = [](std::int64_t s) {
    EntryTime t;
    t.instant = std::chrono::sys_seconds(std::chrono::seconds(s));
    return t;
  };
  const Case cases[] = {
      {"first entry only", {std::make_shared<filters::IndexRange>(0, 0)}, 1, 1},
      {"first five", {std::make_shared<filters::IndexRange>(0, 4)}, 5, 5},
      {"a range inside a later batch", {std::make_shared<filters::IndexRange>(600, 601)}, 2, 602},
      {"time range of three hours",
       {std::make_shared<filters::TimeRange>(
           *filters::NewTimeRange(time(kT0 + 3600 * 10), time(kT0 + 3600 * 12)))},
       3,
       13},
      {"the whole store", {}, kLines, kLines},
  };
  for (Path how : {Path::kScan, Path::kReadAhead}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (how == Path::kReadAhead ? " read ahead" : ""));
      LogCapture log(log::Level::kError);
      auto stream = detail::loadEntries(Stack("/s/vek.store", mem, how));
      ASSERT_TRUE(stream);
      EXPECT_EQ(FilterEntries(*stream, c.chain).size(), c.kept);
      stream->Close();
      EXPECT_EQ(log.Matching("error", "Failed to read entry, possibly manipulated: ").size(),
                c.reported);
    }
    // One entry at a time: the bad line before the second entry goes out with that entry.
    LogCapture log(log::Level::kError);
    auto stream = detail::loadEntries(Stack("/s/vek.store", mem, how));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Next());
    EXPECT_TRUE(log.Matching("error", "Failed").empty());
    ASSERT_TRUE(stream->Next());
    stream->Close();
    EXPECT_EQ(log.Matching("error", "Failed").size(), 1u);
  }
}

}  // namespace
}  // namespace vek::common
