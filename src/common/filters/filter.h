// The test applied to each streamed entry: keep it, skip it, or stop the whole run.
#pragma once

#include <cstdint>

#include "common/entry.h"

namespace vek::common::filters {

inline constexpr int kKeep = 0;   // the entry passes this filter
inline constexpr int kSkip = 1;   // leave this entry out, go on with the next
inline constexpr int kStop = -1;  // neither this entry nor any later one is wanted

// A filter holds no state that changes while it runs; one instance may be used by many
// threads at once.
class Filter {
 public:
  virtual ~Filter() = default;
  // `index` is the entry's position in the stream (0 for the first entry read). Returns kKeep,
  // kSkip or kStop.
  virtual int Apply(std::int64_t index, const Entry& entry) const = 0;
};

}  // namespace vek::common::filters
