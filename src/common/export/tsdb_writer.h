// Prometheus TSDB blocks made straight from a store's history: the samples of the OpenMetrics
// export (OpenMetricsWriter), written as blocks that a Prometheus 2.x server loads when they are
// moved into its data directory, without promtool's conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/export/tsdb_format.h"
#include "common/spool.h"

namespace vek::common::exports {

// What a written block holds.
struct TsdbBlockInfo {
  std::string ulid;
  std::int64_t minTime = 0;  // milliseconds, first sample
  std::int64_t maxTime = 0;  // milliseconds, one after the last sample (as meta.json says)
  std::uint64_t series = 0;
  std::uint64_t samples = 0;
  std::uint64_t chunks = 0;
};

// Reads an OpenMetrics exposition as OpenMetricsWriter::Write hands it over (each series whole,
// its samples in time order) and writes its samples as TSDB blocks into one directory: the
// same names, labels (a label with an empty value is no label, as in Prometheus), values and
// millisecond times, so `promtool tsdb dump` of the blocks gives the samples of the export.
//
// Blocks are cut on windows of kSpanMillis aligned to multiples of it since the epoch: the
// alignment and the largest range of Prometheus' own compaction under its 31-day block limit,
// so Prometheus leaves them as they are. The time ranges of blocks already in the directory
// (read from their meta.json when the writer opens) are never overlapped: a sample inside one is
// left out (CoveredSamples), and a window holding one is cut around it, so running the command
// again over a longer history adds only what the directory lacks. A block is written into
// "<ulid>.tmp-for-creation" and renamed to its ULID once its files are synced, so a Prometheus
// watching the directory never sees half a block.
//
// Memory stays bounded: a finished chunk goes to a Spool (memory up to a limit, then a temporary
// file) and only its place is kept; Finish writes the blocks one at a time in time order.
// Not thread-safe: one thread feeds and finishes.
class TsdbBlockWriter {
 public:
  // 2 h times 3^5: Prometheus' compaction ranges grow by three from two hours.
  static constexpr std::int64_t kSpanMillis = std::int64_t{486} * 3600 * 1000;

  // Opens `dir` (made when missing; its parent must exist) and reads the time ranges of the
  // blocks in it. Fails with the reason.
  static std::expected<TsdbBlockWriter, std::string> Open(std::string dir,
                                                          std::int64_t spanMillis = kSpanMillis);

  TsdbBlockWriter(TsdbBlockWriter&&) = default;
  TsdbBlockWriter& operator=(TsdbBlockWriter&&) = default;

  // Takes the next bytes of the exposition (lines may be split anywhere). Fails with the reason
  // on a line it cannot read.
  std::expected<void, std::string> Feed(std::string_view bytes);
  // Writes every block, oldest first. Fails with the reason; the blocks written before the
  // failure stay, whole.
  std::expected<void, std::string> Finish();

  const std::vector<TsdbBlockInfo>& Written() const { return written_; }
  // Samples left out because blocks already in the directory cover their time.
  std::int64_t CoveredSamples() const { return covered_; }
  // Samples left out because their time was not after the previous one of their series (two
  // series of the export that are one label set in Prometheus).
  std::int64_t LateSamples() const { return late_; }

 private:
  // Which block a time belongs to: its window, and how many older blocks' ranges end at or
  // before it (the cut inside the window).
  struct BlockKey {
    std::int64_t window = 0;
    std::size_t cut = 0;
    auto operator<=>(const BlockKey&) const = default;
  };
  // A finished chunk: its times, samples and place in the spool.
  struct StoredChunk {
    std::uint32_t series = 0;
    std::int64_t minTime = 0;
    std::int64_t maxTime = 0;
    std::uint32_t samples = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  struct SeriesState {
    tsdb::Labels labels;
    std::int64_t lastMillis = 0;
    bool any = false;
  };

  TsdbBlockWriter(std::string dir, std::int64_t spanMillis);
  std::expected<void, std::string> line(std::string_view text);
  void sample(std::uint32_t series, std::int64_t millis, double value);
  void closeChunk();
  std::expected<void, std::string> writeBlock(std::vector<StoredChunk>& chunks);

  std::string dir_;
  std::int64_t spanMillis_;
  std::vector<std::pair<std::int64_t, std::int64_t>> taken_;  // merged [min, max) of old blocks
  std::string partial_;                                       // a line not yet complete
  std::string lastPrefix_;  // the series part of the last sample line
  std::uint32_t lastSeries_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> seriesIds_;  // by label-set key
  std::vector<SeriesState> series_;
  std::unique_ptr<Spool> spool_;
  std::map<BlockKey, std::vector<StoredChunk>> blocks_;
  // The chunk being filled: its series and block.
  std::unique_ptr<tsdb::XorChunk> chunk_;
  std::uint32_t chunkSeries_ = 0;
  BlockKey chunkKey_;
  std::vector<TsdbBlockInfo> written_;
  std::int64_t covered_ = 0;
  std::int64_t late_ = 0;
};

}  // namespace vek::common::exports
