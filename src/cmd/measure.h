// The measurement cycle: ask the cluster for its figures, build one entry and write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/client.h"
#include "common/entry.h"

namespace vek::cmd {

// Where a cycle's entry goes: appended to the store file at `path` (encrypted unless
// `encrypted` is false), or discarded when `enabled` is false.
struct StoreOptions {
  std::string path;
  bool enabled = true;
  bool encrypted = true;
};

// Runs one cycle with `client`: two stability checks around the unique-data gather, the
// cluster's name, generation and node count, then one entry written through the JSON layer
// over the store `store` names. Every failure ends up in the entry or in the log; a fault in
// the cycle is caught and recorded as the entry's one error. Updates the missed-sample
// counters, and counts an entry the store could not take (AgentState::storeFailures). Safe to
// run on several threads at once with one client.
// Figures are recorded only from a complete measurement: when the unique-data query returns
// errors, or the client knows no node of the cluster (then with the error kNoNodeKnown), the
// entry's totals are -1 and it has no namespaces, so a failure is never recorded as zero usage.
void LogUniqueData(const client::Client& client, const StoreOptions& store);

// The error of a measurement when the client knows no node of the cluster (all have left or
// none could be reached since).
// Fixed text
inline constexpr std::string_view kNoNodeKnown =
    "no node of the cluster is known: no node could be asked for its figures";

// Name, generation, node count and hours since start; "N/A" and -1 for a failed name or
// generation query (those failures are not errors of the entry).
struct ConstantFields {
  // Fixed text: the cluster name stored when none was obtained
  std::string clusterName{common::kUnknownClusterName};
  std::int64_t clusterGeneration = -1;
  std::int64_t nodeCount = -1;
  std::int64_t hoursSinceStart = 0;
};
ConstantFields getLogConstantFields(const client::Client& client);

}  // namespace vek::cmd
