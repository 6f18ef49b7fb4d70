/*
 * Checks the text of log lines and the stream they reach. The formatter tests build an entry for a
 * fixed moment, hand it to Format and compare the result. The stream tests fork a child through
 * inChild, set up logging and log there, and have the parent read the two captured files once the
 * child has ended, so neither the logging set-up nor the exit in Fatal touches the test process.
 * The last test puts a pseudo-terminal in place of a file to get the coloured layout.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/logging.h"
#include "log/terminal.h"
#include "support/scoped_tz.h"

namespace vek::log {
namespace {

// Sets nothing for the caller, so the line gets no func or file part unless a test fills in the
// caller itself.
Entry entryAt(Level level, std::string message, std::time_t seconds) {
  return Entry{std::chrono::system_clock::from_time_t(seconds), level, std::move(message), {}};
}

using vek::testing::ScopedTz;

// 2024-03-05T08:15:27Z
constexpr std::time_t kMoment = 1709626527;

// The sign in a POSIX TZ string is reversed: CET-1 lies one hour east of UTC, so 08:15:27 becomes
// 09:15:27+01:00, while XYZ+3:30 lies west and gives 04:45:27-03:30. A zero offset is written as
// Z.
TEST(PlainLine, TimeWithOffsetLevelAndUnquotedMessage) {
  struct Case {
    const char* tz;
    std::string wantTime;
  } cases[] = {
      {"UTC0", "2024-03-05T08:15:27Z"},
      {"CET-1", "2024-03-05T09:15:27+01:00"},
      {"XYZ+3:30", "2024-03-05T04:45:27-03:30"},
  };
  TextFormatter plain({.forceColors = false, .disableQuote = true, .callerPrettyfier = {}});
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each Format call runs under the zone of its own case.
    ScopedTz tz(c.tz);
    auto line = plain.Format(
        entryAt(Level::kInfo, "Using config file: /etc/brontavix/bxtools.conf", kMoment));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "time=" + c.wantTime +
                         " level=info msg=Using config file: /etc/brontavix/bxtools.conf\n");
  }
}

// The whole field goes, its key and the blank before it included: the line ends right after the
// level.
TEST(PlainLine, EmptyMessageIsLeftOut) {
  ScopedTz tz("UTC0");
  TextFormatter plain({.forceColors = false, .disableQuote = true, .callerPrettyfier = {}});
  EXPECT_EQ(*plain.Format(entryAt(Level::kWarning, "", kMoment)),
            "time=2024-03-05T08:15:27Z level=warning\n");
}

// With the default quoting every value is checked, the time and caller texts included.
TEST(PlainLine, DefaultQuotingAndCallerFields) {
  ScopedTz tz("UTC0");
  // The pair holds the func text, then the file text. Parentheses and colons are outside the
  // characters that may stay bare, so both come out quoted, as does the time with its colons; the
  // level stays bare.
  TextFormatter quoting(
      {.forceColors = false, .disableQuote = false, .callerPrettyfier = [](const Caller& c) {
         return std::make_pair(c.function + "()", c.file + ":7");
       }});
  // The first message holds punctuation that needs no quotes. A blank, an equals sign, a quote or
  // a line feed brings them on, and inside them a quote and a line feed are escaped, so the entry
  // stays on one line.
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"plain-text_1.2/x@y^z+w", "msg=plain-text_1.2/x@y^z+w"},
      {"two words", "msg=\"two words\""},
      {"a=b", "msg=\"a=b\""},
      {"say \"hi\"\n", "msg=\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) {
    Entry e = entryAt(Level::kDebug, c.message, kMoment);
    e.caller = Caller{"cmd::run", "cmd/root.cpp", 7};
    EXPECT_EQ(*quoting.Format(e), "time=\"2024-03-05T08:15:27Z\" level=debug " + c.want +
                                      " func=\"cmd::run()\" file=\"cmd/root.cpp:7\"\n");
  }
}

TEST(EscapeControls, ControlCharactersBecomeEscapesAndTheRestStays) {
  // Some literals are split because a hex escape in C++ takes in every hex digit that follows:
  // \x9B directly before 31m would read as one longer escape. The text with a zero byte passes its
  // length, or it would end at that byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice", "alice"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\nlevel=error msg=forged\r", "line\\nlevel=error msg=forged\\r"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"c1 \xC2\x9B"
       "31m \xC2\x85",
       "c1 \\u009b31m \\u0085"},
      {"raw \x9b\xff\xC3", "raw \\x9b\\xff\\xc3"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"back\\slash", "back\\\\slash"},
      // Separators and bidirectional controls, which a viewer may take as line ends or use to
      // reorder the line; neighbours of theirs are kept.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"\xE2\x80\xAE"
       "evil\xE2\x81\xA6"
       "x\xE2\x81\xA9",
       "\\u202eevil\\u2066x\\u2069"},
      {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA",
       "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

TEST(ColouredLine, LayoutColoursAndPadding) {
  TextFormatter coloured({.forceColors = true, .disableQuote = true, .callerPrettyfier = {}});
  struct Case {
    Level level;
    std::string prefix;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  // Checks only the shape, at least four digits in brackets; the number itself is not compared.
  std::regex seconds(R"(^\[\d{4,}\] )");
  for (const auto& c : cases) {
    auto line = coloured.Format(entryAt(c.level, "short\n", kMoment));
    ASSERT_TRUE(line);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must hold before the prefix is cut off by length below.
    ASSERT_EQ(line->rfind(c.prefix, 0), 0u) << *line;
    std::string rest = line->substr(c.prefix.size());
    EXPECT_TRUE(std::regex_search(rest, seconds)) << rest;
    // "[ssss] " + message padded to 44 + " " + line feed; one trailing line feed removed.
    std::string body = rest.substr(rest.find("] ") + 2);
    // Five letters and 39 blanks make up the 44 columns.
    EXPECT_EQ(body, "short" + std::string(39, ' ') + " \n");
  }
  // A message longer than 44 characters is not cut; padding counts characters, not bytes.
  std::string longMessage(50, 'm');
  auto line = coloured.Format(entryAt(Level::kInfo, longMessage, kMoment));
  EXPECT_NE(line->find(longMessage + " \n"), std::string::npos);
  // The word has 4 characters in 6 bytes, so 40 blanks follow; counting bytes would give 38.
  auto accented = coloured.Format(entryAt(Level::kInfo, "d\xC3\xA9j\xC3\xA0", kMoment));
  EXPECT_NE(accented->find("d\xC3\xA9j\xC3\xA0" + std::string(40, ' ') + " \n"), std::string::npos);
}

// Runs `body` in a child process whose standard output and error are the given descriptors,
// and returns the child's exit status.
template <class F>
int inChild(int outFd, int errFd, F body) {
  // Empties the stdio buffers first. Otherwise the child would inherit a copy of pending text, and
  // a flush there would put it into the captured output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    body();
    // Ends the child here without exit handlers; if it returned, it would carry on with the
    // remaining tests as a second test process. A body that ends the process itself, as Fatal
    // does, sets the status instead.
    _exit(0);
  }
  int status = 0;
  // Blocks until the child is gone, so its output is complete when the caller reads it.
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, as in a shell: SIGABRT, 6, gives
  // 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // For an empty file this inserts nothing and sets the failbit of ss, yet str() still returns the
  // empty string that the tests of a silent stream compare with.
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test two fresh files. The child inherits the open descriptors over the fork, while
// the parent reads by path, with an offset of its own that starts at zero.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir();
    // The process id keeps test processes that share the temporary directory apart.
    outPath_ = dir_ + "/out-" + std::to_string(getpid());
    errPath_ = dir_ + "/err-" + std::to_string(getpid());
    outFd_ = open(outPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    errFd_ = open(errPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  }
  void TearDown() override {
    close(outFd_);
    close(errFd_);
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
  }
  std::string dir_, outPath_, errPath_;
  int outFd_ = -1, errFd_ = -1;
};

TEST_F(Streams, LevelsGoToTheirStreamAndTraceNowhere) {
  int status = inChild(outFd_, errFd_, [] {
    cmd::turnOnDebugLogging("start");
    Error("an error");
    Warn("a warning");
    Info("an info");
    Debug("a debug");
    Trace("a trace");
  });
  EXPECT_EQ(status, 0);
  std::string out = readAll(outPath_), err = readAll(errPath_);
  EXPECT_NE(err.find("level=error msg=an error\n"), std::string::npos) << err;
  EXPECT_NE(err.find("level=warning msg=a warning\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("info"), std::string::npos) << err;
  EXPECT_NE(out.find("level=info msg=an info\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  // The shipped level is info: debug and trace lines are not written.
  EXPECT_EQ((out + err).find("a debug"), std::string::npos);
  EXPECT_EQ((out + err).find("a trace"), std::string::npos);
  // Plain lines start with the time.
  EXPECT_EQ(out.rfind("time=", 0), 0u);
}

TEST_F(Streams, LogCommandShowsOnlyErrors) {
  inChild(outFd_, errFd_, [] {
    // The command name selects what is shown: the same info and warning calls are written under
    // "start".
    cmd::turnOnDebugLogging("log");
    Info("Using config file: x");
    Warn("a warning");
    Error("an error");
  });
  EXPECT_EQ(readAll(outPath_), "");
  std::string err = readAll(errPath_);
  EXPECT_EQ(err.find("a warning"), std::string::npos);
  EXPECT_NE(err.find("msg=an error"), std::string::npos);
}

TEST_F(Streams, FatalIsWrittenThenEndsWithStatusOne) {
  int status = inChild(outFd_, errFd_, [] {
    cmd::turnOnDebugLogging("data");
    // Must not return: if it did, the child would reach _exit(0) and the status would be 0, not 1.
    Fatal("cannot go on: {}", 42);
    Info("not reached");
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(readAll(errPath_).find("level=fatal msg=cannot go on: 42\n"), std::string::npos);
  EXPECT_EQ(readAll(outPath_), "");
}

TEST_F(Streams, ManyThreadsWriteWholeLines) {
  inChild(outFd_, errFd_, [] {
    cmd::turnOnDebugLogging("start");
    // Each jthread joins when the vector is destroyed at the end of this lambda, before inChild
    // calls _exit; without that, lines still to be written would be lost.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) Info("thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    }
  });
  auto out = readAll(outPath_);
  // Both kinds of damage show: a line mixed with another fails this match, and a lost one makes
  // the count fall short of 2400.
  std::regex line(R"(^time=\S+ level=info msg=thread \d line \d+ x{200}$)");
  std::istringstream in(out);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  EXPECT_EQ(count, 8 * 300);
}

TEST_F(Streams, DebugModeShowsCallersAndQuotesOnlyStandardOutput) {
  int status = inChild(outFd_, errFd_, [] {
    cmd::configureLogging("start", true);
    Debug("two words");
    Warn("two words");
  });
  EXPECT_EQ(status, 0);
  std::string out = readAll(outPath_), err = readAll(errPath_);
  // Standard output keeps the default quoting; standard error writes values as they are. The
  // caller is the function without its namespace prefix and the file without the working
  // directory.
  EXPECT_NE(out.find("level=debug msg=\"two words\" func=\""), std::string::npos) << out;
  EXPECT_NE(out.find("logger_test.cpp:"), std::string::npos) << out;
  EXPECT_EQ(out.find("func=\"vek::"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("time=\"", 0), 0u) << out;
  // Values are unquoted here, so the function text may contain blanks, hence the .* up to its
  // closing parentheses.
  std::regex errLine(
      R"(^time=\S+ level=warning msg=two words func=\S.*\(\) file=\S*logger_test\.cpp:\d+\n$)");
  EXPECT_TRUE(std::regex_search(err, errLine)) << err;
  EXPECT_EQ(err.find("func=vek::"), std::string::npos) << err;
}

TEST(Terminal, ColouredOnAPseudoTerminalPlainOnAFile) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(isTerminal(slave));
  EXPECT_TRUE(CheckIfTerminal(FdWriter(slave)));
  EXPECT_FALSE(CheckIfTerminal(DiscardWriter()));
  int devnull = open("/dev/null", O_WRONLY);
  // /dev/null is a character device too, but not a terminal.
  EXPECT_FALSE(CheckIfTerminal(FdWriter(devnull)));

  int status = inChild(devnull, slave, [] {
    cmd::turnOnDebugLogging("start");
    // Ten characters, so 34 blanks fill the message up to 44.
    Error("went wrong");
  });
  EXPECT_EQ(status, 0);
  // The parent's copy has to go before the reading starts. On Linux a read from the master fails
  // once no slave descriptor is left, which ends the loop below; with this one open it would wait
  // forever.
  close(slave);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(master);
  close(devnull);
  // The terminal turns the line feed into CR LF.
  EXPECT_EQ(got, "\x1b[31mERRO\x1b[0m[0000] went wrong" + std::string(34, ' ') + " \r\n");
}

}  // namespace
}  // namespace vek::log
