// `vek log --format tsdb --output DIR` as a user runs it: exit statuses, standard output and
// standard error apart, and promtool's dump of the blocks against the OpenMetrics export of the
// same store, on entries that test the labels (quotes, backslashes, line feeds, invalid UTF-8,
// a rename, a name query that failed), figures of -1 and a clock stepped back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "common/entry.h"
#include "integration/store_files.h"
#include "log/logger.h"
#include "support/process.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Entry;

// (labels as "name=value" texts sorted, milliseconds, value)
using Sample = std::tuple<std::vector<std::string>, std::int64_t, double>;

// Stores are made in this process through AppendToStore, while the export runs as a separate
// program through vek(), with its exit status and its two outputs kept apart.
class TsdbExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences the log of the test process, which runs the store handlers itself. The program
    // under test is a process of its own and logs as usual.
    log::Default().SetOutput(std::make_shared<log::DiscardWriter>());
    dir_ = fs::path(::testing::TempDir()) /
           ("vek-tsdb-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string store(const std::vector<Entry>& entries) {
    const std::string path = (dir_ / "vek.store").string();
    // A failure is recorded but the test goes on: the ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(AppendToStore(path, entries));
    return path;
  }
  RunResult vek(std::vector<std::string> args) {
    const std::string config = (dir_ / "vek.conf").string();
    // Opening the stream is enough to make an empty configuration file, so no settings from the
    // machine reach the run.
    std::ofstream(config).flush();
    // The option goes before the subcommand: {"log", "-f", x} becomes `--config-file vek.conf log
    // -f x`. `args` is a copy, so callers can go on using their own list.
    args.insert(args.begin(), {"--config-file", config});
    return RunProgram(VekBinary(), args, {.timeout = 120s});
  }

  fs::path dir_;
};

// Builds one info entry, `hour` hours after a fixed start, whose other figures follow from `bytes`
// and from whether the hour is even. Hour 2 with 1002 bytes gives 10 master objects and, for
// "users", 334 bytes.
Entry entry(std::int64_t hour, std::string cluster, std::int64_t bytes) {
  Entry e;
  e.Time.instant = std::chrono::sys_seconds{std::chrono::seconds{1704067200 + hour * 3600}};
  e.Time.nanos = hour % 3 == 0 ? 250'000'000 : 0;  // some times with milliseconds
  e.ClusterName = std::move(cluster);
  e.ClusterGeneration = 7;
  e.ClusterStable = hour % 2 == 0;
  e.NodeCount = 3;
  e.Level = "info";
  e.Errors = std::vector<std::string>{};
  e.MasterObjects = bytes / 100;
  e.UniqueDataBytes = bytes;
  // The first name holds a quote and a backslash to test the escaping. "users" has -1 for its
  // objects each time and -1 for its bytes at odd hours, so that missing figures come and go
  // within one series.
  e.Namespaces = std::map<std::string, common::NamespaceEntry>{
      {"ev\"ents\\", {bytes / 200, bytes / 2}}, {"users", {-1, hour % 2 ? -1 : bytes / 3}}};
  return e;
}

// Undoes the escapes \\, \" and \n of an exposition or of Go's quoting (the only ones the
// values here need).
std::string unescape(std::string_view text) {
  // One pass from left to right, so an escaped backslash followed by an n becomes a backslash and
  // an n, not a line feed.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Brings the labels of both outputs into one form. An exposition writes the metric name before the
// brace, and it is added here as __name__; the dump already has it among its labels, so
// dumpSamples passes an empty name.
std::vector<std::string> labelsOf(std::string_view body, std::string_view name) {
  std::vector<std::string> labels;
  if (!name.empty()) labels.push_back("__name__=" + std::string(name));
  // Inside the quotes a backslash takes the next character with it, so an escaped quote does not
  // end the value.
  static const std::regex kPair(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  const std::string text(body);
  for (std::sregex_iterator it(text.begin(), text.end(), kPair), end; it != end; ++it) {
    const std::string value = unescape((*it)[2].str());
    // To Prometheus an empty label is the same as none. The dump need not show the `empty=` given
    // by the test, so it is dropped on both sides.
    if (!value.empty()) labels.push_back((*it)[1].str() + "=" + value);
  }
  // Sorted because the two outputs may write the labels in different orders.
  std::sort(labels.begin(), labels.end());
  return labels;
}

double number(std::string_view text) {
  double v = 0;
  // Does not depend on the locale. A text that is no number leaves v at 0.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The non-empty lines of a text (label values hold line feeds only escaped).
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A multiset, so that a sample written twice does not equal one written once.
std::multiset<Sample> exportSamples(const std::string& text) {
  std::multiset<Sample> samples;
  for (const std::string& line : lines(text)) {
    if (line.starts_with('#')) continue;
    // The first '{' ends the name. The last '}' ends the labels, because a label value may hold
    // braces itself.
    const auto brace = line.find('{');
    const auto close = line.rfind('}');
    const auto blank = line.rfind(' ');
    // Skips the brace and the blank after it and stops before the timestamp: in `m{a="b"} 12 3.25`
    // close is 7 and blank is 11, which gives "12".
    const auto value = line.substr(close + 2, blank - close - 2);
    // OpenMetrics gives the time in seconds, the dump in milliseconds: 3.25 becomes 3250. Rounding
    // rather than cutting keeps a product just below the whole number from losing a millisecond.
    samples.emplace(
        labelsOf(std::string_view(line).substr(brace, close - brace), line.substr(0, brace)),
        std::llround(number(line.substr(blank + 1)) * 1000), number(value));
  }
  return samples;
}

std::multiset<Sample> dumpSamples(const std::string& text) {
  std::multiset<Sample> samples;
  for (const std::string& line : lines(text)) {
    const auto close = line.rfind('}');
    const auto blank = line.rfind(' ');
    std::int64_t millis = 0;
    // The time is read as an integer, since the dump already has it in milliseconds.
    std::from_chars(line.data() + blank + 1, line.data() + line.size(), millis);
    samples.emplace(labelsOf(std::string_view(line).substr(0, close), ""), millis,
                    number(line.substr(close + 2, blank - close - 2)));
  }
  return samples;
}

// Goes through wrong options, stores that cannot be read and output directories that cannot be
// used. Each has to end with status 1 and its own message, with nothing on standard output that
// could pass for a result.
TEST_F(TsdbExport, ErrorsEndWithStatusOneAndNothingOnStandardOutput) {
  const std::string good = store({entry(0, "a", 1000), entry(1, "a", 2000)});
  const std::string blocks = (dir_ / "blocks").string();
  // A file where the output directory should be.
  std::ofstream(dir_ / "plain-file").flush();
  // A directory named like a block but with nothing in it, so reading the existing blocks has to
  // fail.
  fs::create_directories(dir_ / "broken" / "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"log", "--format", "tsdb", "-f", good}, "msg=--format tsdb needs --output DIR"},
      {{"log", "--format", "csv", "-f", good, "--output", blocks},
       "msg=--output needs --format tsdb"},
      {{"log", "-f", good, "--output", blocks}, "msg=--output needs --format tsdb"},
      {{"log", "--format", "tsdb", "-f", "/nonexistent/vek.store", "--output", blocks},
       "msg=Failed to open handler: "},
      {{"log", "--format", "tsdb", "-f", dir_.string(), "--output", blocks},
       "msg=Failed to read entry"},
      {{"log", "--format", "tsdb", "-f", good, "--output", blocks, "--label", "namespace=x"},
       "msg=Invalid value for --label: the label namespace is set by vek"},
      {{"log", "--format", "tsdb", "-f", good, "--output", (dir_ / "no" / "such").string()},
       "msg=Failed to write blocks: cannot make "},
      {{"log", "--format", "tsdb", "-f", good, "--output", (dir_ / "plain-file").string()},
       "msg=Failed to write blocks: "},
      {{"log", "--format", "tsdb", "-f", good, "--output", (dir_ / "broken").string()},
       "msg=Failed to write blocks: cannot read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = vek(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Several cases name this directory as their output; none of them may have made it.
  EXPECT_FALSE(fs::exists(blocks));
}

// Writes one store as blocks and as OpenMetrics text, and compares promtool's dump of the blocks
// with that text sample by sample. A second export into the same directory then has to write
// nothing.
TEST_F(TsdbExport, PromtoolDumpsTheSamplesOfTheOpenMetricsExport) {
  if (std::string(VEK_PROMTOOL).empty()) GTEST_SKIP() << "promtool not installed";
  std::vector<Entry> entries;
  // Sixty hourly entries whose cluster name holds quotes, a backslash, a line feed and the byte
  // 0xff, which is not valid UTF-8, before a valid two-byte character.
  for (int h = 0; h < 60; ++h)
    entries.push_back(entry(h, "eu \"1\"\\\nsite\xff\xc3\xa9", 1000 + h));
  // Hour 29 after hour 59, so its time is older than the entry before it. This is the one entry
  // the message below counts as left out.
  entries.push_back(entry(59 - 30, "eu \"1\"\\\nsite\xff\xc3\xa9", 5));  // a clock stepped back
  // The cluster takes a new name from hour 60 on. Steps of seven hours up to 1194 make 163
  // entries, enough to spread the samples over several blocks.
  for (int h = 60; h < 1200; h += 7) entries.push_back(entry(h, "renamed", 70'000 + h * 13));
  entries.push_back(entry(1300, std::string(common::kUnknownClusterName), 9));
  // A failed measurement: figures of -1, one error and no namespaces at all.
  Entry failed = entry(1301, "renamed", 0);
  failed.Level = "error";
  failed.Errors = std::vector<std::string>{"no node"};
  failed.MasterObjects = failed.UniqueDataBytes = -1;
  failed.Namespaces.reset();
  entries.push_back(failed);
  const std::string path = store(entries);
  // Both exports get the same labels, otherwise no sample would match. The last label has an empty
  // value on purpose; labelsOf drops it.
  const std::vector<std::string> labels = {"--label",           "job=vek", "--label",
                                           "instance=db1:8080", "--label", "empty="};

  std::vector<std::string> args = {
      "log", "-f", path, "--format", "tsdb", "--output", (dir_ / "blocks").string()};
  args.insert(args.end(), labels.begin(), labels.end());
  auto written = vek(args);
  // Leaving an entry out is a message, not a failure, so the status stays 0.
  ASSERT_EQ(written.status, 0) << written.err;
  // One line per block; the entry whose time went back is said to be left out.
  EXPECT_NE(written.err.find("msg=Left out 1 entries whose time did not increase"),
            std::string::npos)
      << written.err;
  std::size_t blocks = 0;
  // Each line starts with a block's name, 26 characters of an alphabet without I, L, O and U, and
  // then gives two times and the counts of series and samples.
  for (const auto& line : lines(written.out)) {
    static const std::regex kLine(
        R"([0-9A-HJKMNP-TV-Z]{26} \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \d+ series \d+ samples)");
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    // The name on the line is also the name of the block's directory.
    EXPECT_TRUE(fs::is_directory(dir_ / "blocks" / line.substr(0, 26)));
    ++blocks;
  }
  EXPECT_GE(blocks, 3u);  // 1300 hours span three 486-hour windows

  args = {"log", "-f", path, "--format", "openmetrics"};
  args.insert(args.end(), labels.begin(), labels.end());
  auto exported = vek(args);
  ASSERT_EQ(exported.status, 0) << exported.err;

  fs::create_directories(dir_ / "blocks" / "wal");  // promtool tsdb dump opens a whole database
  auto dump =
      RunProgram(VEK_PROMTOOL, {"tsdb", "dump", (dir_ / "blocks").string()}, {.timeout = 120s});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const auto want = exportSamples(exported.out);
  const auto got = dumpSamples(dump.out);
  // Guards the comparison: two empty sets would be equal as well.
  EXPECT_GT(want.size(), 1000u);
  // EXPECT_TRUE instead of EXPECT_EQ, which would print both sets in full on a failure. The loop
  // below names the first exported sample that differs.
  EXPECT_TRUE(got == want) << got.size() << " samples dumped, " << want.size() << " exported";
  for (const auto& s : want) {
    if (got.count(s) != want.count(s)) {
      ADD_FAILURE() << "first sample not dumped: " << ::testing::PrintToString(std::get<0>(s))
                    << " " << std::get<1>(s) << " " << std::get<2>(s);
      break;
    }
  }

  // Again into the same directory: everything is covered, nothing is written.
  args = {"log", "-f", path, "--format", "tsdb", "--output", (dir_ / "blocks").string()};
  args.insert(args.end(), labels.begin(), labels.end());
  auto again = vek(args);
  EXPECT_EQ(again.status, 0);
  // Standard output has a line per block written, so an empty one means no new block.
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("samples whose time blocks in"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace vek::testing
