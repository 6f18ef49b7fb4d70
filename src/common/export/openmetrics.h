// The OpenMetrics text form of a run of entries: every entry's figures as timestamped samples of
// the metric families /metrics shows (common/metric_families.h), for backfilling a Prometheus.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/entry.h"
#include "common/spool.h"

namespace vek::common::exports {

// A label added to every sample.
struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

// Parses one NAME=VALUE text. The name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*),
// not reserved (starting "__") and not one vek sets itself (cluster, namespace); the value is
// any UTF-8 text, possibly empty. Fails with the reason.
std::expected<Label, std::string> ParseLabel(std::string_view text);
// Parses every text with ParseLabel and refuses a name given twice.
std::expected<std::vector<Label>, std::string> ParseLabels(const std::vector<std::string>& texts);

// Appends `text` escaped for a label value or a HELP text of the OpenMetrics text format:
// backslash, double quote and line feed as \\, \" and \n; invalid UTF-8 bytes as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);
// Appends the OpenMetrics timestamp of `time`: seconds since the epoch, with a fraction of three
// digits only when the time has milliseconds (what Prometheus keeps).
void AppendTimestamp(std::string& out, const EntryTime& time);

// Collects the samples of entries given in store order and writes them as one OpenMetrics
// exposition: each family's TYPE and HELP once, then its series one after the other (the
// format forbids interleaving them), each series' samples in time order, "# EOF" last.
//
// Memory stays bounded whatever the number of entries: each series collects its lines in a small
// buffer, and a full buffer goes as one chunk to a Spool shared by all series (memory up to a
// limit, then an unnamed temporary file), whose position is noted with the series. Write then
// reads each series' chunks back in order. A figure that was not measured (-1, or a failed
// measurement as MeasuredFiguresOf reads it) has no sample, nor has cluster stability when the
// entry knew no node; an entry named "N/A" (its name query failed) is labelled with the newest
// real cluster name added before it, as /metrics labels it. An entry whose time is
// not after that of the series' previous sample has its sample left out (a clock stepped back),
// and the entry is counted in LeftOut(). Not thread-safe: one thread adds and writes.
class OpenMetricsWriter {
 public:
  // Bytes of lines the series buffer in memory together before their buffers go to the spool.
  static constexpr std::size_t kBufferBudget = std::size_t{8} << 20;

  explicit OpenMetricsWriter(std::vector<Label> labels = {},
                             std::size_t spoolMemory = Spool::kDefaultMemoryLimit);
  OpenMetricsWriter(const OpenMetricsWriter&) = delete;
  OpenMetricsWriter& operator=(const OpenMetricsWriter&) = delete;

  // Adds the samples of `entry`.
  void Add(const Entry& entry);
  // Entries with at least one sample left out because its time did not increase.
  std::int64_t LeftOut() const { return leftOut_; }
  // Hands the whole exposition to `out` in pieces, in order. Returns false when `out` returns
  // false or the spool cannot be read back (errno is then set).
  bool Write(const std::function<bool(std::string_view)>& out);

 private:
  struct Series {
    std::string prefix;  // the name and labels of every line: name{cluster="...",...}
    std::string buffer;  // lines not yet in the spool
    std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;  // offset and size in the spool
    std::int64_t lastMillis = 0;
    bool any = false;
  };
  // (cluster, namespace): namespace empty for the cluster's own families.
  using SeriesKey = std::pair<std::string, std::string>;
  // Orders keys and finds them by views, so a lookup copies no string.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };

  // Appends one sample of family `family` to its series; false when its time does not increase.
  // `time` is the entry's timestamp text and `millis` its value.
  bool sample(std::size_t family, const std::string& cluster, const std::string* ns,
              std::int64_t value, std::string_view time, std::int64_t millis);
  void flush(Series& series);

  std::vector<Label> labels_;
  std::vector<std::map<SeriesKey, Series, KeyLess>> families_;
  Spool spool_;
  std::size_t seriesCount_ = 0;
  std::size_t chunkBytes_ = 0;
  std::int64_t leftOut_ = 0;
  std::string lastName_;  // the newest cluster name other than "N/A" added so far
};

}  // namespace vek::common::exports
