// The unique-data calculation: master objects and unique data bytes per namespace and for the
// whole cluster, with replication taken out, compression undone and per-record overhead
// subtracted.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/info_types.h"

namespace vek::client {

struct UniqueData {
  std::int64_t MasterObjects = 0;
  std::int64_t UniqueDataBytes = 0;  // can be negative
  bool operator==(const UniqueData&) const = default;
};

struct ClusterUniqueData {
  UniqueData Total;
  std::optional<std::map<std::string, UniqueData>> Namespaces;  // absent when not computed
};

// The answer of Client::UniqueData: the figures, and the errors that kept them from being
// computed (empty on success).
struct UniqueDataResult {
  ClusterUniqueData figures;
  std::vector<std::string> errors;
};

// Computes the figures. On failure returns a zero total, the namespaces finished before it, and
// one error; otherwise the total, every namespace, and no error.
struct CalcResult {
  UniqueData sum;
  std::map<std::string, UniqueData> perNamespace;
  std::vector<std::string> errors;
};
CalcResult calcUniqueData(const hostNamespaceStatistics& namespaceHostsStats,
                          const std::map<std::string, std::string>& hostBuilds);

// Record overhead per master object for a server build: 35 below 6.0.0, 39 from 6.0.0 on.
// Error: "unable to parse version: ..." for a build text that is not a version.
std::expected<double, std::string> calcRecordOverhead(std::string_view build);

// A parsed version: its numbers (at least three), pre-release and build metadata.
struct Version {
  std::vector<std::int64_t> numbers;
  std::string preRelease;
  std::string metadata;
};
// Errors: "Malformed version: <text>", "Error parsing version: <reason>".
std::expected<Version, std::string> ParseVersion(std::string_view text);
// -1, 0 or 1. Build metadata never counts; a pre-release sorts before the release of the same
// numbers, and two pre-releases of the same numbers compare equal.
int CompareVersions(const Version& a, const Version& b);

}  // namespace vek::client
