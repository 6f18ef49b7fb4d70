// The block encoders of `vek log --format tsdb` on arbitrary samples and label sets: every
// XOR chunk decodes, with the tests' reader written from the format's description, to exactly
// the times and value bits appended (whatever the time steps, NaNs included), every chunk record
// and index section carries a checksum that a bitwise CRC-32C confirms, and the index gives back
// the series and chunk places it was given.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/export/tsdb_format.h"
#include "fuzz_check.h"
#include "testutil/tsdb_decoder.h"

namespace {

namespace tsdb = vek::common::exports::tsdb;
namespace decode = vek::testutil::tsdb;

std::uint64_t take64(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(8, size);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int seriesCount = 1 + data[0] % 8;
  ++data;
  --size;
  std::vector<tsdb::IndexSeries> index;
  std::set<tsdb::Labels> seen;
  std::string segment = tsdb::ChunkSegmentHeader();
  for (int s = 0; s < seriesCount && size > 0; ++s) {
    tsdb::XorChunk chunk;
    std::vector<decode::Sample> appended;
    std::int64_t t = static_cast<std::int64_t>(take64(data, size));
    double value = 0;
    while (size > 0 && !chunk.Full()) {
      const std::uint64_t step = take64(data, size);
      const std::uint64_t bits = take64(data, size);
      const std::uint8_t how = size > 0 ? (--size, *data++) : 0;
      // Steps from one millisecond to 2^40, times never wrapping past the largest.
      const auto delta = static_cast<std::int64_t>(1 + step % (std::uint64_t{1} << (how % 41)));
      if (!appended.empty()) {
        if (t > std::numeric_limits<std::int64_t>::max() - delta) break;
        t += delta;
      }
      switch (how % 4) {
        case 0:
          value = std::bit_cast<double>(bits);
          break;
        case 1:
          value = static_cast<double>(static_cast<std::int64_t>(bits >> (how % 64)));
          break;
        case 2:
          break;  // unchanged
        default:
          value += 1;
      }
      chunk.Append(t, value);
      appended.push_back({t, std::bit_cast<std::uint64_t>(value)});
    }
    if (appended.empty()) break;
    try {
      Check(decode::DecodeXor(chunk.Bytes()) == appended);
      const auto offset = segment.size();
      tsdb::AppendChunkRecord(segment, chunk.Bytes());
      Check(decode::ChunkRecord(segment, offset) == chunk.Bytes());
    } catch (const decode::DecodeError&) {
      Check(false);
    }
    Check(chunk.FirstTime() == appended.front().t && chunk.LastTime() == appended.back().t);
    // A label set made from the chunk's figures: names and values of the fuzzer's bytes.
    tsdb::Labels labels{{"__name__", "m" + std::to_string(appended.size() % 3)},
                        {"v", std::to_string(appended.back().bits % 5)}};
    if (!seen.insert(labels).second) continue;
    index.push_back({labels, {{chunk.FirstTime(), chunk.LastTime(), tsdb::ChunkRef(0, 8)}}});
  }
  std::sort(index.begin(), index.end(),
            [](const auto& a, const auto& b) { return a.labels < b.labels; });
  if (index.empty()) return 0;
  try {
    const auto got = decode::DecodeIndex(tsdb::EncodeIndex(index));
    Check(got.series.size() == index.size());
    std::size_t i = 0;
    for (const auto& [id, s] : got.series) {
      Check(s.labels == index[i].labels && s.chunks.size() == 1);
      Check(s.chunks[0].minTime == index[i].chunks[0].minTime &&
            s.chunks[0].maxTime == index[i].chunks[0].maxTime && s.chunks[0].ref == 8);
      ++i;
    }
  } catch (const decode::DecodeError&) {
    Check(false);
  }
  return 0;
}
