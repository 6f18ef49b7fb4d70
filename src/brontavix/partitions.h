// Partitions and partitionMap: which node owns which partition of each namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brontavix/error.h"

namespace brontavix {

class Node;

// Partitions of one namespace.
inline constexpr int kPartitionCount = 4096;
// A partition bitmap holds one bit per partition.
inline constexpr std::size_t kPartitionBitmapBytes = kPartitionCount / 8;

// The owners of one namespace's partitions: one table per replica (replica 0 is the master),
// each with one node per partition (null: no owner known), the namespace's strong-consistency
// mode and the latest regime seen per partition. A plain value; copies are deep (the tables are
// copied, the nodes shared).
struct Partitions {
  std::vector<std::vector<std::shared_ptr<Node>>> Replicas;
  bool SCMode = false;
  std::vector<std::int64_t> regimes;

  // A namespace of `replicaCount` empty tables and regimes of 0.
  static Partitions New(std::size_t replicaCount, bool scMode);
  // Adds empty tables or drops the last ones so that there are `replicaCount`.
  void setReplicaCount(std::size_t replicaCount);
  // Appends the texts of validation findings (see validatePartitionMap) to `findings`.
  void validate(const std::string& ns, std::vector<std::string>& findings) const;
};

// Namespace name to its partitions. The cluster publishes one as an immutable snapshot; a tend
// pass changes a private copy.
using partitionMap = std::unordered_map<std::string, Partitions>;

// Checks every namespace: 4096 regimes, 4096 references per table, every master partition and
// every replica partition with an owner. Fails with ErrInvalidPartitionMap chained with the
// findings.
Status validatePartitionMap(const partitionMap& map);

// True when `node` owns at least one partition of any table of any namespace of `map`.
bool ownsPartitions(const partitionMap& map, const Node* node);

}  // namespace brontavix
