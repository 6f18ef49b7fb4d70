// The simulated clusters of the tests that run the built program: namespaces of replication
// factor 2 with the statistics a measurement reads. Header-only; the user links bxsim_lib.
#pragma once

#include <cstdint>
#include <string>

#include "bxsim/cluster.h"

namespace vek::testing {

// A namespace `name` of replication factor 2 holding `masterObjects` objects in
// `deviceUsedBytes` bytes of device.
inline bxsim::NamespaceConfig ReplicatedNamespace(const std::string& name,
                                                  std::int64_t masterObjects,
                                                  std::int64_t deviceUsedBytes) {
  bxsim::NamespaceConfig ns;
  ns.name = name;
  ns.replicationFactor = 2;
  ns.stats = {{"effective_replication_factor", "2"},
              {"master_objects", std::to_string(masterObjects)},
              {"device_used_bytes", std::to_string(deviceUsedBytes)}};
  return ns;
}

// A cluster `name` with the one namespace "test" (ReplicatedNamespace).
inline bxsim::ClusterOptions OneNamespaceCluster(const std::string& name,
                                                 std::int64_t masterObjects = 1000,
                                                 std::int64_t deviceUsedBytes = 409600) {
  bxsim::ClusterOptions o;
  o.name = name;
  o.namespaces = {ReplicatedNamespace("test", masterObjects, deviceUsedBytes)};
  return o;
}

}  // namespace vek::testing
