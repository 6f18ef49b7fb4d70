// The metric families vek exposes: their names, help texts and labels, shared by /metrics (the
// latest entry) and the OpenMetrics export of a store (every entry), so that exported history
// and scraped series are the same series.
#pragma once

#include <string_view>

namespace vek::common::metrics {

struct Family {
  std::string_view name;
  std::string_view help;
};

// Fixed text: every metric name, help text and label below
// Label of every sample: the entry's cluster name.
inline constexpr std::string_view kClusterLabel = "cluster";
// Label of the per-namespace samples: the namespace name.
inline constexpr std::string_view kNamespaceLabel = "namespace";

// Figures of an entry, in the order /metrics shows them.
inline constexpr Family kNamespaceUniqueDataBytes{
    "vek_namespace_unique_data_bytes", "Unique data bytes of a namespace in the latest entry."};
inline constexpr Family kNamespaceMasterObjects{
    "vek_namespace_master_objects", "Master objects of a namespace in the latest entry."};
inline constexpr Family kClusterUniqueDataBytes{
    "vek_cluster_unique_data_bytes", "Unique data bytes of the whole cluster in the latest entry."};
inline constexpr Family kClusterMasterObjects{
    "vek_cluster_master_objects", "Master objects of the whole cluster in the latest entry."};
inline constexpr Family kClusterNodes{"vek_cluster_nodes",
                                      "Nodes of the cluster in the latest entry."};
inline constexpr Family kClusterGeneration{"vek_cluster_generation",
                                           "Cluster generation in the latest entry."};
inline constexpr Family kClusterStable{
    "vek_cluster_stable", "1 when the cluster was stable over the latest measurement, else 0."};
inline constexpr Family kEntryMeasured{
    "vek_entry_measured",
    "1 when the latest measurement obtained the cluster's figures, 0 when it failed."};
inline constexpr Family kEntryErrors{"vek_entry_errors", "Errors recorded in the latest entry."};
inline constexpr Family kEntryTimestamp{
    "vek_entry_timestamp_seconds", "Time of the latest entry, in seconds since the Unix epoch."};

// The agent's own figures (only /metrics has them: a store does not record them).
inline constexpr Family kUptime{"vek_uptime_seconds", "Seconds since the agent process started."};
inline constexpr Family kRecentMissed{"vek_recent_missed_samples",
                                      "Measurements failed since the last successful one."};
inline constexpr Family kMissedSinceStart{"vek_missed_samples_since_start",
                                          "Measurements failed since the process started."};
inline constexpr Family kStoreFailures{
    "vek_store_failures_total",
    "Measurements whose entry could not be opened, written or synced in the store since the "
    "process started."};
inline constexpr Family kBuildInfo{"vek_build_info",
                                   "Always 1; the label version is the agent's version."};
inline constexpr std::string_view kVersionLabel = "version";

}  // namespace vek::common::metrics
