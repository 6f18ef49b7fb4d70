#include "client/unique_data.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "client/client.h"
#include "client/util.h"
#include "log/logger.h"

namespace vek::client {
namespace {

// Fixed text: the server's statistic names
constexpr std::string_view kReplicationNames[] = {"effective_replication_factor",
                                                  "replication-factor", "repl-factor"};
constexpr std::string_view kMasterObjectNames[] = {"master_objects", "master-objects"};
constexpr std::string_view kCompressionNames[] = {
    "data_compression_ratio", "device_compression_ratio", "pmem_compression_ratio"};
constexpr std::string_view kUsedBytesNames[] = {"data_used_bytes", "device_used_bytes",
                                                "pmem_used_bytes"};

// The value of the first of `names` present in `stats`.
template <std::size_t N>
const std::string* findStat(const StringMap& stats, const std::string_view (&names)[N]) {
  for (std::string_view name : names) {
    auto it = stats.find(std::string(name));
    if (it != stats.end()) return &it->second;
  }
  return nullptr;
}

// A number in decimal or exponent notation, within the range of a double.
std::optional<double> parseFloat(const std::string& text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

struct Failure {
  std::string text;
  bool masterObjectsMissing = false;
};

// What one node adds to its namespace.
struct NodeFigures {
  double replicationFactor = 0;  // 0: the node holds no copy and adds nothing
  std::int64_t masterObjects = 0;
  double usedBytes = 0;       // memory and uncompressed storage bytes
  double recordOverhead = 0;  // master objects times the overhead per object of its build
};

// The statistics of one namespace on one node, read in the order the checks are specified.
class NodeStatistics {
 public:
  NodeStatistics(const std::string& ns, const std::string& host, const StringMap& stats)
      : ns_(ns), host_(host), stats_(stats) {}

  // "could not <verb> <what> for host <host> namespace <ns>"
  Failure failure(std::string_view verb, std::string_view what) const {
    // Fixed text
    return {fmt::format("could not {} {} for host {} namespace {}", verb, what, host_, ns_)};
  }
  // The first of `names` present, as a number: nullopt when none is present; a failure
  // "could not parse <what> ..." when it is not a number, or not above `above` when given.
  template <std::size_t N>
  std::expected<std::optional<double>, Failure> number(
      const std::string_view (&names)[N], std::string_view what,
      std::optional<double> above = std::nullopt) const {
    const std::string* text = findStat(stats_, names);
    if (text == nullptr) return std::nullopt;
    auto value = parseFloat(*text);
    if (!value || (above && *value <= *above)) return std::unexpected(failure("parse", what));
    return value;
  }
  const StringMap& stats() const { return stats_; }

 private:
  const std::string& ns_;
  const std::string& host_;
  const StringMap& stats_;
};

// One node's figures for namespace `ns`, `seenFactor` being the namespace's replication factor
// so far (-1: none yet). Fails with the first check that does not pass.
// Fixed text: statistic names and messages ("replications factors" kept)
std::expected<NodeFigures, Failure> nodeFigures(const std::string& ns, const std::string& host,
                                                const StringMap& stats,
                                                const std::map<std::string, std::string>& builds,
                                                double seenFactor) {
  const NodeStatistics node(ns, host, stats);
  NodeFigures figures;
  auto rf = node.number(kReplicationNames, "replication factor");
  if (!rf) return std::unexpected(rf.error());
  if (!*rf) return std::unexpected(node.failure("find", "replication factor"));
  figures.replicationFactor = **rf;
  if (figures.replicationFactor == 0) return figures;  // the node holds no copy
  if (seenFactor != -1 && seenFactor != figures.replicationFactor) {
    return std::unexpected(
        Failure{fmt::format("found inconsistent replications factors for namespace {}", ns)});
  }

  const std::string* moText = findStat(stats, kMasterObjectNames);
  if (moText == nullptr) {
    Failure missing = node.failure("find", "master objects");
    missing.masterObjectsMissing = true;
    return std::unexpected(std::move(missing));
  }
  auto masterObjects = parseDecimalInt64(*moText);
  if (!masterObjects) return std::unexpected(node.failure("parse", "master objects"));
  figures.masterObjects = *masterObjects;

  // A ratio of zero or less would make the uncompressed size infinite or negative and spread
  // into every figure; such a node's statistics cannot be measured.
  auto compression = node.number(kCompressionNames, "storage-engine compression_ratio", 0);
  if (!compression) return std::unexpected(compression.error());
  auto used = node.number(kUsedBytesNames, "storage-engine used_bytes");
  if (!used) return std::unexpected(used.error());
  const double storageBytes = used->value_or(0) / compression->value_or(1);

  double memoryBytes = 0;
  if (storageBytes == 0) {
    for (std::string_view name : {"memory_used_data_bytes", "memory_used_index_bytes"}) {
      const std::string_view names[] = {name};
      auto bytes = node.number(names, name);
      if (!bytes) return std::unexpected(bytes.error());
      memoryBytes += bytes->value_or(0);
    }
  }

  auto build = builds.find(host);
  if (build == builds.end()) {
    return std::unexpected(
        Failure{fmt::format("could not find host {} in cluster build responses", host)});
  }
  auto overhead = calcRecordOverhead(build->second);
  if (!overhead) {
    return std::unexpected(
        Failure{fmt::format("could not calculate record overhead: {}", overhead.error())});
  }
  figures.usedBytes = memoryBytes + storageBytes;
  figures.recordOverhead = static_cast<double>(figures.masterObjects) * *overhead;
  return figures;
}

}  // namespace

// Fixed text: the debug messages
CalcResult calcUniqueData(const hostNamespaceStatistics& namespaceHostsStats,
                          const std::map<std::string, std::string>& hostBuilds) {
  CalcResult result;
  std::int64_t totalMasterObjects = 0;
  double totalUniqueData = 0;

  for (const auto& [ns, hosts] : namespaceHostsStats) {
    std::int64_t masterObjects = 0;
    double replicationFactor = -1;
    double usedBytes = 0;
    double recordOverhead = 0;

    for (const auto& [host, stats] : hosts) {
      auto node = nodeFigures(ns, host, stats, hostBuilds, replicationFactor);
      if (!node) {
        result.errors = {node.error().text};
        if (node.error().masterObjectsMissing) {
          log::Debug("Exiting with result {}, [{}]\n", totalUniqueData, node.error().text);
        } else {
          log::Debug("Exiting with error [{}]\n", node.error().text);
        }
        result.sum = {};
        return result;
      }
      if (node->replicationFactor == 0) continue;
      replicationFactor = node->replicationFactor;
      masterObjects += node->masterObjects;
      usedBytes = node->usedBytes + usedBytes;
      recordOverhead = node->recordOverhead + recordOverhead;
    }

    double uniqueData = replicationFactor > 0 ? usedBytes / replicationFactor - recordOverhead : 0;
    result.perNamespace[ns] = {masterObjects, static_cast<std::int64_t>(std::round(uniqueData))};
    totalMasterObjects += masterObjects;
    totalUniqueData += uniqueData;
  }
  result.sum = {totalMasterObjects, static_cast<std::int64_t>(std::round(totalUniqueData))};
  return result;
}

// Fixed text: the messages
UniqueDataResult Client::UniqueData() const {
  log::Debug("Entering");
  std::mutex mu;
  std::vector<std::string> errors;
  auto addErrors = [&](const hostErrors& failed) {
    std::lock_guard lock(mu);
    for (const auto& [host, err] : failed) {
      errors.push_back(
          fmt::format("failed to retrieve namespace stats from node {} : {}", host, err));
    }
  };
  hostNamespaceStatistics stats;
  std::map<std::string, std::string> builds;
  {
    // A fault in either gather is rethrown here, after both have ended.
    Workers gathers(startThread_);
    gathers.Start([&] {
      auto [answers, failed] = namespaceStats();
      stats = std::move(answers);
      addErrors(failed);
    });
    gathers.Start([&] {
      auto [answers, failed] = Build();
      builds = std::move(answers);
      addErrors(failed);
    });
    gathers.Wait();
  }
  if (!errors.empty()) {
    log::Debug("Exiting with error [{}]\n", fmt::join(errors, " "));
    return {.figures = ClusterUniqueData{}, .errors = std::move(errors)};
  }

  hostNamespaceStatistics byNamespace;
  for (auto& [host, namespaces] : stats) {
    for (auto& [ns, values] : namespaces) byNamespace[ns][host] = std::move(values);
  }
  CalcResult calc = calcUniqueData(byNamespace, builds);
  ClusterUniqueData result{calc.sum, std::move(calc.perNamespace)};
  log::Debug("Exiting with result {{{} {}}}, [{}]\n", result.Total.MasterObjects,
             result.Total.UniqueDataBytes, fmt::join(calc.errors, " "));
  return {.figures = std::move(result), .errors = std::move(calc.errors)};
}

}  // namespace vek::client
