// A reader of Prometheus TSDB block files written from the format's description, independent
// of the encoders it checks (src/common/export/tsdb_format.*): XOR chunks, chunk records and
// the index of format version 2, every checksum with a bitwise CRC-32C. The unit tests and the
// tsdb_chunk fuzz target decode what the encoders wrote with it. Header-only; every function
// throws DecodeError on bytes the format forbids (test code only).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::testutil::tsdb {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void Require(bool ok, const char* what) {
  if (!ok) throw DecodeError(what);
}

inline std::uint32_t BitwiseCrc32c(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Big-endian integers and Go's varints from a byte string.
struct ByteReader {
  std::string_view bytes;
  std::size_t at = 0;

  bool Done() const { return at >= bytes.size(); }
  std::uint8_t Byte() {
    Require(at < bytes.size(), "read past the end");
    return static_cast<std::uint8_t>(bytes[at++]);
  }
  std::uint32_t Be32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::uint64_t Be64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  std::uint64_t Uvarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      const std::uint8_t b = Byte();
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
    throw DecodeError("varint too long");
  }
  std::int64_t Varint() {
    const std::uint64_t u = Uvarint();
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
  }
  std::string_view Take(std::uint64_t n) {
    Require(n <= bytes.size() - std::min(at, bytes.size()), "read past the end");
    auto s = bytes.substr(at, n);
    at += n;
    return s;
  }
};

// Bits, the most significant of each byte first.
struct BitReader {
  std::string_view bytes;
  std::size_t bit = 0;

  std::uint64_t Read(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      Require(bit / 8 < bytes.size(), "read past the end of the chunk");
      v = v << 1 | ((static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1);
    }
    return v;
  }
  std::uint64_t UvarintBytes() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      const auto b = Read(8);
      v |= (b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
    throw DecodeError("varint too long");
  }
};

struct Sample {
  std::int64_t t = 0;
  std::uint64_t bits = 0;  // the value's bits: NaNs compare too
  bool operator==(const Sample&) const = default;
};

// The samples of an XOR chunk's data: a 16-bit count, the first sample whole, the second as a
// delta and an XOR, the later ones as deltas of deltas (buckets of 0, 14, 17, 20 or 64 bits, a
// bucket of n bits holding -(2^(n-1) - 1) .. 2^(n-1)) and XORs with a window of meaningful bits.
// Only zero bits may follow the last sample, and no whole byte.
inline std::vector<Sample> DecodeXor(std::string_view data) {
  BitReader r{data};
  const auto count = r.Read(16);
  std::vector<Sample> out;
  std::int64_t t = 0, delta = 0;
  std::uint64_t value = 0;
  int leading = 0, trailing = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == 0) {
      const std::uint64_t u = r.UvarintBytes();
      t = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
      value = r.Read(64);
      out.push_back({t, value});
      continue;
    }
    if (i == 1) {
      delta = static_cast<std::int64_t>(r.UvarintBytes());
    } else {
      int prefix = 0;
      while (prefix < 4 && r.Read(1) == 1) ++prefix;
      static constexpr int kWidths[] = {0, 14, 17, 20, 64};
      const int width = kWidths[prefix];
      std::int64_t dod = 0;
      if (width == 64) {
        dod = static_cast<std::int64_t>(r.Read(64));
      } else if (width > 0) {
        const std::uint64_t raw = r.Read(width);
        dod = raw > (std::uint64_t{1} << (width - 1))
                  ? static_cast<std::int64_t>(raw) - (std::int64_t{1} << width)
                  : static_cast<std::int64_t>(raw);
      }
      delta += dod;
    }
    t += delta;
    if (r.Read(1) == 1) {
      if (r.Read(1) == 1) {
        leading = static_cast<int>(r.Read(5));
        int meaningful = static_cast<int>(r.Read(6));
        if (meaningful == 0) meaningful = 64;
        trailing = 64 - leading - meaningful;
        Require(trailing >= 0, "window of meaningful bits too wide");
      }
      value ^= r.Read(64 - leading - trailing) << trailing;
    }
    out.push_back({t, value});
  }
  Require((r.bit + 7) / 8 == data.size(), "bytes after the last sample");
  while (r.bit % 8 != 0) Require(r.Read(1) == 0, "padding bits not zero");
  return out;
}

// One chunk record of a segment file at `offset`: its length, encoding 1 (XOR), data and
// checksum; returns the data.
inline std::string_view ChunkRecord(std::string_view segment, std::uint64_t offset) {
  ByteReader r{segment, static_cast<std::size_t>(offset)};
  const auto len = r.Uvarint();
  const std::size_t checked = r.at;
  Require(r.Byte() == 1, "chunk encoding is not XOR");
  const std::string_view data = r.Take(len);
  Require(r.Be32() == BitwiseCrc32c(segment.substr(checked, len + 1)), "chunk checksum");
  return data;
}

// A section at `at`: its 4-byte length, body and checksum; returns the body.
inline std::string_view Section(std::string_view file, std::uint64_t at) {
  ByteReader r{file, static_cast<std::size_t>(at)};
  const std::uint32_t len = r.Be32();
  const std::string_view body = r.Take(len);
  Require(r.Be32() == BitwiseCrc32c(body), "section checksum");
  return body;
}

struct DecodedChunk {
  std::int64_t minTime = 0;
  std::int64_t maxTime = 0;
  std::uint64_t ref = 0;
};

struct DecodedSeries {
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<DecodedChunk> chunks;
};

struct DecodedIndex {
  std::vector<std::string> symbols;
  std::map<std::uint32_t, DecodedSeries> series;  // by id: offset / 16
  std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> postings;
  std::vector<std::pair<std::string, std::string>> postingsOrder;
  std::map<std::string, std::vector<std::string>> labelValues;  // from the label indices
};

// The index file: magic, version 2, the table of contents and every section it names, each
// section's checksum checked; the series are those the postings of all series (the empty
// label pair) name.
inline DecodedIndex DecodeIndex(std::string_view file) {
  DecodedIndex out;
  ByteReader head{file};
  Require(head.Be32() == 0xBAAAD700u, "index magic");
  Require(head.Byte() == 2, "index version");
  Require(file.size() >= 5 + 52, "index too short");
  ByteReader toc{file, file.size() - 52};
  std::uint64_t refs[6];
  for (auto& ref : refs) ref = toc.Be64();
  Require(toc.Be32() == BitwiseCrc32c(file.substr(file.size() - 52, 48)), "TOC checksum");
  const auto [symbolsAt, seriesAt, labelIndicesAt, labelTableAt, postingsAt, postingsTableAt] =
      refs;
  Require(seriesAt % 16 == 0, "series not 16-byte aligned");
  Require(symbolsAt < seriesAt && seriesAt <= labelIndicesAt && labelIndicesAt <= postingsAt &&
              postingsAt <= labelTableAt && labelTableAt <= postingsTableAt,
          "sections out of order");

  ByteReader sym{Section(file, symbolsAt)};
  for (std::uint32_t n = sym.Be32(); n > 0; --n) {
    out.symbols.emplace_back(sym.Take(sym.Uvarint()));
    Require(out.symbols.size() < 2 || out.symbols[out.symbols.size() - 2] < out.symbols.back(),
            "symbols not sorted or repeated");
  }
  Require(sym.Done(), "bytes after the symbols");
  const auto symbol = [&](std::uint64_t ref) -> const std::string& {
    Require(ref < out.symbols.size(), "symbol reference past the table");
    return out.symbols[ref];
  };

  ByteReader table{Section(file, postingsTableAt)};
  for (std::uint32_t n = table.Be32(); n > 0; --n) {
    Require(table.Uvarint() == 2, "postings offset entry without two strings");
    std::string name(table.Take(table.Uvarint()));
    std::string value(table.Take(table.Uvarint()));
    const auto offset = table.Uvarint();
    Require(offset >= postingsAt && offset < labelTableAt, "postings outside their section");
    ByteReader list{Section(file, offset)};
    std::vector<std::uint32_t> ids(list.Be32());
    for (auto& id : ids) id = list.Be32();
    Require(list.Done(), "bytes after a postings list");
    out.postingsOrder.emplace_back(name, value);
    out.postings[{name, value}] = ids;
  }
  Require(table.Done(), "bytes after the postings offset table");

  for (std::uint32_t id : out.postings[{"", ""}]) {
    Require(std::uint64_t{id} * 16 >= seriesAt && std::uint64_t{id} * 16 < labelIndicesAt,
            "series outside its section");
    ByteReader r{file, std::size_t{id} * 16};
    const auto len = r.Uvarint();
    const std::string_view body = r.Take(len);
    Require(r.Be32() == BitwiseCrc32c(body), "series checksum");
    ByteReader s{body};
    DecodedSeries series;
    for (auto n = s.Uvarint(); n > 0; --n) {
      const auto name = s.Uvarint();
      const auto value = s.Uvarint();
      series.labels.emplace_back(symbol(name), symbol(value));
    }
    const auto chunks = s.Uvarint();
    for (std::uint64_t i = 0; i < chunks; ++i) {
      DecodedChunk c;
      if (i == 0) {
        c.minTime = s.Varint();
        c.maxTime = c.minTime + static_cast<std::int64_t>(s.Uvarint());
        c.ref = s.Uvarint();
      } else {
        const DecodedChunk& p = series.chunks.back();
        c.minTime = p.maxTime + static_cast<std::int64_t>(s.Uvarint());
        c.maxTime = c.minTime + static_cast<std::int64_t>(s.Uvarint());
        c.ref = p.ref + static_cast<std::uint64_t>(s.Varint());
      }
      series.chunks.push_back(c);
    }
    Require(s.Done(), "bytes after a series' chunks");
    out.series[id] = std::move(series);
  }

  ByteReader labels{Section(file, labelTableAt)};
  for (std::uint32_t n = labels.Be32(); n > 0; --n) {
    Require(labels.Uvarint() == 1, "label offset entry without one name");
    std::string name(labels.Take(labels.Uvarint()));
    ByteReader index{Section(file, labels.Uvarint())};
    Require(index.Be32() == 1, "label index of more than one name");
    for (std::uint32_t k = index.Be32(); k > 0; --k) {
      out.labelValues[name].push_back(symbol(index.Be32()));
    }
  }
  return out;
}

}  // namespace vek::testutil::tsdb
