// The Prometheus exposition of the agent at /metrics: the figures of the latest entry, the
// agent's state and its version, as gauges (and one counter) in the text format 0.0.4.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/entry.h"
#include "server/handler.h"
#include "server/router.h"

namespace vek::server {

// The Content-Type of the exposition.
// Fixed text
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What one scrape shows besides the entry: the agent state and the build.
struct AgentFigures {
  // Whole seconds since the agent started, on the clock of /v1/health's hours_since_start (which
  // is this divided by 3600): Prometheus wants the base unit, and promtool rejects "hours".
  std::int64_t uptimeSeconds = 0;
  std::int64_t recentMissed = 0;
  std::int64_t totalMissed = 0;
  std::int64_t storeFailures = 0;  // entries the store could not take (a counter)
  std::string version;
};

// The exposition text of `entry` (null: no entry is known yet, so only the agent's own gauges
// appear) and `agent`. Every sample carries the label cluster="<the entry's cluster name>"
// ("" without an entry), or `knownClusterName` when the entry's name is "N/A" (its name query
// failed) and a real name is known, so that a failed measurement does not move the series;
// per-namespace samples add namespace="<name>". A figure that was not measured
// (common::MeasuredFiguresOf: -1, or the zeros of a failed measurement in an older store) is
// left out rather than shown as a value; vek_entry_measured says whether the cluster's figures
// were measured, and vek_cluster_stable is left out when the entry knew no node. Cannot fail.
std::string MetricsText(const common::Entry* entry, const AgentFigures& agent,
                        const std::optional<std::string>& knownClusterName = std::nullopt);

// Where the route finds the latest entry: the process's snapshot (common::Latest) when a
// measurement of this process has published one, otherwise the last entry of the store at the
// path `storePath` returns, read backward (common::ReadLastEntry). A store that cannot be read
// leaves the entry out; the failure is logged at debug level only, since a scrape may come
// every few seconds.
using StorePathFunc = std::function<std::string()>;

// The handler of GET /metrics (outside /v1, a quick route): the store path is that of
// `deps.entries`, and `deps.version` the label of vek_build_info.
HandlerFunc MetricsRoute(const RouteDeps& deps);

}  // namespace vek::server
