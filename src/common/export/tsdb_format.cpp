/*
 * Builds the bytes of a Prometheus TSDB block in memory from a few primitives: varints, big-endian
 * integers and CRC-32C. XorChunk packs samples into a bit stream in which each sample is coded
 * against the ones before it, so the order of Append calls is part of the data. AppendChunkRecord
 * frames such a stream for a segment file, and the index points to it by reference. EncodeIndex
 * takes all series at once and writes front to back, noting where each part starts, because the
 * offset tables and the closing table of contents need those positions.
 */
#include "common/export/tsdb_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <string_view>

namespace vek::common::exports::tsdb {
namespace {

// Fixed text: the magic numbers and versions of the block files Prometheus reads
constexpr std::uint32_t kIndexMagic = 0xBAAAD700;
constexpr std::uint8_t kIndexVersion = 2;
constexpr std::uint32_t kChunksMagic = 0x85BD40DD;
constexpr std::uint8_t kChunksVersion = 1;
constexpr std::uint8_t kXorEncoding = 1;
constexpr std::uint32_t kTombstonesMagic = 0x0130BA30;
constexpr std::uint8_t kTombstonesVersion = 1;

// table[0] is the bytewise table of the reflected Castagnoli polynomial. table[t] holds the same
// sums carried on over t further zero bytes, which lets Crc32c take four bytes in one step.
constexpr auto kCrcTable = [] {
  std::array<std::array<std::uint32_t, 256>, 4> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t t = 1; t < 4; ++t) {
      table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
    }
  }
  return table;
}();

// The outer modulo yields no padding for a length already aligned: with alignment 16, 18 bytes get
// 14 more and 32 get none.
void pad(std::string& out, std::size_t alignment) {
  out.append((alignment - out.size() % alignment) % alignment, '\0');
}

// A section of the index: its length, the body and the body's checksum.
void appendSection(std::string& out, std::string_view body) {
  PutBe32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  PutBe32(out, Crc32c(body));
}

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc) {
  // Undoes the inversion at the return of an earlier call, so Crc32c(b, Crc32c(a)) equals the sum
  // of a followed by b.
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Four bytes at a time (slicing by four), then the rest.
  for (; n >= 4; n -= 4, p += 4) {
    // Assembling the word from single bytes gives the same result on any byte order and needs no
    // alignment.
    crc ^= std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
    // The first byte still has three bytes after it and so uses table 3; the last has none and
    // uses table 0.
    crc = kCrcTable[3][crc & 0xFF] ^ kCrcTable[2][(crc >> 8) & 0xFF] ^
          kCrcTable[1][(crc >> 16) & 0xFF] ^ kCrcTable[0][crc >> 24];
  }
  for (; n > 0; --n, ++p) crc = kCrcTable[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 gives
// 0xAC 0x02.
void PutUvarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Zig-zag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay short. The shift is done
// unsigned, where it cannot overflow.
void PutVarint(std::string& out, std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  PutUvarint(out, value < 0 ? ~(u << 1) : u << 1);
}

void PutBe32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

void PutBe64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// Reserves the two bytes of the sample count. With no free bits yet, the first written bit opens a
// new byte after them.
XorChunk::XorChunk() { bytes_.assign(2, '\0'); }

void XorChunk::writeBit(bool bit) { writeBits(bit ? 1 : 0, 1); }

// Writes the low `count` bits of `value`, the most significant first.
void XorChunk::writeBits(std::uint64_t value, int count) {
  // Each turn fills the rest of the last byte or writes what is left, whichever is less. With 3
  // free bits, the five bits 10110 put 101 into the last byte and 10 at the top of a new one,
  // leaving 6 free.
  while (count > 0) {
    if (freeBits_ == 0) {
      bytes_ += '\0';
      freeBits_ = 8;
    }
    const int n = std::min(count, freeBits_);
    // The mask drops everything above the low `count` bits, so Append can pass negative numbers as
    // they are.
    const auto bits = static_cast<unsigned>((value >> (count - n)) & ((1u << n) - 1));
    bytes_.back() =
        static_cast<char>(static_cast<unsigned char>(bytes_.back()) | (bits << (freeBits_ - n)));
    freeBits_ -= n;
    count -= n;
  }
}

// Writes 0 for an unchanged value, 10 and the XOR bits when the previous window fits, or 11 with a
// new window. From 1.0 to 2.0 the XOR is 0x7FF0000000000000: 1 leading zero, 52 trailing, 11
// meaningful bits.
void XorChunk::writeValue(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t delta = bits ^ lastValue_;
  lastValue_ = bits;
  if (delta == 0) {
    writeBit(false);
    return;
  }
  writeBit(true);
  // Five bits hold the leading zeros, so at most 31 of them are counted.
  const auto leading = static_cast<std::uint8_t>(std::min(std::countl_zero(delta), 31));
  // delta is not 0 here, so this is at most 63 and the shifts below stay under 64.
  const auto trailing = static_cast<std::uint8_t>(std::countr_zero(delta));
  // The previous window serves when it covers every set bit of delta, even if a smaller one would
  // do. It must then stay unchanged, because a reader goes on using it too.
  if (leading_ != 0xff && leading >= leading_ && trailing >= trailing_) {
    writeBit(false);
    writeBits(delta >> trailing_, 64 - leading_ - trailing_);
    return;
  }
  leading_ = leading;
  trailing_ = trailing;
  writeBit(true);
  writeBits(leading, 5);
  const int meaningful = 64 - leading - trailing;
  writeBits(static_cast<std::uint64_t>(meaningful), 6);  // 64 is written as 0
  writeBits(delta >> trailing, meaningful);
}

void XorChunk::Append(std::int64_t millis, double value) {
  std::string varint;
  if (samples_ == 0) {
    minTime_ = millis;
    PutVarint(varint, millis);
    for (char c : varint) writeBits(static_cast<unsigned char>(c), 8);
    // The first value is stored whole and becomes the base of the next XOR.
    lastValue_ = std::bit_cast<std::uint64_t>(value);
    writeBits(lastValue_, 64);
  } else if (samples_ == 1) {
    // Strictly increasing times keep this delta positive, so it needs no zig-zag.
    lastDelta_ = static_cast<std::uint64_t>(millis - lastTime_);
    PutUvarint(varint, lastDelta_);
    for (char c : varint) writeBits(static_cast<unsigned char>(c), 8);
    writeValue(value);
  } else {
    const auto delta = static_cast<std::uint64_t>(millis - lastTime_);
    // Subtracted unsigned and read as signed, so a shortened interval gives a negative number. At
    // a steady 15000 ms it is 0 and takes one bit; a sample 5 ms late gives 5 and takes 2 + 14
    // bits.
    const auto dod = static_cast<std::int64_t>(delta - lastDelta_);
    lastDelta_ = delta;
    // A bucket of n bits holds -(2^(n-1) - 1) .. 2^(n-1).
    const auto fits = [dod](int n) {
      const std::int64_t half = std::int64_t{1} << (n - 1);
      // For 14 bits half is 8192, so -8191 to 8192 fit. The pattern that two's complement would
      // read as -8192 stands for 8192 here, which is why the lower end is one short.
      return dod >= -(half - 1) && dod <= half;
    };
    if (dod == 0) {
      writeBit(false);
    } else if (fits(14)) {
      writeBits(0b10, 2);
      writeBits(static_cast<std::uint64_t>(dod), 14);
    } else if (fits(17)) {
      writeBits(0b110, 3);
      writeBits(static_cast<std::uint64_t>(dod), 17);
    } else if (fits(20)) {
      writeBits(0b1110, 4);
      writeBits(static_cast<std::uint64_t>(dod), 20);
    } else {
      writeBits(0b1111, 4);
      writeBits(static_cast<std::uint64_t>(dod), 64);
    }
    writeValue(value);
  }
  lastTime_ = millis;
  ++samples_;
  // The count is rewritten after every sample, so Bytes is complete at any moment.
  bytes_[0] = static_cast<char>(samples_ >> 8);
  bytes_[1] = static_cast<char>(samples_ & 0xFF);
}

// Four bytes of magic, one of version and three of padding: the first record starts at offset 8.
std::string ChunkSegmentHeader() {
  std::string out;
  PutBe32(out, kChunksMagic);
  out += static_cast<char>(kChunksVersion);
  out.append(3, '\0');
  return out;
}

void AppendChunkRecord(std::string& segment, std::string_view chunkData) {
  PutUvarint(segment, chunkData.size());
  // Taken after the length, as the checksum covers the encoding byte and the data but not the
  // length. The length itself counts only the data.
  const std::size_t checked = segment.size();
  segment += static_cast<char>(kXorEncoding);
  segment += chunkData;
  PutBe32(segment, Crc32c(std::string_view(segment).substr(checked)));
}

std::string EncodeIndex(std::span<const IndexSeries> series) {
  std::string out;
  PutBe32(out, kIndexMagic);
  out += static_cast<char>(kIndexVersion);

  // Every name and value of a label, and the values of each name.
  std::vector<std::string_view> symbols;
  // These containers hold views into `series`, which must stay unchanged during the call. The map
  // also keeps the names sorted for the sections below.
  std::map<std::string_view, std::vector<std::string_view>> values;
  for (const IndexSeries& s : series) {
    for (const auto& [name, value] : s.labels) {
      symbols.push_back(name);
      symbols.push_back(value);
      values[name].push_back(value);
    }
  }
  std::sort(symbols.begin(), symbols.end());
  // Without duplicates, a string's position in this list is its reference, which symbolRef finds
  // by binary search.
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  for (auto& [name, list] : values) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  const auto symbolRef = [&](std::string_view s) {
    return static_cast<std::uint32_t>(std::lower_bound(symbols.begin(), symbols.end(), s) -
                                      symbols.begin());
  };

  const std::uint64_t symbolsAt = out.size();
  std::string body;
  PutBe32(body, static_cast<std::uint32_t>(symbols.size()));
  for (std::string_view s : symbols) {
    PutUvarint(body, s.size());
    body += s;
  }
  appendSection(out, body);

  // Series, each at a multiple of 16 bytes; the postings of each label pair on the way.
  pad(out, 16);
  const std::uint64_t seriesAt = out.size();
  std::vector<std::uint32_t> all;
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::uint32_t>> postings;
  for (const IndexSeries& s : series) {
    pad(out, 16);
    // The padding makes this division exact: a series at byte 4096 has id 256. Ids grow along the
    // input, so every postings list is ascending without a sort.
    const auto id = static_cast<std::uint32_t>(out.size() / 16);
    all.push_back(id);
    body.clear();
    PutUvarint(body, s.labels.size());
    for (const auto& [name, value] : s.labels) {
      PutUvarint(body, symbolRef(name));
      PutUvarint(body, symbolRef(value));
      postings[{name, value}].push_back(id);
    }
    PutUvarint(body, s.chunks.size());
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
      const ChunkMeta& c = s.chunks[i];
      if (i == 0) {
        PutVarint(body, c.minTime);
        PutUvarint(body, static_cast<std::uint64_t>(c.maxTime - c.minTime));
        PutUvarint(body, c.ref);
      } else {
        const ChunkMeta& p = s.chunks[i - 1];
        // Later chunks are coded against the one before. The gap is unsigned, so a chunk must not
        // start before the previous one ends.
        PutUvarint(body, static_cast<std::uint64_t>(c.minTime - p.maxTime));
        PutUvarint(body, static_cast<std::uint64_t>(c.maxTime - c.minTime));
        // The subtraction may wrap; read as signed it gives the right step even to a smaller
        // reference.
        PutVarint(body, static_cast<std::int64_t>(c.ref - p.ref));
      }
    }
    // A series has its length as a varint, not in the four fixed bytes that appendSection writes.
    PutUvarint(out, body.size());
    out += body;
    PutBe32(out, Crc32c(body));
  }

  // One label index per name (the values' symbol references), then their offset table.
  pad(out, 4);
  const std::uint64_t labelIndicesAt = out.size();
  std::vector<std::pair<std::string_view, std::uint64_t>> labelOffsets;
  for (const auto& [name, list] : values) {
    pad(out, 4);
    // Noted after the padding and before the section, so the offset points at its length field.
    labelOffsets.emplace_back(name, out.size());
    body.clear();
    // The 1 is the number of label names this index covers; the number of values follows.
    PutBe32(body, 1);
    PutBe32(body, static_cast<std::uint32_t>(list.size()));
    for (std::string_view v : list) PutBe32(body, symbolRef(v));
    appendSection(out, body);
  }

  // The postings lists: every series under ("", ""), then each label pair in order.
  pad(out, 4);
  const std::uint64_t postingsAt = out.size();
  std::vector<std::pair<std::pair<std::string_view, std::string_view>, std::uint64_t>> offsets;
  const auto writePostings = [&](std::pair<std::string_view, std::string_view> key,
                                 const std::vector<std::uint32_t>& ids) {
    pad(out, 4);
    offsets.emplace_back(key, out.size());
    body.clear();
    PutBe32(body, static_cast<std::uint32_t>(ids.size()));
    for (std::uint32_t id : ids) PutBe32(body, id);
    appendSection(out, body);
  };
  // The empty pair sorts before every real one, so writing it first keeps `offsets` in key order
  // for its table.
  writePostings({"", ""}, all);
  for (const auto& [key, ids] : postings) writePostings(key, ids);

  pad(out, 4);
  const std::uint64_t labelOffsetTableAt = out.size();
  body.clear();
  PutBe32(body, static_cast<std::uint32_t>(labelOffsets.size()));
  for (const auto& [name, offset] : labelOffsets) {
    // Each key starts with its number of strings: 1 here for a name, 2 in the postings table for
    // name and value.
    PutUvarint(body, 1);
    PutUvarint(body, name.size());
    body += name;
    PutUvarint(body, offset);
  }
  appendSection(out, body);

  const std::uint64_t postingsOffsetTableAt = out.size();
  body.clear();
  PutBe32(body, static_cast<std::uint32_t>(offsets.size()));
  for (const auto& [key, offset] : offsets) {
    PutUvarint(body, 2);
    PutUvarint(body, key.first.size());
    body += key.first;
    PutUvarint(body, key.second.size());
    body += key.second;
    PutUvarint(body, offset);
  }
  appendSection(out, body);

  body.clear();
  // The format fixes this order, which is not the order in the file: the label offset table is
  // listed before the postings although it was written after them.
  for (std::uint64_t at : {symbolsAt, seriesAt, labelIndicesAt, labelOffsetTableAt, postingsAt,
                           postingsOffsetTableAt}) {
    PutBe64(body, at);
  }
  // No length precedes the table of contents. Six offsets of 8 bytes and the checksum make 52
  // bytes, so a reader finds it from the end of the file.
  out += body;
  PutBe32(out, Crc32c(body));
  return out;
}

std::string EmptyTombstones() {
  std::string out;
  PutBe32(out, kTombstonesMagic);
  out += static_cast<char>(kTombstonesVersion);
  PutBe32(out, Crc32c(""));  // the checksum covers the tombstones, none here
  return out;
}

std::string Ulid(std::uint64_t millis, std::span<const std::uint8_t, 10> random) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<std::uint8_t, 16> bytes{};
  // Takes the low 48 bits, highest byte first. As the alphabet is in ASCII order, names sort as
  // text by their time.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  std::copy(random.begin(), random.end(), bytes.begin() + 6);
  // 26 characters of 5 bits hold 130 bits: the 128 of the value after two zero bits.
  const auto bit = [&](int i) { return i < 0 ? 0 : (bytes[i / 8] >> (7 - i % 8)) & 1; };
  std::string out;
  for (int c = 0; c < 26; ++c) {
    int v = 0;
    // The index runs from -2 for the first bit to 127 for the last. The two bits before the value
    // are zero, so the first character is at most 7.
    for (int k = 0; k < 5; ++k) v = v << 1 | bit(c * 5 - 2 + k);
    out += kAlphabet[v];
  }
  return out;
}

}  // namespace vek::common::exports::tsdb
