// IndexRange: keeps the entries whose stream position lies in an inclusive range.
#pragma once

#include <cstdint>

#include "common/filters/filter.h"

namespace vek::common::filters {

class IndexRange final : public Filter {
 public:
  IndexRange(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}
  // kStop after `end` (entries come in index order), kSkip before `start`, else kKeep.
  int Apply(std::int64_t index, const Entry& entry) const override;
  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }

 private:
  std::int64_t start_;
  std::int64_t end_;
};

}  // namespace vek::common::filters
