// The JSON entry layer and the stream writer: what is written, announced and read back.
#include <gtest/gtest.h>

#include <sstream>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/iowriter/iowriter.h"
#include "common/handlers/json/json.h"
#include "store_test_util.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common::handlers {
namespace {

using file::FileHandler;
using file::MemFS;
using iowriter::IOEntryWriter;
using testing::LogCapture;
using testing::MakeEntry;

constexpr std::int64_t kT0 = 1625264789;  // 2021-07-02T22:26:29Z

TEST(JsonLayer, WritesTheCompactFormToAStreamAndAnnouncesIt) {
  struct Case {
    std::string level;
    std::string announcedAt;
  } cases[] = {{"info", "info"}, {"error", "warning"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    json::JSONEntryWriter w(std::make_unique<IOEntryWriter>(out));
    ASSERT_TRUE(w.Open());
    LogCapture logs;
    Entry e = MakeEntry(kT0, 3, c.level);
    ASSERT_TRUE(w.WriteEntry(e));
    EXPECT_EQ(out.str(), EncodeEntry(e));  // no line feed added
    auto announced = logs.Matching(c.announcedAt, "Entry - ");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], c.announcedAt + "|Entry - " + EncodeEntry(e));
    EXPECT_EQ(logs.Lines().size(), 1u);
    ASSERT_TRUE(w.Close());
  }
}

TEST(JsonLayer, PlainFileStoreHoldsTheJsonLine) {
  auto fs = std::make_shared<MemFS>();
  json::JSONEntryWriter w(std::make_unique<FileHandler>("/s", file::kWriterFlags, fs));
  ASSERT_TRUE(w.Open());
  Entry e = MakeEntry(kT0, 3, "info", -7 * 3600);
  ASSERT_TRUE(w.WriteEntry(e));
  EXPECT_EQ(fs->Contents("/s"), EncodeEntry(e) + "\n");
}

TEST(JsonLayer, FailureBelowIsLoggedWithTheClearText) {
  auto fs = std::make_shared<MemFS>();
  json::JSONEntryWriter w(std::make_unique<cipher::CipherEntryWriter>(
      std::make_unique<FileHandler>("/s", file::kWriterFlags, fs)));
  ASSERT_TRUE(w.Open());
  fs->FailOnce(MemFS::Op::kWrite, StoreError::FromErrno(ENOSPC, "write /s"));
  LogCapture logs;
  Entry e = MakeEntry(kT0);
  auto failed = w.WriteEntry(e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), ENOSPC);
  auto errors = logs.Matching("error", "Could not write entry ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "error|Could not write entry " + EncodeEntry(e) + ": " + failed.error().Message());
  EXPECT_TRUE(logs.Matching("info", "Entry - ").empty());
}

TEST(JsonLayer, ReadsBackThroughTheCipherWithBadLinesAndTheEnd) {
  auto fs = std::make_shared<MemFS>();
  Entry first = MakeEntry(kT0, 3, "info", 2 * 3600);
  Entry second = MakeEntry(kT0 + 3600, 4, "error", -(5 * 3600 + 30 * 60));
  {
    json::JSONEntryWriter w(std::make_unique<cipher::CipherEntryWriter>(
        std::make_unique<FileHandler>("/s", file::kWriterFlags, fs)));
    ASSERT_TRUE(w.Open());
    ASSERT_TRUE(w.WriteEntry(first));
    ASSERT_TRUE(w.Close());
  }
  {
    // A line that decrypts to something that is not JSON, then a valid plain line read
    // through a cipher-less stack below.
    cipher::CipherEntryWriter raw(std::make_unique<FileHandler>("/s", file::kWriterFlags, fs));
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.WriteEntry("not json"));
    ASSERT_TRUE(raw.WriteEntry(R"({"level":"info"})"));
    ASSERT_TRUE(raw.WriteEntry(EncodeEntry(second)));
  }
  json::JSONEntryReader r(std::make_unique<cipher::CipherEntryReader>(
      std::make_unique<FileHandler>("/s", file::kReaderFlags, fs)));
  ASSERT_TRUE(r.Open());
  auto got = r.ReadNext();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, first);
  EXPECT_EQ(got->Time.offsetSeconds, 2 * 3600);

  auto bad = r.ReadNext();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsCorrupt());

  auto onlyLevel = r.ReadNext();
  ASSERT_TRUE(onlyLevel) << onlyLevel.error().Message();
  EXPECT_EQ(onlyLevel->Level, "info");
  EXPECT_EQ(onlyLevel->NodeCount, 0);
  EXPECT_EQ(onlyLevel->Time, EntryTime::Zero());
  EXPECT_FALSE(onlyLevel->Namespaces.has_value());
  EXPECT_FALSE(onlyLevel->Errors.has_value());

  EXPECT_EQ(*r.ReadNext(), second);
  auto end = r.ReadNext();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEOF());
  auto before = r.ReadPrev();  // the line before the one read last
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Level, "info");
  EXPECT_EQ(before->NodeCount, 0);
  auto start = r.ReadEntry(-10, 2);
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().IsBOF());
}

TEST(IOEntryWriter, ReadsNothingAndReportsStreamFailures) {
  std::ostringstream out;
  IOEntryWriter w(out);
  for (auto got : {w.ReadNext(), w.ReadPrev(), w.ReadEntry(3, 0)}) {
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  ASSERT_TRUE(w.WriteEntry("ab"));
  ASSERT_TRUE(w.WriteEntry("cd"));
  EXPECT_EQ(out.str(), "abcd");

  std::ostream broken(nullptr);
  IOEntryWriter failing(broken);
  EXPECT_FALSE(failing.WriteEntry("x"));

  auto discard = IOEntryWriter::Discarding();
  EXPECT_TRUE(discard->WriteEntry(std::string(100000, 'x')));
}

}  // namespace
}  // namespace vek::common::handlers
