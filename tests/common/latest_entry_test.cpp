// The latest-entry snapshot and the backward read of a store's last entry.
#include "common/latest_entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common {
namespace {

using handlers::file::MemFS;

constexpr const char* kPath = "/store/vek.store";

Entry numbered(int i) {
  Entry e =
      NewEntry({.takenAt = std::chrono::system_clock::time_point(std::chrono::hours(500000 + i)),
                .cluster = "west",
                .generation = 7,
                .stable = true,
                .numNodes = 3,
                .hoursRunning = i,
                .numMasterObjects = 100 + i,
                .uniqueData = 1000 + i,
                .perNamespace = {{"ns", {100 + i, 1000 + i}}},
                .errorTexts = {}});
  return e;
}

// A store of `good` entries through the real writer stack, then `tail` appended as it is.
std::shared_ptr<MemFS> store(int good, const std::string& tail) {
  auto fs = std::make_shared<MemFS>();
  // The cipher layer takes the JSON form directly: the JSON layer would log every entry.
  handlers::cipher::CipherEntryWriter writer(
      std::make_unique<handlers::file::FileHandler>(kPath, handlers::file::kWriterFlags, fs));
  EXPECT_TRUE(writer.Open());
  for (int i = 0; i < good; ++i) EXPECT_TRUE(writer.WriteEntry(EncodeEntry(numbered(i))));
  EXPECT_TRUE(writer.Close());
  fs->SetContents(kPath, fs->Contents(kPath).value_or("") + tail);
  return fs;
}

std::string corruptLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "00112233445566778899aabbccddeeff\n";
  return out;
}

TEST(ReadLastEntry, FindsTheNewestEntryThatDecodes) {
  struct Case {
    const char* what;
    int good;
    std::string tail;
    int want;  // index of the entry found, -1 for none
  } cases[] = {
      {"three entries", 3, "", 2},
      {"one entry", 1, "", 0},
      {"empty store", 0, "", -1},
      {"a line being appended", 3, "0011aabb", 2},
      {"a corrupt last line", 3, corruptLines(1), 2},
      {"not hexadecimal", 2, "not a line\n", 1},
      {"as many corrupt lines as it tries, less one", 2, corruptLines(kMaxLastLines - 1), 1},
      {"more corrupt lines than it tries", 2, corruptLines(kMaxLastLines), -1},
      {"only corrupt lines", 0, corruptLines(3), -1},
  };
  for (const auto& c : cases) {
    auto fs = store(c.good, c.tail);
    auto last = ReadLastEntry(kPath, fs);
    ASSERT_TRUE(last) << c.what << ": " << last.error().Message();
    if (c.want < 0) {
      EXPECT_FALSE(last->has_value()) << c.what;
    } else {
      ASSERT_TRUE(last->has_value()) << c.what;
      EXPECT_EQ(**last, numbered(c.want)) << c.what;
    }
  }
}

TEST(ReadLastEntry, ReadsBackwardNotTheWholeStore) {
  auto fs = store(2000, "");
  const int before = fs->Calls(MemFS::Op::kRead);
  auto last = ReadLastEntry(kPath, fs);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, numbered(1999));
  // A store of about 1 MB; a few positioned reads near its end, never a scan.
  EXPECT_LE(fs->Calls(MemFS::Op::kRead) - before, 4);
}

TEST(ReadLastEntry, OpenAndReadFailuresAreErrors) {
  auto missing = ReadLastEntry("/store/none.store", std::make_shared<MemFS>());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), handlers::StoreError::Kind::kNotExist);

  auto fs = store(3, "");
  fs->FailAlways(MemFS::Op::kRead, handlers::StoreError::FromErrno(EIO, "read"));
  auto failed = ReadLastEntry(kPath, fs);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("read"), std::string::npos);
}

TEST(LatestEntry, PublishReplacesTheSnapshotReadersKeepTheirs) {
  LatestEntry latest;
  EXPECT_EQ(latest.Get(), nullptr);
  latest.Publish(numbered(1));
  auto first = latest.Get();
  ASSERT_NE(first, nullptr);
  latest.Publish(numbered(2));
  EXPECT_EQ(*first, numbered(1));
  EXPECT_EQ(*latest.Get(), numbered(2));
  latest.Reset();
  EXPECT_EQ(latest.Get(), nullptr);
}

TEST(LatestEntry, ReadersOnOtherThreadsSeeWholeEntries) {
  LatestEntry latest;
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) latest.Publish(numbered(i));
  });
  int seen = 0;
  while (seen < 1999) {
    if (auto e = latest.Get()) {
      // Every figure of one snapshot comes from the same entry.
      EXPECT_EQ(e->UniqueDataBytes - e->MasterObjects, 900);
      EXPECT_EQ(e->Namespaces->at("ns").MasterObjects, e->MasterObjects);
      seen = static_cast<int>(e->HoursSinceStart);
    }
  }
}

}  // namespace
}  // namespace vek::common
