#include "client/unique_data.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "client/client.h"
#include "client/util.h"
#include "log/logger.h"

namespace vek::client {
namespace {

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

const std::string* findStat(const StringMap& stats, std::string_view name) {
  auto it = stats.find(std::string(name));
  return it == stats.end() ? nullptr : &it->second;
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

}  // namespace

CalcResult calcUniqueData(const namespaceHostStatistics& namespaceHostsStats,
                          const std::map<std::string, std::string>& hostBuilds) {
  CalcResult result;
  std::int64_t totalMasterObjects = 0;
  double totalUniqueData = 0;

  auto fail = [&](Failure failure) {
    result.errors = {failure.text};
    if (failure.masterObjectsMissing) {
      log::Debug("Exiting with result {}, [{}]\n", totalUniqueData, failure.text);
    } else {
      log::Debug("Exiting with error [{}]\n", failure.text);
    }
    result.sum = {};
    return result;
  };

  for (const auto& [ns, hosts] : namespaceHostsStats) {
    std::int64_t masterObjects = 0;
    double replicationFactor = -1;
    double usedBytes = 0;
    double recordOverhead = 0;

    for (const auto& [host, stats] : hosts) {
      const std::string* rfText = findStat(stats, kReplicationNames);
      if (rfText == nullptr) {
        return fail(
            {fmt::format("could not find replication factor for host {} namespace {}", host, ns)});
      }
      auto rf = parseFloat(*rfText);
      if (!rf) {
        return fail(
            {fmt::format("could not parse replication factor for host {} namespace {}", host, ns)});
      }
      if (*rf == 0) continue;  // the node holds no copy: it adds nothing
      if (replicationFactor != -1 && replicationFactor != *rf) {
        return fail({fmt::format("found inconsistent replications factors for namespace {}", ns)});
      }
      replicationFactor = *rf;

      const std::string* moText = findStat(stats, kMasterObjectNames);
      if (moText == nullptr) {
        return fail(
            {fmt::format("could not find master objects for host {} namespace {}", host, ns),
             true});
      }
      auto nodeMasterObjects = parseDecimalInt64(*moText);
      if (!nodeMasterObjects) {
        return fail(
            {fmt::format("could not parse master objects for host {} namespace {}", host, ns)});
      }
      masterObjects += *nodeMasterObjects;

      double compression = 1;
      if (const std::string* text = findStat(stats, kCompressionNames)) {
        auto ratio = parseFloat(*text);
        // A ratio of zero or less would make the uncompressed size infinite or negative and
        // spread into every figure; such a node's statistics cannot be measured.
        if (!ratio || *ratio <= 0) {
          return fail({fmt::format(
              "could not parse storage-engine compression_ratio for host {} namespace {}", host,
              ns)});
        }
        compression = *ratio;
      }
      double nodeUsed = 0;
      if (const std::string* text = findStat(stats, kUsedBytesNames)) {
        auto used = parseFloat(*text);
        if (!used) {
          return fail({fmt::format(
              "could not parse storage-engine used_bytes for host {} namespace {}", host, ns)});
        }
        nodeUsed = *used;
      }
      double storageBytes = nodeUsed / compression;

      double memoryBytes = 0;
      if (storageBytes == 0) {
        if (const std::string* text = findStat(stats, "memory_used_data_bytes")) {
          auto data = parseFloat(*text);
          if (!data) {
            return fail({fmt::format(
                "could not parse memory_used_data_bytes for host {} namespace {}", host, ns)});
          }
          memoryBytes += *data;
        }
        if (const std::string* text = findStat(stats, "memory_used_index_bytes")) {
          auto index = parseFloat(*text);
          if (!index) {
            return fail({fmt::format(
                "could not parse memory_used_index_bytes for host {} namespace {}", host, ns)});
          }
          memoryBytes += *index;
        }
      }

      auto build = hostBuilds.find(host);
      if (build == hostBuilds.end()) {
        return fail({fmt::format("could not find host {} in cluster build responses", host)});
      }
      auto overhead = calcRecordOverhead(build->second);
      if (!overhead) {
        return fail({fmt::format("could not calculate record overhead: {}", overhead.error())});
      }

      usedBytes = (memoryBytes + storageBytes) + usedBytes;
      recordOverhead = (static_cast<double>(*nodeMasterObjects) * *overhead) + recordOverhead;
    }

    double uniqueData = replicationFactor > 0 ? usedBytes / replicationFactor - recordOverhead : 0;
    result.perNamespace[ns] = {masterObjects, static_cast<std::int64_t>(std::round(uniqueData))};
    totalMasterObjects += masterObjects;
    totalUniqueData += uniqueData;
  }
  result.sum = {totalMasterObjects, static_cast<std::int64_t>(std::round(totalUniqueData))};
  return result;
}

std::pair<ClusterUniqueData, std::vector<std::string>> Client::UniqueData() const {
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
    return {ClusterUniqueData{}, std::move(errors)};
  }

  namespaceHostStatistics byNamespace;
  for (auto& [host, namespaces] : stats) {
    for (auto& [ns, values] : namespaces) byNamespace[ns][host] = std::move(values);
  }
  CalcResult calc = calcUniqueData(byNamespace, builds);
  ClusterUniqueData result{calc.sum, std::move(calc.perNamespace)};
  log::Debug("Exiting with result {{{} {}}}, [{}]\n", result.Total.MasterObjects,
             result.Total.UniqueDataBytes, fmt::join(calc.errors, " "));
  return {std::move(result), std::move(calc.errors)};
}

}  // namespace vek::client
