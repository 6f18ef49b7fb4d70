// The pieces of a Prometheus TSDB block, encoded as Prometheus 2.x reads them: CRC-32C, Go's
// varints, XOR chunks (Gorilla compression, millisecond timestamps), the chunk segment file, the
// index (format version 2), the empty tombstones file and block names (ULIDs).
//
// Everything here is pure: it encodes values into bytes and does no I/O. TsdbBlockWriter
// (tsdb_writer.h) decides what goes into which block and writes the files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::common::exports::tsdb {

// CRC-32 with the Castagnoli polynomial (CRC-32C), as every checksum of a block uses. `crc`
// continues an earlier sum.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

// Go's encoding/binary varints: unsigned LEB128, and signed through the zig-zag map.
void PutUvarint(std::string& out, std::uint64_t value);
void PutVarint(std::string& out, std::int64_t value);
// Big-endian fixed-width integers.
void PutBe32(std::string& out, std::uint32_t value);
void PutBe64(std::string& out, std::uint64_t value);

// One XOR chunk being filled: at most kMaxSamples samples with strictly increasing times. The
// first sample is kept whole (varint time, 64-bit value); the second as a time delta and the XOR
// of its value with the first; each later one as the delta of its time delta (in buckets of 1,
// 14, 17, 20 or 64 bits) and its value's XOR with the previous (reusing the previous window of
// meaningful bits when the new ones fit inside it).
class XorChunk {
 public:
  // Samples per chunk, as Prometheus cuts its own chunks.
  static constexpr std::size_t kMaxSamples = 120;

  XorChunk();
  // Appends a sample; `millis` must be after the previous sample's, and the chunk not full.
  void Append(std::int64_t millis, double value);
  std::size_t Samples() const { return samples_; }
  bool Full() const { return samples_ >= kMaxSamples; }
  std::int64_t FirstTime() const { return minTime_; }
  std::int64_t LastTime() const { return lastTime_; }
  // The chunk's data: the sample count (big-endian 16 bits), then the bit stream, its last byte
  // padded with zero bits.
  std::string_view Bytes() const { return bytes_; }

 private:
  void writeBit(bool bit);
  void writeBits(std::uint64_t value, int count);
  void writeValue(double value);

  std::string bytes_;
  int freeBits_ = 0;  // unused low bits of the last byte
  std::size_t samples_ = 0;
  std::int64_t minTime_ = 0;
  std::int64_t lastTime_ = 0;
  std::uint64_t lastDelta_ = 0;
  std::uint64_t lastValue_ = 0;
  std::uint8_t leading_ = 0xff;  // 0xff: no window of meaningful bits yet
  std::uint8_t trailing_ = 0;
};

// The chunk segment file: its 8-byte header, and one chunk record (length, encoding XOR, data,
// CRC-32C of encoding and data).
inline constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{512} << 20;
std::string ChunkSegmentHeader();
void AppendChunkRecord(std::string& segment, std::string_view chunkData);
// The reference of a chunk in the index: segment number (from 0 for chunks/000001) in the upper
// 32 bits, offset in that file in the lower.
inline std::uint64_t ChunkRef(std::uint32_t segment, std::uint32_t offset) {
  return (std::uint64_t{segment} << 32) | offset;
}

// A label set sorted by name, no name twice, no empty value.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A chunk as the index names it: first and last sample times (inclusive) and its reference.
struct ChunkMeta {
  std::int64_t minTime = 0;
  std::int64_t maxTime = 0;
  std::uint64_t ref = 0;
};

struct IndexSeries {
  Labels labels;
  std::vector<ChunkMeta> chunks;  // in time order
};

// The whole index file, format version 2: symbol table, series (16-byte aligned, each series'
// id its offset / 16), one label index per label name with the label offset table, postings per
// label pair (the list of all series first, under the empty name and value) with the postings
// offset table, and the table of contents; every section with its CRC-32C. `series` must be
// sorted by label set, with no set twice.
std::string EncodeIndex(std::span<const IndexSeries> series);

// The tombstones file of a block without deletions.
std::string EmptyTombstones();

// A ULID: 48 bits of milliseconds since the epoch and 80 bits of `random`, in Crockford's
// base 32 (26 characters). The name of a block.
std::string Ulid(std::uint64_t millis, std::span<const std::uint8_t, 10> random);

}  // namespace vek::common::exports::tsdb
