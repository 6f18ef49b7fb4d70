// FileHandler over the in-memory file system and over real files: positioned reads, opening,
// appending, incomplete lines and faults.
#include "common/handlers/file/file_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "store_test_util.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common::handlers::file {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Runs each test over both file systems.
class FileHandlerTest : public ::testing::TestWithParam<bool> {
 protected:
  // mem_ stays null for the real file system; the helpers below test it to choose their way of
  // reaching a file.
  void SetUp() override {
    if (GetParam()) {
      mem_ = std::make_shared<MemFS>();
      fs_ = mem_;
    } else {
      fs_ = std::make_shared<OSFS>();
    }
  }
  // Real files live in the fixture's temporary directory, so both variants can use the same short
  // names.
  std::string Path(std::string_view name) {
    return mem_ ? "/store/" + std::string(name) : dir_.Path(name);
  }
  // Replaces the whole contents behind the handler's back, so what a test starts from does not
  // depend on the code under test.
  void Put(const std::string& path, const std::string& contents) {
    if (mem_) {
      mem_->SetContents(path, contents);
    } else {
      std::ofstream(path, std::ios::binary) << contents;
    }
  }
  // A missing file reads as "<missing>" in memory but as an empty text on disk.
  std::string Get(const std::string& path) {
    if (mem_) return mem_->Contents(path).value_or("<missing>");
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Uses EXPECT because ASSERT needs a function returning void; the handler is returned even when
  // Open failed.
  std::unique_ptr<FileHandler> OpenWith(const std::string& contents, int flag = kReaderFlags) {
    std::string path = Path("s");
    Put(path, contents);
    auto h = std::make_unique<FileHandler>(path, flag, fs_);
    EXPECT_TRUE(h->Open());
    return h;
  }
  // Seeking by 0 from the current position reports the offset without moving it. The handler must
  // be open, since File() is null otherwise.
  std::int64_t Cursor(FileHandler& h) { return h.File()->Seek(0, SEEK_CUR).value_or(-1); }

  TempDir dir_;
  std::shared_ptr<MemFS> mem_;
  std::shared_ptr<FileSystem> fs_;
};

enum class Call { kEntry, kNext, kPrev };
enum class Want { kLine, kEOF, kBOF, kError };
// One call and its outcome. Line and whence count only for kEntry, bytes only for kLine.
struct Step {
  Call call;
  std::int64_t line;
  // 0 counts from the start, 1 from the cursor and 2 from the last complete line. From the cursor,
  // 0 is the next line and -1 the one that ends there.
  int whence;
  Want want;
  std::string bytes;
  std::int64_t cursor = -1;  // checked when not -1
};
// All steps of a case share one handler, so each starts where the step before left the cursor,
// including steps that failed.
struct ReadCase {
  const char* name;
  std::string contents;
  std::vector<Step> steps;
};

// Every line takes 3 bytes, so the line ends, and with them the expected cursors, are 3, 6 and 9.
const std::string kThree = "L0\nL1\nL2\n";
// Lengths just below, at and above 256, each with its own letter so that a wrong or mixed line
// shows at once.
const std::string k256(256, 'a'), k255(255, 'b'), k257(257, 'c'), k300(300, 'd');
// 4095 and 4097 lie on either side of 4096, which puts line feeds close to block borders in a
// backward scan.
const std::string kBig1(5000, 'x'), kBig2(4095, 'y'), kBig3(4097, 'z');
const std::string kHuge1(70000, 'h'), kHuge2(200000, 'i');

const ReadCase kReadCases[] = {
    {"FromStart",
     kThree,
     {{Call::kEntry, 0, 0, Want::kLine, "L0", 3},
      {Call::kEntry, 2, 0, Want::kLine, "L2", 9},
      {Call::kEntry, 3, 0, Want::kEOF, "", 9}}},
    {"FromEnd",
     kThree,
     {{Call::kEntry, 0, 2, Want::kLine, "L2"},
      {Call::kEntry, -2, 2, Want::kLine, "L0"},
      {Call::kEntry, -3, 2, Want::kBOF, "", 0}}},
    {"PrevToTheStart",
     kThree,
     {{Call::kEntry, 0, 2, Want::kLine, "L2"},
      {Call::kPrev, 0, 0, Want::kLine, "L1"},
      {Call::kPrev, 0, 0, Want::kLine, "L0"},
      {Call::kPrev, 0, 0, Want::kBOF, "", 0},
      {Call::kNext, 0, 0, Want::kLine, "L0"}}},
    {"NextToTheEnd",
     kThree,
     {{Call::kEntry, 0, 0, Want::kLine, "L0"},
      {Call::kNext, 0, 0, Want::kLine, "L1"},
      {Call::kNext, 0, 0, Want::kLine, "L2"},
      {Call::kNext, 0, 0, Want::kEOF, "", 9},
      {Call::kNext, 0, 0, Want::kEOF, "", 9}}},
    {"FromCursor",
     kThree,
     {{Call::kEntry, 0, 0, Want::kLine, "L0"},
      {Call::kEntry, 1, 1, Want::kLine, "L2"},
      {Call::kEntry, -1, 1, Want::kLine, "L2"},
      {Call::kEntry, -3, 1, Want::kLine, "L0"},
      {Call::kEntry, 5, 1, Want::kEOF, "", 9}}},
    {"WrongSignAndOrigin",
     kThree,
     {{Call::kEntry, 1, 2, Want::kError, "", 0},
      {Call::kEntry, -1, 0, Want::kError, "", 0},
      {Call::kEntry, 0, 7, Want::kError, "", 0},
      {Call::kNext, 0, 0, Want::kLine, "L0"}}},
    {"EmptyFile",
     "",
     {{Call::kNext, 0, 0, Want::kEOF, "", 0},
      {Call::kEntry, 0, 2, Want::kBOF, "", 0},
      {Call::kPrev, 0, 0, Want::kBOF, "", 0}}},
    {"OneByteFirstLine",
     "X\nL1\n",
     {{Call::kEntry, 0, 2, Want::kLine, "L1"}, {Call::kEntry, -1, 2, Want::kLine, "X"}}},
    {"EmptyFirstLine",
     "\nL1\n",
     {{Call::kEntry, 0, 2, Want::kLine, "L1"},
      {Call::kEntry, -1, 2, Want::kLine, ""},
      {Call::kNext, 0, 0, Want::kLine, "L1"}}},
    {"EmptyLineInTheMiddle",
     "A\n\nB\n",
     {{Call::kEntry, 0, 0, Want::kLine, "A"},
      {Call::kEntry, -1, 1, Want::kLine, "A"},
      {Call::kNext, 0, 0, Want::kLine, ""},
      {Call::kPrev, 0, 0, Want::kLine, "A"}}},
    {"IncompleteLastLine",
     "L0\npart",
     {{Call::kEntry, 0, 0, Want::kLine, "L0"},
      {Call::kNext, 0, 0, Want::kEOF, "", 3},
      {Call::kEntry, 0, 2, Want::kLine, "L0"},
      {Call::kEntry, 1, 0, Want::kEOF, "", 3}}},
    {"LongLines",
     k256 + "\n" + k255 + "\n" + k257 + "\n" + k300 + "\n",
     {{Call::kNext, 0, 0, Want::kLine, k256},
      {Call::kNext, 0, 0, Want::kLine, k255},
      {Call::kNext, 0, 0, Want::kLine, k257},
      {Call::kNext, 0, 0, Want::kLine, k300},
      {Call::kEntry, -2, 2, Want::kLine, k255}}},
    {"ScansAcrossBlocks",
     kBig1 + "\n" + kBig2 + "\n" + kBig3 + "\nend\n",
     {{Call::kEntry, 3, 0, Want::kLine, "end"},
      {Call::kEntry, -2, 2, Want::kLine, kBig2},
      {Call::kPrev, 0, 0, Want::kLine, kBig1},
      {Call::kEntry, 2, 0, Want::kLine, kBig3}}},
    {"LinesLongerThanTheReadAhead",
     "a\n" + kHuge1 + "\n" + kHuge2 + "\nb\n" + kHuge2,
     {{Call::kNext, 0, 0, Want::kLine, "a"},
      {Call::kNext, 0, 0, Want::kLine, kHuge1},
      {Call::kNext, 0, 0, Want::kLine, kHuge2},
      {Call::kNext, 0, 0, Want::kLine, "b"},
      {Call::kNext, 0, 0, Want::kEOF, ""},
      {Call::kEntry, -1, 2, Want::kLine, kHuge2},
      {Call::kPrev, 0, 0, Want::kLine, kHuge1}}},
};

TEST_P(FileHandlerTest, ReadsByPosition) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    auto h = OpenWith(c.contents);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      // Next and Prev ignore the step's line and whence; the zeros in the table only fill the
      // fields.
      StoreResult<std::string> got = s.call == Call::kNext   ? h->ReadNext()
                                     : s.call == Call::kPrev ? h->ReadPrev()
                                                             : h->ReadEntry(s.line, s.whence);
      switch (s.want) {
        case Want::kLine:
          ASSERT_TRUE(got) << got.error().Message();
          EXPECT_EQ(*got, s.bytes);
          break;
        case Want::kEOF:
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().IsEOF()) << got.error().Message();
          break;
        case Want::kBOF:
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().IsBOF()) << got.error().Message();
          EXPECT_EQ(got.error().Message(), "beginning of file reached");
          break;
        // A wrong argument must not look like an end of the data, or a caller looping until EOF
        // would stop quietly.
        case Want::kError:
          ASSERT_FALSE(got);
          EXPECT_FALSE(got.error().IsEOF() || got.error().IsBOF()) << got.error().Message();
          break;
      }
      // Checked after failures too: EOF on "L0\npart" must leave 3, the start of the unfinished
      // line, so that it can be read whole once it is complete.
      if (s.cursor >= 0) {
        EXPECT_EQ(Cursor(*h), s.cursor);
      }
    }
    EXPECT_TRUE(h->Close());
  }
}

TEST_P(FileHandlerTest, OpenCreatesMissingDirectoriesOnlyWithCreate) {
  std::string path = mem_ ? "/a/b/c/vek.store" : dir_.Path("a/b/c/vek.store");
  // Without the create flag, Open must neither make directories nor leave a file behind it, and
  // the error has to be recognisable as "does not exist".
  FileHandler reader(path, kReaderFlags, fs_);
  auto failed = reader.Open();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs_->IsNotExist(failed.error())) << failed.error().Message();
  EXPECT_EQ(failed.error().Errno(), ENOENT);
  EXPECT_EQ(reader.File(), nullptr);

  // With the umask at 0 the modes on disk are exactly those requested; a mask of 022 would turn
  // 0777 into 0755. The old mask comes back before the first ASSERT, which could otherwise leave
  // the test with the process still changed.
  mode_t old = ::umask(0);
  FileHandler writer(path, kWriterFlags, fs_);
  auto opened = writer.Open();
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(fs_->Stat(path));
  auto dirInfo = fs_->Stat(path.substr(0, path.rfind('/')));
  ASSERT_TRUE(dirInfo);
  EXPECT_TRUE(dirInfo->isDir);
  EXPECT_EQ(dirInfo->mode, 0777u);
  EXPECT_EQ(fs_->Stat(path)->mode, 0664u);
  EXPECT_TRUE(writer.Close());
}

TEST_P(FileHandlerTest, SecondOpenKeepsTheFileAndOpenAfterCloseFails) {
  auto h = OpenWith(kThree);
  // Kept to show that the second Open succeeds without replacing the file object.
  auto* first = h->File();
  ASSERT_TRUE(h->ReadNext());
  EXPECT_TRUE(h->Open());
  EXPECT_EQ(h->File(), first);
  EXPECT_EQ(*h->ReadNext(), "L1");  // the cursor was not reset by a reopen
  if (mem_) {
    EXPECT_EQ(mem_->Calls(MemFS::Op::kOpen), 1);
  }
  EXPECT_TRUE(h->Close());
  // Closing is final: the handler can neither be opened again nor read from.
  EXPECT_FALSE(h->Open());
  EXPECT_FALSE(h->ReadNext());
}

TEST_P(FileHandlerTest, ReaderSeesLinesAppendedWhileItReads) {
  std::string path = Path("grow");
  Put(path, "L0\nhalf");
  FileHandler r(path, kReaderFlags, fs_);
  ASSERT_TRUE(r.Open());
  EXPECT_EQ(*r.ReadNext(), "L0");
  // EOF leaves the cursor at 3, before "half", which is why the later read returns that line from
  // its first byte.
  ASSERT_TRUE(r.ReadNext().error().IsEOF());  // a line still being written
  FileHandler w(path, kWriterFlags, fs_);
  ASSERT_TRUE(w.Open());
  {
    // Holds back the warning that the writer logs when it ends the unfinished line.
    LogCapture quiet;
    ASSERT_TRUE(w.WriteEntry("L2"));
  }
  // The writer put a line feed after "half" before adding its own entry, so the fragment now
  // counts as a complete line.
  EXPECT_EQ(*r.ReadNext(), "half");
  EXPECT_EQ(*r.ReadNext(), "L2");
  ASSERT_TRUE(r.ReadNext().error().IsEOF());
  ASSERT_TRUE(w.WriteEntry("L3"));
  // EOF is not remembered: the next call looks at the file again and finds the new line.
  EXPECT_EQ(*r.ReadNext(), "L3");
}

TEST_P(FileHandlerTest, WritesOneLinePerEntryAtTheEnd) {
  for (int flag : {kWriterFlags, kCheckFlags}) {
    std::string path = Path("w");
    // Resets the file, so the second flag starts from the same single line.
    Put(path, "L0\n");
    FileHandler h(path, flag, fs_);
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.WriteEntry("A"));
    ASSERT_TRUE(h.WriteEntry("{\"level\":\"info\"}"));
    EXPECT_EQ(Get(path), "L0\nA\n{\"level\":\"info\"}\n");
    // A line feed inside the bytes would make two lines: refused, nothing written.
    auto refused = h.WriteEntry("x\ny");
    EXPECT_FALSE(refused);
    EXPECT_EQ(Get(path), "L0\nA\n{\"level\":\"info\"}\n");
    EXPECT_TRUE(h.Close());
  }
}

TEST(OSFS, FlushesFilesAndDirectories) {
  TempDir dir;
  OSFS fs;
  auto file = fs.OpenFile(dir.Path("s"), kWriterFlags, kFileMode);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("E1\n"));
  EXPECT_TRUE((*file)->Sync());
  EXPECT_TRUE((*file)->Close());
  // Flushing a file does not by itself make its name durable; the directory holding it needs a
  // flush of its own.
  EXPECT_TRUE(fs.SyncDir(dir.Root().string()));
  auto missing = fs.SyncDir(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_P(FileHandlerTest, WriteEndsAnIncompleteLastLineFirst) {
  // Write-only (the measurement writer) and read-write handlers both repair the end.
  for (int flag : {kWriterFlags, kCheckFlags}) {
    std::string path = Path("p");
    // The missing final line feed imitates a write that was cut off. Appending directly would give
    // "interruptNEW", losing both the boundary and the new entry.
    Put(path, "L0\ninterrupt");
    FileHandler w(path, flag, fs_);
    ASSERT_TRUE(w.Open());
    LogCapture logs;
    ASSERT_TRUE(w.WriteEntry("NEW"));
    EXPECT_EQ(Get(path), "L0\ninterrupt\nNEW\n");
    // Counted before the second write, so the one warning belongs to the repair.
    EXPECT_EQ(logs.Matching("warning", "Store ").size(), 1u);
    ASSERT_TRUE(w.WriteEntry("NEXT"));  // a complete end gets nothing extra
    EXPECT_EQ(Get(path), "L0\ninterrupt\nNEW\nNEXT\n");
    EXPECT_TRUE(w.Close());

    FileHandler r(path, kReaderFlags, fs_);
    ASSERT_TRUE(r.Open());
    EXPECT_EQ(*r.ReadEntry(2, 0), "NEW");
    EXPECT_EQ(*r.ReadNext(), "NEXT");
  }
}

}  // namespace

// Faults only the in-memory file system can produce.
class FileHandlerFaults : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so contents, call counts and pending faults do
  // not carry over.
  std::shared_ptr<MemFS> fs_ = std::make_shared<MemFS>();
};

TEST_F(FileHandlerFaults, InterruptedWriteDoesNotSwallowTheNextEntry) {
  FileHandler h("/s", kWriterFlags, fs_);
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.WriteEntry("first"));
  // Three bytes of "second" reach the file before the error, leaving "sec" at its end.
  fs_->ShortWriteOnce(3, StoreError::FromErrno(ENOSPC, "write /s"));
  auto failed = h.WriteEntry("second");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), ENOSPC);
  // The end of the file has to be looked at again after a failed write; a check made only at
  // opening would give "secthird".
  ASSERT_TRUE(h.WriteEntry("third"));
  EXPECT_EQ(fs_->Contents("/s"), "first\nsec\nthird\n");
}

TEST_F(FileHandlerFaults, UncheckableEndStillStartsANewLine) {
  // When the end cannot be read, a line feed is written in any case. After "L0\n" this costs an
  // empty line, which does less harm than joining two entries.
  struct Case {
    std::string before, after;
  } cases[] = {{"L0\nhalf", "L0\nhalf\nNEW\n"}, {"L0\n", "L0\n\nNEW\n"}};
  for (const auto& c : cases) {
    fs_->SetContents("/s", c.before);
    FileHandler w("/s", kWriterFlags, fs_);
    // Has to come before the fault is set, because the next open, whichever it is, uses it up.
    ASSERT_TRUE(w.Open());
    // Write-only: the end is read through a second descriptor, which cannot be opened.
    fs_->FailOnce(MemFS::Op::kOpen, StoreError::FromErrno(EACCES, "open /s"));
    LogCapture logs;
    ASSERT_TRUE(w.WriteEntry("NEW"));
    EXPECT_EQ(fs_->Contents("/s"), c.after);
    EXPECT_EQ(logs.Matching("warning", "Could not check the end of store").size(), 1u);
  }
}

TEST_F(FileHandlerFaults, FileSystemErrorsAreReturnedUnchanged) {
  fs_->SetContents("/d/s", "L0\nL1\n");
  // Opening with the create flag looks at the directory first. A refusal there must come back as
  // EACCES and not be taken for a missing directory.
  fs_->FailOnce(MemFS::Op::kStat, StoreError::FromErrno(EACCES, "stat /d"));
  FileHandler create("/d/s", kCheckFlags, fs_);
  auto denied = create.Open();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Errno(), EACCES);
  EXPECT_EQ(create.File(), nullptr);

  FileHandler h("/d/s", kReaderFlags, fs_);
  ASSERT_TRUE(h.Open());
  fs_->FailOnce(MemFS::Op::kRead, StoreError::FromErrno(EIO, "read /d/s"));
  auto failed = h.ReadNext();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), EIO);
  EXPECT_FALSE(failed.error().IsEOF());
  // The fault strikes once, so the same call now succeeds and returns the line that the failed
  // read did not consume.
  EXPECT_EQ(*h.ReadNext(), "L0");  // the cursor did not move

  fs_->FailOnce(MemFS::Op::kSeek, StoreError::FromErrno(EIO, "seek /d/s"));
  // Counting from the end requires a seek, which is where this fault strikes.
  auto seekFailed = h.ReadEntry(0, 2);
  ASSERT_FALSE(seekFailed);
  EXPECT_EQ(seekFailed.error().Errno(), EIO);

  // /x does not exist, so Open has to create it and meets the error there.
  fs_->FailOnce(MemFS::Op::kMkdir, StoreError::FromErrno(EROFS, "mkdir /x"));
  FileHandler noDir("/x/s", kWriterFlags, fs_);
  auto readOnly = noDir.Open();
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().Errno(), EROFS);
}

TEST_F(FileHandlerFaults, WrittenEntriesAndANewStoreSurviveAPowerCut) {
  struct Case {
    const char* what;
    std::string path;
    // The marker keeps "no store yet" apart from an existing store that is empty.
    std::string before;  // contents of an existing store; "<none>": no store yet
  } cases[] = {
      {"existing store", "/var/s", "L0\n"},
      {"store created in an existing directory", "/var/new", "<none>"},
      {"store created with its directories", "/var/log/bx/deep/s", "<none>"},
  };
  // Makes /var exist beforehand, so the second case creates only a file, while the third also
  // creates directories whose own names must survive the cut.
  fs_->SetContents("/var/keep", "");
  for (const auto& c : cases) {
    if (c.before != "<none>") fs_->SetContents(c.path, c.before);
    FileHandler w(c.path, kWriterFlags, fs_);
    ASSERT_TRUE(w.Open()) << c.what;
    ASSERT_TRUE(w.WriteEntry("E1")) << c.what;
    ASSERT_TRUE(w.WriteEntry("E2")) << c.what;
    // The crash comes before Close: whatever WriteEntry reported as written is kept.
    fs_->PowerCut();
    // A new store starts empty, so only the two entries are expected in it.
    std::string before = c.before == "<none>" ? "" : c.before;
    EXPECT_EQ(fs_->Contents(c.path), before + "E1\nE2\n") << c.what;
    EXPECT_TRUE(w.Close()) << c.what;
  }
}

TEST_F(FileHandlerFaults, OnlyACreatedStoreFlushesItsDirectory) {
  fs_->SetContents("/var/s", "L0\n");
  FileHandler existing("/var/s", kWriterFlags, fs_);
  ASSERT_TRUE(existing.Open());
  // Appending to an existing store changes no directory entry, so opening it costs no directory
  // flush.
  EXPECT_EQ(fs_->Calls(MemFS::Op::kSyncDir), 0);
  FileHandler created("/var/t", kWriterFlags, fs_);
  ASSERT_TRUE(created.Open());
  // The counter covers both handlers on this file system, so 1 means that only the second one
  // flushed.
  EXPECT_EQ(fs_->Calls(MemFS::Op::kSyncDir), 1);
}

TEST_F(FileHandlerFaults, FailedFlushesAreReported) {
  fs_->SetContents("/var/s", "L0\n");
  FileHandler w("/var/s", kWriterFlags, fs_);
  ASSERT_TRUE(w.Open());
  fs_->FailOnce(MemFS::Op::kSync, StoreError::FromErrno(EIO, "sync /var/s"));
  // The bytes of E1 are already in the file when the flush fails, and they are not taken back. The
  // error means "not known to be durable", so a caller that repeats the entry would store it
  // twice.
  auto failed = w.WriteEntry("E1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), EIO);
  ASSERT_TRUE(w.WriteEntry("E2"));
  fs_->PowerCut();
  EXPECT_EQ(fs_->Contents("/var/s"), "L0\nE1\nE2\n");  // the second flush took both

  // Without the directory flush a new store could vanish in a crash, so Open reports the failure
  // and holds no file.
  fs_->FailOnce(MemFS::Op::kSyncDir, StoreError::FromErrno(EIO, "sync /var"));
  FileHandler created("/var/new", kWriterFlags, fs_);
  auto notFlushed = created.Open();
  ASSERT_FALSE(notFlushed);
  EXPECT_EQ(notFlushed.error().Errno(), EIO);
  EXPECT_EQ(created.File(), nullptr);
}

TEST_F(FileHandlerFaults, AnOversizedLineIsSkippedNotLoaded) {
  // Ten bytes above the limit, both as a complete line and as an unfinished tail.
  std::string huge(FileHandler::kMaxLineBytes + 10, 'h');
  fs_->SetContents("/s", huge + "\nok\n" + huge);
  FileHandler h("/s", kReaderFlags, fs_);
  ASSERT_TRUE(h.Open());
  // The error is reported as corruption, but the cursor moves past the line; otherwise each
  // further read would fail at the same place and "ok" would stay out of reach.
  auto bad = h.ReadNext();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsCorrupt()) << bad.error().Message();
  EXPECT_EQ(*h.ReadNext(), "ok");
  auto tail = h.ReadNext();  // an oversized incomplete tail is the end of the data
  ASSERT_FALSE(tail);
  EXPECT_TRUE(tail.error().IsEOF()) << tail.error().Message();
}

// Runs each TEST_P above twice, with true for the in-memory file system and false for the real
// one. The generator turns the flag into a readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(FileSystems, FileHandlerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "OS"; });

}  // namespace vek::common::handlers::file
