/*
 * Turns a stream of entries into rows, one for each pair of period start and cluster name. Build
 * filters the stream by time and hands each remaining entry to a Builder, which finds the row
 * through PeriodOf, counts the entry and feeds its values to the row's Figures. A Figure keeps
 * running totals instead of values, so entries may arrive in any time order. Finish moves the rows
 * out and must come last. ParsePeriod, PeriodName and PeriodLabel translate periods to and from
 * text.
 */
#include "common/report.h"

#include <fmt/format.h>

#include "common/filters/time.h"

namespace vek::common::report {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Fixed text: the period names of reports
constexpr std::pair<std::string_view, Period> kPeriods[] = {{"day", Period::kDay},
                                                            {"week", Period::kWeek},
                                                            {"month", Period::kMonth},
                                                            {"year", Period::kYear}};

// Rounds down to the start of the UTC hour, so 10:59:59 becomes 10:00:00. Hours are identified by
// this start throughout the Builder.
sys_seconds floorHour(sys_seconds t) { return std::chrono::floor<hours>(t); }

// Keeps the entries inside a time range wherever they are in the store: an entry past the end
// is skipped, not the end of the run, since a clock stepped back may have stored entries of the
// range after it.
class AnywhereInRange final : public filters::Filter {
 public:
  explicit AnywhereInRange(filters::TimeRange range) : range_(std::move(range)) {}
  int Apply(std::int64_t index, const Entry& entry) const override {
    const int verdict = range_.Apply(index, entry);
    return verdict == filters::kStop ? filters::kSkip : verdict;
  }

 private:
  filters::TimeRange range_;
};

}  // namespace

std::optional<Period> ParsePeriod(std::string_view text) {
  for (const auto& [name, period] : kPeriods) {
    if (name == text) return period;
  }
  return std::nullopt;
}

std::string_view PeriodName(Period period) {
  for (const auto& [name, p] : kPeriods) {
    if (p == period) return name;
  }
  // Reached only by a value outside the enum, since kPeriods names each of its members.
  return "";
}

// Rounds to the UTC day first, then moves to the period's first day. The end is the start of the
// next period, so neighbouring periods share no instant and leave no gap.
std::pair<sys_seconds, sys_seconds> PeriodOf(Period period, sys_seconds instant) {
  const sys_days day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day ymd{day};
  switch (period) {
    case Period::kDay:
      return {day, day + days{1}};
    case Period::kWeek: {
      // iso_encoding: Monday 1 ... Sunday 7.
      const unsigned weekday = std::chrono::weekday{day}.iso_encoding();
      // Wednesday 2024-03-06 has number 3, so two days are taken off, giving Monday 2024-03-04.
      // The number is at least 1, so the unsigned subtraction cannot wrap.
      const sys_days monday = day - days{weekday - 1};
      return {monday, monday + days{7}};
    }
    case Period::kMonth: {
      // Adding a month to the first day carries December into January of the next year, and day 1
      // exists in each month, so the result is always a valid date.
      const auto first = ymd.year() / ymd.month() / 1;
      return {sys_days{first}, sys_days{first + std::chrono::months{1}}};
    }
    case Period::kYear:
      break;
  }
  return {sys_days{ymd.year() / 1 / 1}, sys_days{(ymd.year() + std::chrono::years{1}) / 1 / 1}};
}

// Fixed text: the period labels of reports
std::string PeriodLabel(Period period, sys_seconds start) {
  const sys_days day = std::chrono::floor<days>(start);
  const std::chrono::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  switch (period) {
    case Period::kDay:
      return fmt::format("{:04}-{:02}-{:02}", year, month, static_cast<unsigned>(ymd.day()));
    case Period::kWeek: {
      // The ISO year of a week is the year of its Thursday.
      const sys_days thursday = day + days{3};
      const std::chrono::year isoYear = std::chrono::year_month_day{thursday}.year();
      // Counts whole weeks from 1 January to the Thursday. The week starting Monday 2024-12-30 has
      // Thursday 2025-01-02, one day into 2025, so 1 / 7 + 1 gives 2025-W01. This relies on
      // `start` being a Monday, as PeriodOf returns it.
      const auto week = (thursday - sys_days{isoYear / 1 / 1}).count() / 7 + 1;
      return fmt::format("{:04}-W{:02}", static_cast<int>(isoYear), week);
    }
    case Period::kMonth:
      return fmt::format("{:04}-{:02}", year, month);
    case Period::kYear:
      break;
  }
  return fmt::format("{:04}", year);
}

void Figure::Add(std::int64_t value, const EntryTime& time) {
  // Leaves before count_ changes, so a value not obtained neither lowers the mean nor makes Any()
  // true.
  if (value == -1) return;
  const bool first = count_ == 0;
  ++count_;
  sum_ += value;
  // Orders times by instant, then nanoseconds; the offset plays no part, so entries written with
  // different offsets compare correctly.
  const auto at = [](const EntryTime& t) { return std::pair(t.instant, t.nanos); };
  // The `first` test is needed because peak_ starts at 0, which is not an observed value. On equal
  // peaks the earlier time wins, even when that entry is added later.
  if (first || value > peak_ || (value == peak_ && at(time) < at(peakTime_))) {
    peak_ = value;
    peakTime_ = time;
  }
  // Written as "not earlier" so that an equal time also replaces last_, letting the entry added
  // later win.
  if (first || !(at(time) < at(lastTime_))) {
    last_ = value;
    lastTime_ = time;
  }
}

EntryTime Figure::PeakTime() const {
  EntryTime utc = peakTime_;
  utc.offsetSeconds = 0;
  return utc;
}

std::int64_t Figure::Mean() const {
  if (count_ == 0) return 0;
  // Division truncates toward zero, so the remainder decides the rounding. A sum of 7 over 2 gives
  // q 3 and r 1, and 2 * 1 >= 2 raises it to 4; -7 over 2 gives -4; 9 over 4 stays at 2.
  Sum q = sum_ / count_, r = sum_ % count_;
  if (r < 0) r = -r;
  if (2 * r >= count_) q += sum_ < 0 ? -1 : 1;
  return static_cast<std::int64_t>(q);
}

Builder::Builder(Period period, std::optional<EntryTime> start, std::optional<EntryTime> end,
                 std::optional<sys_seconds> now)
    : period_(period) {
  if (start) firstHour_ = floorHour(start->instant);
  // An end inside an hour takes that hour in: the range is inclusive.
  if (end) lastHour_ = floorHour(end->instant);
  // Hours that have not begun yet are not missing measurements.
  if (now && (!lastHour_ || floorHour(*now) < *lastHour_)) lastHour_ = floorHour(*now);
}

// Counts hour starts with both ends included, after clipping the period to the range. For a day
// with a range from 10:30 to 12:15, first is 10:00 and last 12:00, so the result is 3. A period
// wholly outside the range gives 0.
std::int64_t Builder::hoursInRange(sys_seconds start, sys_seconds end) const {
  sys_seconds first = start, last = end - hours{1};
  if (firstHour_ && *firstHour_ > first) first = *firstHour_;
  if (lastHour_ && *lastHour_ < last) last = *lastHour_;
  if (last < first) return 0;
  return std::chrono::duration_cast<hours>(last - first).count() + 1;
}

void Builder::Add(const Entry& entry) {
  const auto [start, end] = PeriodOf(period_, entry.Time.instant);
  auto it = rows_.find(std::pair(start, entry.ClusterName));
  if (it == rows_.end()) {
    State state;
    state.row.start = start;
    state.row.end = end;
    state.row.clusterName = entry.ClusterName;
    state.row.hours = hoursInRange(start, end);
    // One flag per hour of the period: 24 for a day, 168 for a week, 8784 for a leap year. UTC
    // days have no daylight saving shifts, so the length is always whole days.
    state.measured.resize(
        static_cast<std::size_t>(std::chrono::duration_cast<hours>(end - start).count()));
    it = rows_.emplace(std::pair(start, entry.ClusterName), std::move(state)).first;
  }
  State& state = it->second;
  Row& row = state.row;
  ++row.entries;
  // Fixed text
  if (entry.Level == "error") ++row.errorEntries;
  const MeasuredFigures figures = MeasuredFiguresOf(entry);
  if (figures.totalUniqueDataBytes != -1) {
    // The index is within the flags because PeriodOf guarantees start <= instant < end.
    const auto hour = std::chrono::duration_cast<hours>(entry.Time.instant - start).count();
    if (!state.measured[static_cast<std::size_t>(hour)]) {
      state.measured[static_cast<std::size_t>(hour)] = true;
      ++row.hoursMeasured;
    }
  }
  row.uniqueDataBytes.Add(figures.totalUniqueDataBytes, entry.Time);
  row.masterObjects.Add(figures.totalMasterObjects, entry.Time);
  if (!figures.measuredNamespaces) return;
  for (const auto& [name, ns] : *figures.measuredNamespaces) {
    // Creates the namespace on first sight, even when both its values are -1; its figures then
    // have no values but the name still appears in the row.
    NamespaceFigures& perNamespace = row.namespaces[name];
    perNamespace.uniqueDataBytes.Add(ns.UniqueDataBytes, entry.Time);
    perNamespace.masterObjects.Add(ns.MasterObjects, entry.Time);
  }
}

std::vector<Row> Builder::Finish() {
  std::vector<Row> rows;
  rows.reserve(rows_.size());
  // The map is ordered by start, then cluster name, and the rows inherit that order. Clearing it
  // afterwards discards the moved-from states, leaving the builder empty.
  for (auto& [key, state] : rows_) rows.push_back(std::move(state.row));
  rows_.clear();
  return rows;
}

std::vector<Row> Build(EntryStream& stream, Period period, std::optional<EntryTime> start,
                       std::optional<EntryTime> end, std::optional<sys_seconds> now,
                       const std::function<bool()>& cancelled) {
  std::vector<std::shared_ptr<const filters::Filter>> chain;
  if (start || end) {
    if (auto range = filters::NewTimeRange(start, end)) {
      chain.push_back(std::make_shared<AnywhereInRange>(std::move(*range)));
    }
  }
  Builder builder(period, start, end, now);
  FilterEntriesTo(
      stream, chain,
      [&](const Entry& entry) {
        builder.Add(entry);
        return true;
      },
      cancelled);
  return builder.Finish();
}

}  // namespace vek::common::report
