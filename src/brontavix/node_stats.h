// nodeStats: the counters of one node, and their JSON form.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "brontavix/error.h"

namespace brontavix {

// Twelve counters of one node. Each counter is atomic, so the node adds to them from any thread
// without a lock; the operations that touch all counters at once (copy, getAndReset, clone,
// aggregate) take the record's lock so that they see and leave a consistent set. A copy is an
// independent record.
class nodeStats {
 public:
  using Counter = std::atomic<std::int64_t>;

  Counter ConnectionsAttempts{0};
  Counter ConnectionsSuccessful{0};
  Counter ConnectionsFailed{0};
  Counter ConnectionsPoolEmpty{0};
  Counter ConnectionsOpen{0};
  Counter ConnectionsClosed{0};
  Counter TendsTotal{0};
  Counter TendsSuccessful{0};
  Counter TendsFailed{0};
  Counter PartitionMapUpdates{0};
  Counter NodeAdded{0};
  Counter NodeRemoved{0};

  nodeStats() = default;
  nodeStats(const nodeStats& other);
  nodeStats& operator=(const nodeStats& other);

  // A copy of the counters; every counter is then set to 0.
  nodeStats getAndReset();
  // Copies every counter into `target`.
  void clone(nodeStats& target) const;
  // Adds every counter of `other` to this record.
  void aggregate(const nodeStats& other);

  // One JSON object with the twelve counters under their keys ("connections-attempts", ...,
  // "node-removed-count"), in the order above.
  std::string MarshalJSON() const;
  // Reads such an object; keys it does not know are refused, missing keys leave counters as they
  // are. Fails with a PARSE_ERROR naming the problem.
  Status UnmarshalJSON(std::string_view json);

 private:
  mutable std::mutex mu_;
};

}  // namespace brontavix
