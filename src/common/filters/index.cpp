/*
 * Tests the end first, so a range with start above end also stops.
 */
#include "common/filters/index.h"

namespace vek::common::filters {

int IndexRange::Apply(std::int64_t index, const Entry&) const {
  if (index > end_) return kStop;
  if (index < start_) return kSkip;
  return kKeep;
}

}  // namespace vek::common::filters
