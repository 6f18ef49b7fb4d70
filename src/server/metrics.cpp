// /metrics: one fresh set of metric families per scrape, serialized by prometheus-cpp.
#include "server/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <sstream>
#include <utility>
#include <vector>

#include "common/latest_entry.h"
#include "common/metric_families.h"
#include "common/state.h"
#include "log/logger.h"

namespace vek::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using Labels = std::vector<ClientMetric::Label>;

// Builds the families in a fixed order; families that end up without samples are dropped.
class Exposition {
 public:
  explicit Exposition(std::string cluster) : cluster_(std::move(cluster)) {}

  // Starts a family (a gauge unless told); the following Add calls put samples in it.
  void Family(const common::metrics::Family& def,
              prometheus::MetricType type = prometheus::MetricType::Gauge) {
    // The new family goes to the back of families_, which is where Add looks for it, so call order
    // alone ties samples to their family and also fixes the output order.
    MetricFamily family;
    family.name = std::string(def.name);
    family.help = std::string(def.help);
    family.type = type;
    families_.push_back(std::move(family));
  }

  // Needs an earlier Family call, because back() on an empty vector is undefined. The cluster
  // label goes first on every sample, ahead of the extra ones.
  void Add(double value, Labels extra = {}) {
    ClientMetric metric;
    metric.label.push_back({std::string(common::metrics::kClusterLabel), cluster_});
    for (auto& label : extra) metric.label.push_back(std::move(label));
    // The serializer reads the member that matches the family's type, so a value stored in the
    // other one would be printed as 0.
    if (families_.back().type == prometheus::MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    families_.back().metric.push_back(std::move(metric));
  }

  // A figure recorded as -1 was not obtained by the measurement.
  void AddFigure(std::int64_t value, Labels extra = {}) {
    // Zero is a real figure and is kept. If every figure of a family is negative, the family stays
    // empty and Text drops it.
    if (value >= 0) Add(static_cast<double>(value), std::move(extra));
  }

  std::string Text() {
    // Must run before serializing, otherwise a family without samples would still print its help
    // and type lines.
    std::erase_if(families_, [](const MetricFamily& f) { return f.metric.empty(); });
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families_);
    return std::move(out).str();
  }

 private:
  std::string cluster_;
  std::vector<MetricFamily> families_;
};

// The latest entry as the route sees it (see StorePathFunc).
std::shared_ptr<const common::Entry> latestEntry(const StorePathFunc& storePath) {
  // A published entry wins, and the store file is read only when there is none.
  if (auto published = common::Latest().Get()) return published;
  if (!storePath) return nullptr;
  auto last = common::ReadLastEntry(storePath());
  if (!last) {
    // Fixed text
    log::Debug("No latest entry for the metrics: {}", last.error().Message());
    return nullptr;
  }
  // The read can succeed and still yield no entry, which gives null just as a failed read does.
  if (!*last) return nullptr;
  return std::make_shared<const common::Entry>(std::move(**last));
}

}  // namespace

// A null entry leaves out the cluster's families and keeps the agent's, so a scrape gets an answer
// before any entry exists.
std::string MetricsText(const common::Entry* entry, const AgentFigures& agent,
                        const std::optional<std::string>& knownClusterName) {
  namespace m = common::metrics;
  std::string cluster = entry ? entry->ClusterName : std::string();
  // Only the placeholder name is replaced; a real name in the entry is kept even when
  // knownClusterName differs.
  if (entry && cluster == common::kUnknownClusterName && knownClusterName) {
    cluster = *knownClusterName;
  }
  Exposition x(std::move(cluster));
  if (entry) {
    const common::MeasuredFigures figures = common::MeasuredFiguresOf(*entry);
    // Takes a function that picks one figure per namespace, and adds a sample for each to the
    // family started just before the call. Without measured namespaces it adds nothing.
    const auto namespaces = [&](auto figure) {
      if (!figures.measuredNamespaces) return;
      for (const auto& [name, ns] : *figures.measuredNamespaces) {
        x.AddFigure(figure(ns), {{std::string(m::kNamespaceLabel), name}});
      }
    };
    x.Family(m::kNamespaceUniqueDataBytes);
    namespaces([](const common::NamespaceEntry& ns) { return ns.UniqueDataBytes; });
    x.Family(m::kNamespaceMasterObjects);
    namespaces([](const common::NamespaceEntry& ns) { return ns.MasterObjects; });
    x.Family(m::kClusterUniqueDataBytes);
    x.AddFigure(figures.totalUniqueDataBytes);
    x.Family(m::kClusterMasterObjects);
    x.AddFigure(figures.totalMasterObjects);
    x.Family(m::kClusterNodes);
    x.AddFigure(entry->NodeCount);
    x.Family(m::kClusterGeneration);
    x.AddFigure(entry->ClusterGeneration);
    // With no node to ask, no check ran: the recorded flag says nothing about the cluster.
    if (entry->NodeCount > 0) {
      x.Family(m::kClusterStable);
      x.Add(entry->ClusterStable ? 1 : 0);
    }
    x.Family(m::kEntryMeasured);
    x.Add(figures.Measured() ? 1 : 0);
    x.Family(m::kEntryErrors);
    // A null Errors counts as 0, so this family is present whenever there is an entry.
    x.Add(static_cast<double>(entry->Errors ? entry->Errors->size() : 0));
    x.Family(m::kEntryTimestamp);
    // Dividing by the double 1e9 keeps the fraction: nanos of 250000000 adds 0.25.
    x.Add(static_cast<double>(entry->Time.instant.time_since_epoch().count()) +
          entry->Time.nanos / 1e9);
  }
  x.Family(m::kUptime);
  x.Add(static_cast<double>(agent.uptimeSeconds));
  x.Family(m::kRecentMissed);
  x.Add(static_cast<double>(agent.recentMissed));
  x.Family(m::kMissedSinceStart);
  x.Add(static_cast<double>(agent.totalMissed));
  x.Family(m::kStoreFailures, prometheus::MetricType::Counter);
  x.Add(static_cast<double>(agent.storeFailures));
  x.Family(m::kBuildInfo);
  // The value is a constant 1; the information is in the version label.
  x.Add(1, {{std::string(m::kVersionLabel), agent.version}});
  return x.Text();
}

HandlerFunc MetricsRoute(const RouteDeps& deps) {
  // Holds its own reference to the entry handler, so the route stays valid after deps is gone. A
  // File error becomes an empty path.
  StorePathFunc storePath = [entries = deps.entries] {
    return entries->File().value_or(std::string());
  };
  return [storePath = std::move(storePath), version = deps.version](Context& c) {
    const common::AgentState& state = common::State();
    // The steady clock keeps uptime from jumping when the system time is set. The cast truncates,
    // so 59.9 s reports 59.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - state.startTime);
    const AgentFigures agent{.uptimeSeconds = uptime.count(),
                             .recentMissed = state.recentMissedSamples.load(),
                             .totalMissed = state.totalMissedSamples.load(),
                             .storeFailures = state.storeFailures.load(),
                             .version = version};
    // This shared pointer keeps the entry alive while MetricsText works on the raw pointer, even
    // if a newer one is published meanwhile.
    auto entry = latestEntry(storePath);
    std::optional<std::string> known;
    if (entry && entry->ClusterName == common::kUnknownClusterName) {
      known = common::Latest().KnownClusterName([&]() -> std::optional<std::string> {
        if (!storePath) return std::nullopt;
        // A failed read and a store without a known name both end as nullopt, in which case the
        // placeholder stays in the label.
        auto name = common::ReadLastClusterName(storePath());
        return name ? *name : std::nullopt;
      });
    }
    Response& r = c.response();
    r.status = 200;
    r.contentType = std::string(kMetricsContentType);
    r.body = MetricsText(entry.get(), agent, known);
  };
}

}  // namespace vek::server
