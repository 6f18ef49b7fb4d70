// Loading a store through its reader stack and running it through filter chains.
#include "common/loader.h"

#include <gtest/gtest.h>

#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "store_test_util.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common {
namespace {

using filters::Filter;
using handlers::StoreError;
using handlers::file::MemFS;
using testing::LogCapture;
using testing::MakeEntry;
using testing::TempDir;
using Chain = std::vector<std::shared_ptr<const Filter>>;

constexpr std::int64_t kT0 = 1625264789;  // 2021-07-02T22:26:29Z

// `count` entries an hour apart; entry i has i nodes, and level "error" when `isError(i)`.
std::vector<Entry> Entries(
    int count, bool (*isError)(int) = [](int) { return false; }) {
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(MakeEntry(kT0 + 3600 * i, i, isError(i) ? "error" : "info"));
  }
  return out;
}

void WriteStore(std::shared_ptr<handlers::file::FileSystem> fs, const std::string& path,
                const std::vector<Entry>& entries) {
  LogCapture quiet(log::Level::kError);
  handlers::json::JSONEntryWriter w(std::make_unique<handlers::cipher::CipherEntryWriter>(
      std::make_unique<handlers::file::FileHandler>(path, handlers::file::kWriterFlags, fs)));
  ASSERT_TRUE(w.Open());
  for (const auto& e : entries) ASSERT_TRUE(w.WriteEntry(e));
  ASSERT_TRUE(w.Close());
}

std::vector<std::int64_t> NodeCounts(const std::vector<Entry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.NodeCount);
  return out;
}

// Records the index of every entry it sees; keeps all.
struct Recorder final : Filter {
  int Apply(std::int64_t index, const Entry&) const override {
    seen.push_back(index);
    return filters::kKeep;
  }
  mutable std::vector<std::int64_t> seen;  // used by the consuming thread only
};

std::vector<Entry> Load(std::shared_ptr<MemFS> fs, const Chain& chain) {
  auto stream = LoadEntries("/var/s", fs);
  EXPECT_TRUE(stream) << stream.error().Message();
  if (!stream) return {};
  return FilterEntries(*stream, chain);
}

TEST(Loader, IndexRangeStopsTheRun) {
  auto fs = std::make_shared<MemFS>();
  WriteStore(fs, "/var/s", Entries(8));
  auto seen = std::make_shared<Recorder>();
  auto kept = Load(fs, {seen, std::make_shared<filters::IndexRange>(1, 3)});
  EXPECT_EQ(NodeCounts(kept), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(seen->seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST(Loader, IndexCountsSkippedEntries) {
  auto fs = std::make_shared<MemFS>();
  WriteStore(fs, "/var/s", Entries(4, [](int i) { return i % 2 == 1; }));
  auto seen = std::make_shared<Recorder>();
  auto kept =
      Load(fs, {std::make_shared<filters::IndexRange>(0, INT64_MAX),
                std::make_shared<filters::JSONFilter>("level", std::string("error"), "=="), seen});
  EXPECT_EQ(NodeCounts(kept), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(seen->seen, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(Load(fs, {}).size(), 4u);
}

TEST(Loader, TimeRangeKeepsItsBoundsAndStopsAfter) {
  auto fs = std::make_shared<MemFS>();
  WriteStore(fs, "/var/s", Entries(6));
  auto start = *EntryTime::Parse("2021-07-03T01:26:29+02:00");  // entry 1
  auto end = *EntryTime::Parse("2021-07-03T00:26:29Z");         // entry 2
  auto range = filters::NewTimeRange(start, end);
  ASSERT_TRUE(range);
  auto seen = std::make_shared<Recorder>();
  auto kept = Load(fs, {seen, std::make_shared<filters::TimeRange>(*range)});
  EXPECT_EQ(NodeCounts(kept), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(seen->seen.back(), 3);  // entry 3 stopped the run
}

TEST(Loader, AlteredLineIsReportedAndLeftOut) {
  struct Case {
    const char* name;
    char replacement;  // put into the middle of the third line
  } cases[] = {{"altered digit", '0'}, {"not hexadecimal", 'x'}, {"line feed", '\n'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<MemFS>();
    WriteStore(fs, "/var/s", Entries(5));
    std::string data = *fs->Contents("/var/s");
    std::size_t third = data.find('\n', data.find('\n') + 1) + 1;
    std::size_t at = third + 40;
    data[at] = data[at] == c.replacement ? '1' : c.replacement;
    fs->SetContents("/var/s", data);
    LogCapture logs;
    auto kept = Load(fs, {});
    auto reported = logs.Matching("error", "Failed to read entry, possibly manipulated: ");
    if (c.replacement == '\n') {
      // The line became two bad lines.
      EXPECT_EQ(reported.size(), 2u);
    } else {
      EXPECT_EQ(reported.size(), 1u);
    }
    EXPECT_EQ(NodeCounts(kept), (std::vector<std::int64_t>{0, 1, 3, 4}));
  }
}

TEST(Loader, EmptyMissingAndIncompleteStores) {
  auto fs = std::make_shared<MemFS>();
  fs->SetContents("/var/s", "");
  EXPECT_TRUE(Load(fs, {}).empty());

  LogCapture logs;
  auto missing = LoadEntries("/var/none", fs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(logs.Matching("error", "Failed to open handler: ").size(), 1u);

  // A line still being written ends the load like the end of the file, without an error.
  WriteStore(fs, "/var/s", Entries(3));
  fs->SetContents("/var/s", *fs->Contents("/var/s") + "0123456789abcdef01");
  EXPECT_EQ(Load(fs, {}).size(), 3u);
  EXPECT_TRUE(logs.Matching("error", "Failed to read").empty());
}

TEST(Loader, FailingReadEndsTheLoadAfterOneReport) {
  auto fs = std::make_shared<MemFS>();
  WriteStore(fs, "/var/s", Entries(3));
  fs->FailAlways(MemFS::Op::kRead, StoreError::FromErrno(EIO, "read /var/s"));
  const int closes = fs->Calls(MemFS::Op::kClose);
  LogCapture logs;
  EXPECT_TRUE(Load(fs, {}).empty());
  EXPECT_EQ(logs.Matching("error", "Failed to read entry, possibly manipulated: ").size(), 1u);
  EXPECT_EQ(fs->Calls(MemFS::Op::kClose), closes + 1);
}

TEST(Loader, ConsumerThatStopsEndsTheTask) {
  auto fs = std::make_shared<MemFS>();
  WriteStore(fs, "/var/s", Entries(50));
  const int closes = fs->Calls(MemFS::Op::kClose);
  {
    auto stream = LoadEntries("/var/s", fs);
    ASSERT_TRUE(stream);
    auto first = stream->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->NodeCount, 0);
    stream->Close();  // returns once the task has closed its reader
    EXPECT_EQ(fs->Calls(MemFS::Op::kClose), closes + 1);
    EXPECT_FALSE(stream->Next());
  }
  {
    auto stream = LoadEntries("/var/s", fs);
    ASSERT_TRUE(stream);
  }  // dropped unread
  EXPECT_EQ(fs->Calls(MemFS::Op::kClose), closes + 2);
}

TEST(Loader, RealStoreFile) {
  TempDir dir;
  std::string path = dir.Path("brontavix/vek.store");
  auto entries = Entries(3, [](int i) { return i == 2; });
  WriteStore(handlers::file::DefaultFileSystem(), path, entries);
  auto stream = LoadEntries(path);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(FilterEntries(*stream, {}), entries);
}

}  // namespace
}  // namespace vek::common
