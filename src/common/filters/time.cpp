/*
 * Orders times by instant and then by nanoseconds, and filters entries on that order. NewTimeRange
 * checks the bounds before it builds a range; Apply then tests one entry at a time against them.
 */
#include "common/filters/time.h"

namespace vek::common::filters {

int CompareInstants(const EntryTime& a, const EntryTime& b) {
  if (a.instant != b.instant) return a.instant < b.instant ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

int TimeRange::Apply(std::int64_t, const Entry& entry) const {
  if (start_ && CompareInstants(entry.Time, *start_) < 0) return kSkip;
  if (end_ && CompareInstants(entry.Time, *end_) > 0) return kStop;
  return kKeep;
}

std::expected<TimeRange, std::string> NewTimeRange(std::optional<EntryTime> start,
                                                   std::optional<EntryTime> end) {
  // With reversed bounds Apply would keep nothing, since an entry not before the start would be
  // past the end.
  if (start && end && CompareInstants(*start, *end) > 0) {
    // Fixed text
    return std::unexpected("start time must come before end time");
  }
  TimeRange range;
  range.start_ = start;
  range.end_ = end;
  return range;
}

}  // namespace vek::common::filters
