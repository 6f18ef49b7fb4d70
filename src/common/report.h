// Usage by period: the entries of a store summed up per UTC day, ISO week, month or year and
// cluster name, for `vek report` and GET /v1/report alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/entry.h"
#include "common/loader.h"

namespace vek::common::report {

// The length of a report's periods, on the UTC calendar.
enum class Period { kDay, kWeek, kMonth, kYear };

// "day", "week", "month" or "year"; nothing for any other text.
std::optional<Period> ParsePeriod(std::string_view text);
// The period's name, as ParsePeriod reads it.
std::string_view PeriodName(Period period);
// The period holding `instant`: its first second and the first second after it. Weeks are ISO
// weeks (Monday to Sunday).
std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds> PeriodOf(
    Period period, std::chrono::sys_seconds instant);
// A short name of the period starting at `start`: 2024-03-05, 2024-W10, 2024-03 or 2024.
std::string PeriodLabel(Period period, std::chrono::sys_seconds start);

// One figure (unique data bytes or master objects) over the entries of a row; figures of -1
// (not obtained) are left out.
class Figure {
 public:
  void Add(std::int64_t value, const EntryTime& time);
  // Whether any figure was added; the other accessors are meaningful only then.
  bool Any() const { return count_ != 0; }
  std::int64_t Peak() const { return peak_; }
  // The earliest entry time at the peak, in UTC.
  EntryTime PeakTime() const;
  // The mean, rounded to the nearest integer (halves away from zero).
  std::int64_t Mean() const;
  // The figure of the latest entry (the later in store order when two have the same time).
  std::int64_t Last() const { return last_; }

 private:
  __extension__ using Sum = __int128;  // room for any number of 64-bit figures
  std::int64_t count_ = 0;
  Sum sum_ = 0;
  std::int64_t peak_ = 0;
  EntryTime peakTime_;
  std::int64_t last_ = 0;
  EntryTime lastTime_;
};

struct NamespaceFigures {
  Figure uniqueDataBytes;
  Figure masterObjects;
};

// One period of one cluster name.
struct Row {
  std::chrono::sys_seconds start{};  // inclusive
  std::chrono::sys_seconds end{};    // exclusive
  std::string clusterName;
  std::int64_t entries = 0;
  std::int64_t errorEntries = 0;  // entries at level "error"
  // Hours of the period inside the asked range (all of them without a range) that have begun.
  std::int64_t hours = 0;
  // Distinct UTC hours with an entry whose cluster unique data bytes were measured
  // (MeasuredFiguresOf).
  std::int64_t hoursMeasured = 0;
  Figure uniqueDataBytes;
  Figure masterObjects;
  std::map<std::string, NamespaceFigures> namespaces;
};

// Sums entries up into rows. The range only decides each row's `hours`: the caller hands over
// the entries inside it (Build below does both). Hours after the one holding `now`, when given,
// have not begun and are not counted. The figures of each entry are those MeasuredFiguresOf
// gives: a failed measurement counts in `entries` and `errorEntries` only. Memory grows with
// the number of rows and namespaces, not with the number of entries. Not thread-safe.
class Builder {
 public:
  Builder(Period period, std::optional<EntryTime> start, std::optional<EntryTime> end,
          std::optional<std::chrono::sys_seconds> now = std::nullopt);
  void Add(const Entry& entry);
  // The rows in order of their start, then of cluster name.
  std::vector<Row> Finish();

 private:
  struct State {
    Row row;
    std::vector<bool> measured;  // one per hour of the period
  };
  std::int64_t hoursInRange(std::chrono::sys_seconds start, std::chrono::sys_seconds end) const;

  Period period_;
  std::optional<std::chrono::sys_seconds> firstHour_, lastHour_;  // of the range, when given
  std::map<std::pair<std::chrono::sys_seconds, std::string>, State> rows_;
};

// The report of the entries of `stream` between `start` and `end` (inclusive, either may be
// absent; the caller has checked that start is not after end), wherever they are in the store:
// the whole store is read, since a clock stepped back may have stored entries of the range after
// later ones. `now` as for Builder. `cancelled`, when given, is asked once per batch and ends
// the load early (the rows are then incomplete).
std::vector<Row> Build(EntryStream& stream, Period period, std::optional<EntryTime> start,
                       std::optional<EntryTime> end,
                       std::optional<std::chrono::sys_seconds> now = std::nullopt,
                       const std::function<bool()>& cancelled = nullptr);

// The JSON form: {"periods":[{"start":...,"end":...,"cluster_name":...,"entries":n,
// "error_entries":n,"hours":n,"hours_measured":n,"unique_data_bytes":{"peak":n,"peak_time":s,
// "mean":n,"last":n},"master_objects":{...},"namespaces":{"<name>":{"unique_data_bytes":{...},
// "master_objects":{...}}}}]}, compact; a figure without values has null members.
std::string Json(const std::vector<Row>& rows);
// The CSV form (RFC 4180, CRLF): a header row, then per row one line for the cluster (namespace
// empty) and one per namespace; raw integers, empty fields where a figure has no values.
std::string Csv(const std::vector<Row>& rows);
// Aligned text for a terminal, sizes in binary units; with `namespaces`, a second block with
// each row's namespaces. Ends in a line feed.
std::string Table(const std::vector<Row>& rows, Period period, bool namespaces);
// `bytes` in binary units: 512 B, 1.50 KiB, 2.00 GiB.
std::string BinarySize(std::int64_t bytes);

}  // namespace vek::common::report
