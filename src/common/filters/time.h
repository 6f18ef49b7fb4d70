// TimeRange: keeps the entries measured within an inclusive range of instants.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/entry.h"
#include "common/filters/filter.h"

namespace vek::common::filters {

// Orders two times as instants, whatever their zones: negative, zero or positive.
int CompareInstants(const EntryTime& a, const EntryTime& b);

class TimeRange final : public Filter {
 public:
  // kSkip before `start`, kStop after `end` (entries are stored oldest first), else kKeep.
  // An absent bound is open.
  int Apply(std::int64_t index, const Entry& entry) const override;
  const std::optional<EntryTime>& start() const { return start_; }
  const std::optional<EntryTime>& end() const { return end_; }

 private:
  friend std::expected<TimeRange, std::string> NewTimeRange(std::optional<EntryTime>,
                                                            std::optional<EntryTime>);
  std::optional<EntryTime> start_;
  std::optional<EntryTime> end_;
};

// Fails with "start time must come before end time" when both bounds are given and `start`
// is after `end`; equal bounds are accepted.
std::expected<TimeRange, std::string> NewTimeRange(std::optional<EntryTime> start,
                                                   std::optional<EntryTime> end);

}  // namespace vek::common::filters
