/*
 * Turns exposition text into block directories in two phases. Feed reassembles lines and line
 * finds the series of each; sample then drops the value or appends it to the single open chunk,
 * which closeChunk moves to the spool, leaving a record in blocks_. Finish closes the last chunk,
 * and writeBlock sorts one block's records, reads their bytes back and builds the directory.
 * Series are known by their position in series_, so entries there are never removed or reordered.
 * taken_ has to be complete before the first sample, because positions in it are part of the block
 * keys.
 */
#include "common/export/tsdb_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

namespace vek::common::exports {
namespace {

namespace fs = std::filesystem;

// Fixed text: the label name of metric names and the suffix of blocks being written, as
// Prometheus knows them
constexpr std::string_view kNameLabel = "__name__";
constexpr std::string_view kTmpSuffix = ".tmp-for-creation";

// Rounds down where C++ division rounds toward zero. With a span of 100, time -1 gives quotient 0
// and remainder -1, so the result is -1 and times before the epoch do not fall into window 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads errno, so it must run before any other call that may change it; callers build the text
// before they close the descriptor.
std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Writes `bytes` as a new file at `path` and syncs it.
std::expected<void, std::string> writeFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoText("cannot create", path));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = errnoText("cannot write", path);
      ::close(fd);
      return std::unexpected(error);
    }
    // write may take fewer bytes than offered; the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    auto error = errnoText("cannot sync", path);
    ::close(fd);
    return std::unexpected(error);
  }
  // close can still report a write error, so success is only returned after it.
  if (::close(fd) != 0) return std::unexpected(errnoText("cannot close", path));
  return {};
}

// Syncing a file does not by itself make its name durable; a directory whose entries were added or
// renamed needs its own sync.
std::expected<void, std::string> syncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoText("cannot open", path));
  const bool synced = ::fsync(fd) == 0;
  auto error = synced ? std::string() : errnoText("cannot sync", path);
  ::close(fd);
  if (!synced) return std::unexpected(error);
  return {};
}

// Tests length and character set only. A directory still carrying the temporary suffix is longer
// than 26 characters, so its ranges are not read.
bool isUlid(std::string_view name) {
  return name.size() == 26 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// The [minTime, maxTime) of every block in `dir`, merged where they touch or overlap.
std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, std::string> blockRanges(
    const std::string& dir) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::error_code ec;
  simdjson::ondemand::parser parser;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isUlid(it->path().filename().string())) continue;
    const std::string meta = (it->path() / "meta.json").string();
    simdjson::padded_string json;
    if (simdjson::padded_string::load(meta).get(json) != simdjson::SUCCESS) {
      return std::unexpected(fmt::format("cannot read {}", meta));
    }
    std::int64_t minTime = 0, maxTime = 0;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc) != simdjson::SUCCESS ||
        doc["minTime"].get_int64().get(minTime) != simdjson::SUCCESS ||
        doc["maxTime"].get_int64().get(maxTime) != simdjson::SUCCESS) {
      return std::unexpected(fmt::format("cannot read the time range in {}", meta));
    }
    ranges.emplace_back(minTime, maxTime);
  }
  // The loop also ends when listing fails, so the error is told apart from the normal end here.
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dir, ec.message()));
  // With ranges ordered by start, a new one can only touch the last merged one. [0,10), [10,20)
  // and [15,18) become [0,20): the max keeps 20 when the third ends earlier. The binary search in
  // sample relies on this order.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Joins the current milliseconds with 80 random bits, so blocks made within the same millisecond
// still get different names.
std::string newUlid() {
  std::random_device random;
  std::array<std::uint8_t, 10> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return tsdb::Ulid(static_cast<std::uint64_t>(now.count()), bytes);
}

// Reads a label value of the exposition from just after its opening quote up to its closing
// one, undoing the escapes \\, \" and \n. Returns the position after the closing quote, or npos.
std::size_t readQuoted(std::string_view text, std::size_t at, std::string& value) {
  value.clear();
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') return at + 1;
    if (c == '\\' && at + 1 < text.size()) {
      const char next = text[at + 1];
      // Only n has a special meaning after a backslash; another character stands for itself, which
      // covers both the backslash and the quote.
      value += next == 'n' ? '\n' : next;
      at += 2;
      continue;
    }
    value += c;
    ++at;
  }
  return std::string_view::npos;
}

// The series part of a sample line, `name{label="value",...}`: its labels sorted by name, those
// with an empty value left out. Returns the length of that part, or npos when it is malformed.
std::size_t parseSeries(std::string_view text, tsdb::Labels& labels) {
  labels.clear();
  std::size_t at = text.find_first_of("{ ");
  if (at == std::string_view::npos || at == 0) return std::string_view::npos;
  labels.emplace_back(kNameLabel, text.substr(0, at));
  // A name without labels ends at the blank: `up 1 0` returns 2, the position of that blank.
  if (text[at] == ' ') return at;
  ++at;  // past '{'
  std::string value;
  while (at < text.size() && text[at] != '}') {
    const std::size_t eq = text.find('=', at);
    if (eq == std::string_view::npos || eq + 1 >= text.size() || text[eq + 1] != '"') {
      return std::string_view::npos;
    }
    std::string_view name = text.substr(at, eq - at);
    // Starting at eq + 2 skips the equals sign and the opening quote. A '}' or ',' inside the
    // value is consumed by readQuoted and cannot end the label list.
    at = readQuoted(text, eq + 2, value);
    if (at == std::string_view::npos) return at;
    if (!value.empty()) labels.emplace_back(name, value);
    if (at < text.size() && text[at] == ',') ++at;
  }
  if (at >= text.size()) return std::string_view::npos;
  // Sorting makes the label order in the text irrelevant: a{x="1",y="2"} and a{y="2",x="1"} yield
  // the same list and so the same series.
  std::sort(labels.begin(), labels.end());
  return at + 1;
}

// A timestamp of the exposition (seconds, with at most three decimals) in milliseconds.
std::optional<std::int64_t> parseMillis(std::string_view text) {
  // The sign is set aside because whole seconds cannot carry it for "-0.5": seconds is 0, millis
  // 500, and the total is negated to -500.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Digits are needed on both sides of a dot, so "5." and ".5" are refused.
  if (whole.empty() || fraction.size() > 3 || (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  std::int64_t seconds = 0, millis = 0;
  if (std::from_chars(whole.data(), whole.data() + whole.size(), seconds).ptr !=
      whole.data() + whole.size()) {
    return std::nullopt;
  }
  // Missing decimals count as zeros: "1.25" gives 250 millis and a total of 1250.
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  const std::int64_t total = seconds * 1000 + millis;
  return negative ? -total : total;
}

// The byte 0xff does not occur in valid UTF-8, so it marks where names and values end: a="bc" and
// ab="c" get different keys.
std::string labelKey(const tsdb::Labels& labels) {
  std::string key;
  for (const auto& [n, v] : labels) {
    key += n;
    key += '\xff';
    key += v;
    key += '\xff';
  }
  return key;
}

}  // namespace

TsdbBlockWriter::TsdbBlockWriter(std::string dir, std::int64_t spanMillis)
    : dir_(std::move(dir)), spanMillis_(spanMillis), spool_(std::make_unique<Spool>()) {}

std::expected<TsdbBlockWriter, std::string> TsdbBlockWriter::Open(std::string dir,
                                                                  std::int64_t spanMillis) {
  // An existing path passes here even if it is no directory; listing it in blockRanges then fails.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(errnoText("cannot make", dir));
  }
  auto ranges = blockRanges(dir);
  if (!ranges) return std::unexpected(ranges.error());
  TsdbBlockWriter writer(std::move(dir), spanMillis);
  writer.taken_ = std::move(*ranges);
  return writer;
}

// Whole lines inside `bytes` are parsed in place; only a line split between calls is copied. After
// "a 1 1\nb", the "b" waits in partial_ for the next call or Finish.
std::expected<void, std::string> TsdbBlockWriter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return {};
    }
    std::expected<void, std::string> done;
    if (partial_.empty()) {
      done = line(bytes.substr(0, end));
    } else {
      partial_.append(bytes.substr(0, end));
      done = line(partial_);
      partial_.clear();
    }
    if (!done) return done;
    bytes.remove_prefix(end + 1);
  }
  return {};
}

// Fixed text: the message of a line the exposition should not have
std::expected<void, std::string> TsdbBlockWriter::line(std::string_view text) {
  if (text.empty() || text.front() == '#') return {};
  const auto malformed = [&] {
    return std::unexpected(fmt::format("not a sample line: {}", text.substr(0, 200)));
  };
  // The lines of one series follow each other: their series part is read once.
  std::size_t at;
  // The blank after the prefix is essential: without it, `up_total 1 0` following `up 1 0` would
  // be counted as a sample of `up`.
  if (!lastPrefix_.empty() && text.size() > lastPrefix_.size() && text.starts_with(lastPrefix_) &&
      text[lastPrefix_.size()] == ' ') {
    at = lastPrefix_.size();
  } else {
    tsdb::Labels labels;
    at = parseSeries(text, labels);
    if (at == std::string_view::npos) return malformed();
    std::string key = labelKey(labels);
    auto it = seriesIds_.find(key);
    if (it == seriesIds_.end()) {
      // The new id is the size of series_ before the push, so the map entry and the vector element
      // must be added together.
      it = seriesIds_.emplace(std::move(key), static_cast<std::uint32_t>(series_.size())).first;
      series_.push_back(SeriesState{std::move(labels)});
    }
    // Set together with lastPrefix_, and only after a successful parse, so both describe the same
    // series when the next line takes the short path.
    lastSeries_ = it->second;
    lastPrefix_.assign(text.substr(0, at));
  }
  std::string_view rest = text.substr(at);
  if (!rest.starts_with(' ')) return malformed();
  rest.remove_prefix(1);
  const std::size_t blank = rest.find(' ');
  // Both value and timestamp are required. In `up 3 1.5` the value text is "3" and the rest,
  // "1.5", becomes 1500 milliseconds.
  if (blank == std::string_view::npos) return malformed();
  const std::string_view valueText = rest.substr(0, blank);
  double value = 0;
  if (std::from_chars(valueText.data(), valueText.data() + valueText.size(), value).ptr !=
      valueText.data() + valueText.size()) {
    return malformed();
  }
  const auto millis = parseMillis(rest.substr(blank + 1));
  if (!millis) return malformed();
  sample(lastSeries_, *millis, value);
  return {};
}

void TsdbBlockWriter::sample(std::uint32_t series, std::int64_t millis, double value) {
  SeriesState& state = series_[series];
  // `any` marks that a sample was seen; without it, a first sample at or before time 0 would be
  // compared with the default and dropped.
  if (state.any && millis <= state.lastMillis) {
    ++late_;
    return;
  }
  // Recorded before the covered test, so samples left out as covered still set the order for later
  // ones.
  state.any = true;
  state.lastMillis = millis;
  // The block of this time: its window, cut after each older block that ends before it.
  const auto after = std::partition_point(taken_.begin(), taken_.end(),
                                          [&](const auto& r) { return r.second <= millis; });
  // Earlier ranges end at or before millis, so only this one can hold it. With a taken range
  // [100,200), time 199 is covered, while 99 and 200 are not.
  if (after != taken_.end() && after->first <= millis) {
    ++covered_;
    return;
  }
  // With a span of 1000 and that same range, 99 gets window 0, cut 0 and 200 gets window 0, cut 1.
  // They land in separate blocks, so neither block spans the old one.
  const BlockKey key{floorDiv(millis, spanMillis_),
                     static_cast<std::size_t>(after - taken_.begin())};
  // A chunk belongs to one series and one block, so a change of either closes it, as does a full
  // chunk.
  if (chunk_ && (chunkSeries_ != series || chunkKey_ != key || chunk_->Full())) closeChunk();
  if (!chunk_) {
    chunk_ = std::make_unique<tsdb::XorChunk>();
    chunkSeries_ = series;
    chunkKey_ = key;
  }
  chunk_->Append(millis, value);
}

void TsdbBlockWriter::closeChunk() {
  if (!chunk_) return;
  // The bytes are a view of the open chunk, which must therefore live until they are in the spool.
  const std::string_view bytes = chunk_->Bytes();
  blocks_[chunkKey_].push_back(StoredChunk{
      .series = chunkSeries_,
      .minTime = chunk_->FirstTime(),
      .maxTime = chunk_->LastTime(),
      .samples = static_cast<std::uint32_t>(chunk_->Samples()),
      .offset = spool_->Size(),
      .size = static_cast<std::uint32_t>(bytes.size()),
  });
  // The offset recorded above is the spool's size before this append, so the order matters. Finish
  // asks once whether the spool failed.
  spool_->Append(bytes);
  chunk_.reset();
}

std::expected<void, std::string> TsdbBlockWriter::Finish() {
  if (!partial_.empty()) {
    auto done = line(partial_);
    partial_.clear();
    if (!done) return done;
  }
  // This may append to the spool, so it comes before the failure check. The last line, if it had
  // no line feed, has already been added.
  closeChunk();
  if (spool_->Failed()) {
    return std::unexpected(std::string("the chunks' temporary file failed"));
  }
  // Keys compare by window and then by cut, so the map yields blocks in time order.
  for (auto& [key, chunks] : blocks_) {
    if (auto done = writeBlock(chunks); !done) return done;
    // Releases the records of a block once it is written.
    chunks = {};
  }
  blocks_.clear();
  return {};
}

// Fixed text: the files of a block and the fields of meta.json, as Prometheus reads them
std::expected<void, std::string> TsdbBlockWriter::writeBlock(std::vector<StoredChunk>& chunks) {
  // Orders by labels rather than id, as the index lists series. Chunks of one series become
  // neighbours in time order, which the loop below needs to open one index entry per series.
  std::stable_sort(chunks.begin(), chunks.end(), [&](const StoredChunk& a, const StoredChunk& b) {
    if (a.series != b.series) return series_[a.series].labels < series_[b.series].labels;
    return a.minTime < b.minTime;
  });
  TsdbBlockInfo info;
  info.ulid = newUlid();
  // The first chunk replaces both extremes. A key enters blocks_ only with a chunk, so the list is
  // not empty.
  info.minTime = std::numeric_limits<std::int64_t>::max();
  info.maxTime = std::numeric_limits<std::int64_t>::min();
  // Being inside dir_, the temporary directory can be renamed into place without crossing file
  // systems.
  const std::string tmp = dir_ + "/" + info.ulid + std::string(kTmpSuffix);
  const std::string chunksDir = tmp + "/chunks";

  // Gathers the steps that can fail, so that one place below cleans up after them.
  auto write = [&]() -> std::expected<void, std::string> {
    if (::mkdir(tmp.c_str(), 0755) != 0) return std::unexpected(errnoText("cannot make", tmp));
    if (::mkdir(chunksDir.c_str(), 0755) != 0) {
      return std::unexpected(errnoText("cannot make", chunksDir));
    }
    std::vector<tsdb::IndexSeries> index;
    std::string segment = tsdb::ChunkSegmentHeader();
    std::uint32_t segmentNumber = 0;
    const auto flushSegment = [&]() -> std::expected<void, std::string> {
      // File names count from 1 while chunk references count from 0: segment 0 is the file 000001.
      auto done = writeFile(fmt::format("{}/{:06}", chunksDir, segmentNumber + 1), segment);
      segment = tsdb::ChunkSegmentHeader();
      ++segmentNumber;
      return done;
    };
    std::string data;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const StoredChunk& c = chunks[i];
      if (i == 0 || chunks[i - 1].series != c.series) {
        index.push_back(tsdb::IndexSeries{series_[c.series].labels, {}});
        ++info.series;
      }
      data.resize(c.size);
      // A read may return only part of the chunk, so it repeats until c.size bytes are there.
      for (std::size_t done = 0; done < c.size;) {
        const long n = spool_->Read(c.offset + done, std::span(data).subspan(done));
        if (n <= 0) return std::unexpected(std::string("cannot read the chunks' temporary file"));
        done += static_cast<std::size_t>(n);
      }
      // A record is at most its data, a 5-byte length, the encoding byte and the checksum.
      if (segment.size() + data.size() + 10 > tsdb::kMaxSegmentBytes) {
        // Flushing before the reference is made lets it name the new segment, with an offset just
        // after the header.
        if (auto done = flushSegment(); !done) return done;
      }
      // The reference is taken before the record is appended, while the segment's size is still
      // the record's start.
      index.back().chunks.push_back(
          {c.minTime, c.maxTime,
           tsdb::ChunkRef(segmentNumber, static_cast<std::uint32_t>(segment.size()))});
      tsdb::AppendChunkRecord(segment, data);
      info.minTime = std::min(info.minTime, c.minTime);
      // The end is exclusive: a last sample at 1999 gives 2000, the form blockRanges reads back on
      // a later run.
      info.maxTime = std::max(info.maxTime, c.maxTime + 1);
      info.samples += c.samples;
      ++info.chunks;
    }
    // The last segment is still in memory here; it holds at least one chunk, as a flush in the
    // loop is followed by an append.
    if (auto done = flushSegment(); !done) return done;
    if (auto done = writeFile(tmp + "/index", tsdb::EncodeIndex(index)); !done) return done;
    // Doubled braces print as single ones. The ULID appears twice because a level 1 block is its
    // own source.
    const std::string meta = fmt::format(
        "{{\n\t\"ulid\": \"{}\",\n\t\"minTime\": {},\n\t\"maxTime\": {},\n\t\"stats\": {{\n"
        "\t\t\"numSamples\": {},\n\t\t\"numSeries\": {},\n\t\t\"numChunks\": {}\n\t}},\n"
        "\t\"compaction\": {{\n\t\t\"level\": 1,\n\t\t\"sources\": [\n\t\t\t\"{}\"\n\t\t]\n\t}},\n"
        "\t\"version\": 1\n}}\n",
        info.ulid, info.minTime, info.maxTime, info.samples, info.series, info.chunks, info.ulid);
    if (auto done = writeFile(tmp + "/meta.json", meta); !done) return done;
    if (auto done = writeFile(tmp + "/tombstones", tsdb::EmptyTombstones()); !done) return done;
    // The files are already synced by writeFile; their directory entries must be durable too
    // before the rename makes the block visible.
    if (auto done = syncDir(chunksDir); !done) return done;
    if (auto done = syncDir(tmp); !done) return done;
    const std::string final = dir_ + "/" + info.ulid;
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      return std::unexpected(errnoText("cannot rename", tmp));
    }
    // Makes the new name durable.
    return syncDir(dir_);
  };
  if (auto done = write(); !done) {
    std::error_code ignored;
    // A failed cleanup is ignored so that the caller gets the original reason.
    fs::remove_all(tmp, ignored);
    return done;
  }
  // Reached only after the rename and the last sync, so Written lists finished blocks.
  written_.push_back(std::move(info));
  return {};
}

}  // namespace vek::common::exports
