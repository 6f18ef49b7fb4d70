// The block encoders against a decoder written from the format's description, not from the
// encoders (testutil/tsdb_decoder.h): XOR chunks round-trip bit for bit over random samples, chunk
// records and every section of the index carry checksums that a bitwise CRC-32C confirms, the index
// gives back the series, chunks, postings and label values it was given, and the block writer cuts
// windows and keeps out of the time of blocks already in its directory.
#include "common/export/tsdb_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/export/tsdb_writer.h"
#include "testutil/tsdb_decoder.h"

namespace vek::common::exports::tsdb {
namespace {

using testutil::tsdb::BitwiseCrc32c;
using testutil::tsdb::ByteReader;
using testutil::tsdb::DecodedChunk;
using testutil::tsdb::DecodedIndex;
using testutil::tsdb::DecodeIndex;
using testutil::tsdb::DecodeXor;
using testutil::tsdb::Sample;

// Field by field, because the decoder has its own chunk type and shares none with the encoder.
bool same(const DecodedChunk& a, const ChunkMeta& b) {
  return a.minTime == b.minTime && a.maxTime == b.maxTime && a.ref == b.ref;
}

// ---- the encoders --------------------------------------------------------------------------

TEST(TsdbFormat, ChecksumsAndVarintsAreGos) {
  using namespace std::string_view_literals;
  // The well-known check value of CRC-32C. It ties the result to the standard, which comparing two
  // implementations with each other could not do.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  std::string random(1000, '\0');
  std::mt19937_64 rng(1);
  for (char& c : random) c = static_cast<char>(rng());
  // 0 is the empty input; 3, 4 and 5 lie around a four-byte boundary, and 17 and 1000 are longer
  // runs.
  for (std::size_t n : {0, 1, 3, 4, 5, 17, 1000}) {
    EXPECT_EQ(Crc32c(std::string_view(random).substr(0, n)),
              BitwiseCrc32c(std::string_view(random).substr(0, n)));
  }
  struct Case {
    std::int64_t value;
    std::string_view uvarint;  // of the value as unsigned
    std::string_view varint;
  };
  // The sv suffix keeps the length, so "\x00"sv is one zero byte and not an empty string. The
  // signed form is zigzag: -1 becomes 1, -64 becomes 127 and fits one byte (7f), while 127 becomes
  // 254 and needs two (fe 01). As unsigned, a negative value takes all ten bytes.
  const Case cases[] = {{0, "\x00"sv, "\x00"sv},
                        {1, "\x01"sv, "\x02"sv},
                        {-1, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv, "\x01"sv},
                        {127, "\x7f"sv, "\xfe\x01"sv},
                        {128, "\x80\x01"sv, "\x80\x02"sv},
                        {-64, "\xc0\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv, "\x7f"sv}};
  for (const Case& c : cases) {
    std::string u, s;
    PutUvarint(u, static_cast<std::uint64_t>(c.value));
    PutVarint(s, c.value);
    EXPECT_EQ(u, std::string(c.uvarint.data(), c.uvarint.size())) << c.value;
    EXPECT_EQ(s, std::string(c.varint.data(), c.varint.size())) << c.value;
  }
}

// Random chunks: times with every size of delta of delta, values repeated, integral, random
// bits, NaN and infinities; each decodes to the same times and value bits.
TEST(TsdbFormat, XorChunksRoundTripBitForBit) {
  // A fixed seed, so a failing round comes back on the next run with the same number.
  std::mt19937_64 rng(20240601);
  // Changes of the time step that sit on the edges of powers of two: 8192 is 2^13 and -8191 its
  // counterpart, likewise 65536 (2^16) and 524288 (2^19). 524289 is one past the last of these,
  // and 2^40 is far beyond them.
  const std::int64_t jumps[] = {0,        1,      -1,     8191,    8192,   -8191,
                                65536,    -65535, 524288, -524287, 524289, std::int64_t{1} << 40,
                                3'600'000};
  for (int round = 0; round < 3000; ++round) {
    XorChunk chunk;
    std::vector<Sample> expected;
    // The first time lies between -2^41 and 2^41 - 1, so times before the epoch are covered too.
    std::int64_t t =
        static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 42)) - (std::int64_t{1} << 41);
    std::int64_t delta = 1 + static_cast<std::int64_t>(rng() % 10'000'000);
    double value = static_cast<double>(rng() % 1'000'000);
    // Between 1 and kMaxSamples, never 0, so front() and back() below are valid.
    const std::size_t n = 1 + rng() % XorChunk::kMaxSamples;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        // A step of at least 1 keeps the times strictly rising: a step of 5 with a jump of -8191
        // gives 1, not -8186. After such a clamp the real change of step is smaller than the jump
        // drawn.
        delta = std::max<std::int64_t>(1, delta + jumps[rng() % std::size(jumps)]);
        t += delta;
      }
      switch (rng() % 6) {
        case 0:
          break;  // unchanged
        case 1:
          // The shift leaves 56 bits, so the cast to a signed integer cannot turn negative. The
          // result is a whole number, rounded when it needs more than the 53 bits a double holds.
          value = static_cast<double>(static_cast<std::int64_t>(rng() >> 8));
          break;
        case 2:
          // Any 64 bits at all, so odd NaN patterns and subnormal numbers turn up as well.
          value = std::bit_cast<double>(rng());
          break;
        case 3:
          value += 1;
          break;
        case 4:
          value = rng() % 2 ? std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::quiet_NaN();
          break;
        default:
          value = -value * 0.5;
      }
      chunk.Append(t, value);
      // Kept as bits because NaN does not compare equal to itself, and because 0.0 and -0.0 do
      // although their bits differ.
      expected.push_back({t, std::bit_cast<std::uint64_t>(value)});
    }
    ASSERT_EQ(chunk.Samples(), n);
    EXPECT_EQ(chunk.FirstTime(), expected.front().t);
    EXPECT_EQ(chunk.LastTime(), expected.back().t);
    EXPECT_EQ(chunk.Full(), n == XorChunk::kMaxSamples);
    ASSERT_EQ(DecodeXor(chunk.Bytes()), expected) << "round " << round;
  }
}

// Reads two records back by hand. Each is a uvarint length, one encoding byte, the chunk's bytes
// and a big-endian checksum.
TEST(TsdbFormat, ChunkRecordsAndSegmentHeader) {
  // The length is given because the literal holds zero bytes, at which the string would otherwise
  // end after five.
  EXPECT_EQ(ChunkSegmentHeader(), std::string("\x85\xbd\x40\xdd\x01\x00\x00\x00", 8));
  XorChunk chunk;
  for (int i = 0; i < 50; ++i) chunk.Append(1'700'000'000'000 + i * 3'600'000, i * 1.5);
  std::string segment = ChunkSegmentHeader();
  AppendChunkRecord(segment, chunk.Bytes());
  AppendChunkRecord(segment, chunk.Bytes());
  // Starts at 8, just past the segment header.
  ByteReader r{segment, 8};
  for (int k = 0; k < 2; ++k) {
    const auto len = r.Uvarint();
    // The length counts the chunk's bytes only, while the checksum also covers the encoding byte
    // before them. So the checked range starts after the length and is len + 1 bytes long.
    const std::size_t checked = r.at;
    EXPECT_EQ(r.Byte(), 1);  // XOR
    EXPECT_EQ(r.Take(len), chunk.Bytes());
    EXPECT_EQ(r.Be32(), BitwiseCrc32c(std::string_view(segment).substr(checked, len + 1)));
  }
  EXPECT_TRUE(r.Done());
  // The segment goes in the upper 32 bits and the offset in the lower: segment 2 at 0x1234 is
  // 0x200001234.
  EXPECT_EQ(ChunkRef(2, 0x1234), (std::uint64_t{2} << 32) | 0x1234);
  EXPECT_EQ(EmptyTombstones(), std::string("\x01\x30\xba\x30\x01\x00\x00\x00\x00", 9));
}

TEST(TsdbFormat, UlidsAreCrockfordBase32OfTimeAndRandomness) {
  const std::array<std::uint8_t, 10> zeros{},
      ones{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Ulid(0, zeros), "00000000000000000000000000");
  // 26 characters of 5 bits make 130 bits for a value of 128, so the first character holds only
  // three bits and cannot pass 7.
  EXPECT_EQ(Ulid((std::uint64_t{1} << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The time is the first ten characters: 48 bits after two zero bits, 5 bits a character.
  const std::string id = Ulid(1'700'000'000'123, zeros);
  // The digits in order of value, without I, L, O and U, so the position that find returns is the
  // digit's value.
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::uint64_t millis = 0;
  for (char c : id.substr(0, 10)) millis = millis * 32 + kAlphabet.find(c);
  EXPECT_EQ(millis, 1'700'000'000'123u);
  EXPECT_EQ(id.substr(10), std::string(16, '0'));
}

// Random label sets: the index gives back every series with its chunks, the postings of each
// label pair (all series first, under the empty pair), and the values of each label name.
TEST(TsdbFormat, IndexRoundTripsThroughItsSections) {
  std::mt19937_64 rng(7);
  // Not in sorted order: "Zone" sorts before "__name__", since 'Z' is a smaller byte than '_'.
  // That is why each label set is sorted below.
  const std::vector<std::string> names = {"__name__", "Zone", "cluster",
                                          "instance", "job",  "namespace"};
  // Besides short values there are non-ASCII text, a space and a value of 300 bytes, whose length
  // no longer fits a one-byte uvarint.
  const std::vector<std::string> values = {
      "a", "b", "db1:8080", "vek", "\xc3\xa9t\xc3\xa9", "x y", std::string(300, 'v')};
  for (int round = 0; round < 200; ++round) {
    // The set drops label sets drawn twice and hands them out in sorted order, which is the order
    // the series are passed to EncodeIndex.
    std::set<Labels> sets;
    const std::size_t count = 1 + rng() % 40;
    while (sets.size() < count) {
      Labels labels;
      for (const auto& name : names) {
        if (name == "__name__" || rng() % 2)
          labels.emplace_back(name, values[rng() % values.size()]);
      }
      std::sort(labels.begin(), labels.end());
      sets.insert(labels);
    }
    std::vector<IndexSeries> series;
    // The first record of a segment file lies at offset 8, after its header.
    std::uint64_t ref = 8;
    for (const Labels& labels : sets) {
      IndexSeries s{labels, {}};
      std::int64_t t = static_cast<std::int64_t>(rng() % 1'000'000) - 500'000;
      for (std::size_t c = rng() % 5 + 1; c > 0; --c) {
        // The end may equal the start, as in a chunk with a single sample.
        const std::int64_t end = t + static_cast<std::int64_t>(rng() % 100'000);
        s.chunks.push_back({t, end, ref});
        ref += 1 + rng() % 5000;
        // Now and then moves on to the next segment, again at offset 8, so references with a
        // non-zero upper half are tested too. The reference keeps growing either way.
        if (rng() % 7 == 0) ref = ChunkRef(static_cast<std::uint32_t>(ref >> 32) + 1, 8);
        // The next chunk starts after the end of this one, so the chunks of a series never
        // overlap.
        t = end + 1 + static_cast<std::int64_t>(rng() % 10'000);
      }
      series.push_back(std::move(s));
    }
    const std::string file = EncodeIndex(series);
    const DecodedIndex got = DecodeIndex(file);

    ASSERT_EQ(got.series.size(), series.size());
    std::size_t i = 0;
    // Built from the decoded series, since the encoder picks the ids. This is sound only because
    // the same loop compares those series with the input.
    std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> postings;
    std::map<std::string, std::set<std::string>> labelValues;
    for (const auto& [id, s] : got.series) {
      EXPECT_EQ(s.labels, series[i].labels);
      EXPECT_EQ(s.chunks.size(), series[i].chunks.size());
      // Bounded by both sizes, because the size check above does not stop the test when it fails.
      for (std::size_t c = 0; c < s.chunks.size() && c < series[i].chunks.size(); ++c) {
        EXPECT_TRUE(same(s.chunks[c], series[i].chunks[c])) << "series " << i << " chunk " << c;
      }
      for (const auto& [n, v] : s.labels) {
        postings[{n, v}].push_back(id);
        labelValues[n].insert(v);
      }
      ++i;
    }
    postings[{"", ""}];
    for (const auto& [id, s] : got.series) postings[{"", ""}].push_back(id);
    EXPECT_EQ(got.postings, postings);
    EXPECT_TRUE(std::is_sorted(got.postingsOrder.begin(), got.postingsOrder.end()));
    ASSERT_FALSE(got.postingsOrder.empty());
    EXPECT_EQ(got.postingsOrder.front(), std::make_pair(std::string(), std::string()));
    // An equal count, with each expected name looked up below, leaves no room for an extra name in
    // the index.
    ASSERT_EQ(got.labelValues.size(), labelValues.size());
    for (const auto& [n, set] : labelValues) {
      EXPECT_EQ(got.labelValues.at(n), std::vector<std::string>(set.begin(), set.end())) << n;
    }
  }
}

// ---- the block writer ----------------------------------------------------------------------

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened; the caller's checks then fail on the
// content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Block {
  std::string ulid;
  std::int64_t minTime = 0, maxTime = 0;
  // Every sample by series, read back through the index and the chunk files.
  std::map<Labels, std::vector<Sample>> samples;
};

// Decodes each block in `dir` from its files alone, independently of the writer, and returns them
// by start time.
std::vector<Block> readBlocks(const fs::path& dir) {
  std::vector<Block> blocks;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A block's directory is named by its ULID, which has 26 characters; anything else is passed
    // over.
    if (name.size() != 26) continue;
    Block block;
    block.ulid = name;
    const std::string meta = readFile(entry.path() / "meta.json");
    // The key comes with its opening quote but not the closing one. The 3 skips the closing quote,
    // the colon and the space: in "minTime": 0 the number starts there, and stoll stops at the
    // first character after it.
    const auto number = [&](std::string_view key) {
      const auto at = meta.find(key);
      return std::stoll(meta.substr(at + key.size() + 3));
    };
    block.minTime = number("\"minTime");
    block.maxTime = number("\"maxTime");
    EXPECT_NE(meta.find("\"ulid\": \"" + name + "\""), std::string::npos);
    const DecodedIndex index = DecodeIndex(readFile(entry.path() / "index"));
    for (const auto& [id, series] : index.series) {
      for (const DecodedChunk& c : series.chunks) {
        // The upper half of the reference counts segments from 0 but the files are named from 1,
        // so 0 is read from chunks/000001.
        const std::string segment =
            readFile(entry.path() / "chunks" / fmt::format("{:06}", (c.ref >> 32) + 1));
        const auto samples = DecodeXor(testutil::tsdb::ChunkRecord(segment, c.ref & 0xFFFFFFFF));
        EXPECT_EQ(samples.front().t, c.minTime);
        EXPECT_EQ(samples.back().t, c.maxTime);
        // Chunks are joined in index order, so the list is in time order only if the index is.
        // Tests that compare times by position rely on this.
        auto& all = block.samples[series.labels];
        all.insert(all.end(), samples.begin(), samples.end());
      }
    }
    blocks.push_back(std::move(block));
  }
  // A directory is walked in no particular order, so blocks are sorted for the tests that address
  // them by position.
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.minTime < b.minTime; });
  return blocks;
}

// Gives each test its own directory, named after process and test so that parallel runs do not
// meet. SetUp only removes leftovers and does not create it, so the writer also has to manage with
// a directory that is not there yet.
class TsdbWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vek-tsdb-test-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` in pieces of `piece` bytes; returns what Finish returned.
  std::expected<void, std::string> write(std::string_view text, std::size_t piece,
                                         std::int64_t span) {
    // A new writer for each call, so a second call in one test meets the first one's blocks as
    // files on disk.
    auto writer = TsdbBlockWriter::Open(dir_.string(), span);
    if (!writer) return std::unexpected(writer.error());
    for (std::size_t at = 0; at < text.size(); at += piece) {
      // A refused piece ends the call here and leaves the counters below as they were.
      if (auto fed = writer->Feed(text.substr(at, piece)); !fed) return fed;
    }
    auto done = writer->Finish();
    covered_ = writer->CoveredSamples();
    late_ = writer->LateSamples();
    written_ = writer->Written().size();
    return done;
  }

  fs::path dir_;
  std::int64_t covered_ = 0, late_ = 0;
  std::size_t written_ = 0;
};

// The labels as the index should hold them: sorted, unescaped and without the empty one that
// exposition() writes for series a.
const Labels kA{{"__name__", "a"}, {"cluster", "c\"1\\"}, {"job", "vek"}};
const Labels kB{{"__name__", "b"}, {"cluster", "c\"1\\"}};

// Sample i of series a has value i at i * 10 + 0.5 seconds, and of series b value -i at i * 10
// seconds. For i = 3 that is 3 at 30.5 s and -3 at 30 s, so a test can work out the value from the
// time.
std::string exposition(int from, int to) {
  std::string text = "# TYPE a gauge\n# HELP a A.\n";
  for (int i = from; i < to; ++i)
    text += fmt::format("a{{cluster=\"c\\\"1\\\\\",job=\"vek\",empty=\"\"}} {} {}.5\n", i, i * 10);
  text += "# TYPE b gauge\n";
  for (int i = from; i < to; ++i)
    text += fmt::format("b{{cluster=\"c\\\"1\\\\\"}} -{} {}\n", i, i * 10);
  return text + "# EOF\n";
}

TEST_F(TsdbWriterTest, CutsWindowsAndNeverOverlapsEarlierBlocks) {
  // Windows of 100 s: samples every 10 s from 0 to 249 s make three blocks.
  ASSERT_TRUE(write(exposition(0, 25), 7, 100'000));
  // The text was fed seven bytes at a time, so lines, escapes and numbers were split between
  // pieces.
  auto blocks = readBlocks(dir_);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].minTime, 0);
  // The end is exclusive: the last sample of the window is a's at 90.5 s, or 90,500 ms, plus one.
  EXPECT_EQ(blocks[0].maxTime, 90'501);
  EXPECT_EQ(blocks[2].maxTime, 240'501);
  std::size_t total = 0;
  for (const Block& b : blocks) {
    ASSERT_EQ(b.samples.size(), 2u);
    for (const auto& [labels, samples] : b.samples) {
      EXPECT_TRUE(labels == kA || labels == kB);
      for (const Sample& s : samples) {
        // Turns the time back into i: 30,500 ms of series a gives (30,500 - 500) / 10,000 = 3.
        const std::int64_t i = labels == kA ? (s.t - 500) / 10'000 : s.t / 10'000;
        EXPECT_EQ(std::bit_cast<double>(s.bits), labels == kA ? i : -i);
        EXPECT_EQ(s.t / 100'000, b.minTime / 100'000);  // inside the block's window
        ++total;
      }
    }
  }
  // 25 samples of each of the two series, none lost or written twice.
  EXPECT_EQ(total, 50u);
}

TEST_F(TsdbWriterTest, WritesAroundBlocksAlreadyThere) {
  // A block in the middle of the second window, then the whole history: the window is cut
  // around it, and its samples are left out.
  ASSERT_TRUE(write(exposition(12, 15), 7, 100'000));
  ASSERT_EQ(readBlocks(dir_).size(), 1u);
  ASSERT_TRUE(write(exposition(0, 25), 1, 100'000));
  // Steps 12, 13 and 14 of both series lie inside the earlier block.
  EXPECT_EQ(covered_, 6);
  // The second window gives two blocks, one on each side of the earlier one; the first and third
  // windows give one each.
  EXPECT_EQ(written_, 4u);
  const auto blocks = readBlocks(dir_);
  ASSERT_EQ(blocks.size(), 5u);
  // In the second window, steps 10 and 11 come before the earlier block, which covers 120,000 to
  // 140,501, and steps 15 to 19 after it.
  const std::pair<std::int64_t, std::int64_t> expected[] = {
      {0, 90'501}, {100'000, 110'501}, {120'000, 140'501}, {150'000, 190'501}, {200'000, 240'501}};
  std::size_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(std::make_pair(blocks[i].minTime, blocks[i].maxTime), expected[i]) << i;
    for (const auto& [labels, samples] : blocks[i].samples) total += samples.size();
  }
  // 44 samples from the second run and the 6 already there.
  EXPECT_EQ(total, 50u);
}

// Eight full chunks hold 960 samples and the ninth the other 40. Comparing each time by position
// would show a sample lost or doubled where two chunks meet.
TEST_F(TsdbWriterTest, FullChunksAndLongSeries) {
  // 1000 samples of one series in one window: nine chunks of at most 120 samples.
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += fmt::format("a{{job=\"vek\"}} {} {}\n", i, 1'600'000'000 + i);
  ASSERT_TRUE(write(text, 4096, TsdbBlockWriter::kSpanMillis));
  const auto blocks = readBlocks(dir_);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& samples = blocks[0].samples.at(Labels{{"__name__", "a"}, {"job", "vek"}});
  ASSERT_EQ(samples.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(samples[i].t, (1'600'000'000LL + i) * 1000);
}

TEST_F(TsdbWriterTest, RefusesWhatIsNotAnExposition) {
  // In turn: no timestamp, a label value without its closing quote, a value that is no number, a
  // timestamp finer than a millisecond, and no metric name.
  for (std::string_view text : {"a{job=\"x\"} 1\n", "a{job=\"x} 1 2\n", "a{job=\"x\"} one 2\n",
                                "a{job=\"x\"} 1 2.1234\n", "{job=\"x\"} 1 2\n"}) {
    // Starts from nothing each time, so a refusal comes from the text and not from what an earlier
    // case left.
    fs::remove_all(dir_);
    EXPECT_FALSE(write(text, 3, TsdbBlockWriter::kSpanMillis)) << text;
  }
  // A block whose meta.json cannot be read: the writer cannot know what it covers.
  fs::remove_all(dir_);
  // The name has the form of a ULID, so the empty directory counts as a block and its missing
  // meta.json is an error.
  fs::create_directories(dir_ / "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_FALSE(TsdbBlockWriter::Open(dir_.string()));
}

TEST_F(TsdbWriterTest, SamplesGoingBackWithinOneLabelSetAreLeftOut) {
  // Two series of the exposition that are one label set once the empty label is dropped.
  ASSERT_TRUE(
      write("a{x=\"\"} 1 20\na{x=\"\"} 2 30\na 3 10\na 4 40\n", 5, TsdbBlockWriter::kSpanMillis));
  // Without the empty label the times of the one series are 20, 30, 10 and 40. The sample at 10
  // goes back behind 30 and is dropped; the other three stay.
  EXPECT_EQ(late_, 1);
  const auto blocks = readBlocks(dir_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples.at(Labels{{"__name__", "a"}}).size(), 3u);
}

}  // namespace
}  // namespace vek::common::exports::tsdb
