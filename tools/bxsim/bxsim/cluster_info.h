// The info commands a cluster member answers from the cluster's current shape: identity,
// generations, services and peers, partition ownership ("replicas"), racks, cluster key, name,
// configuration, statistics and namespaces. Pure functions over an immutable snapshot; safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bxsim {

inline constexpr int kPartitions = 4096;

using Stats = std::map<std::string, std::string>;

struct NamespaceConfig {
  std::string name;
  int replicationFactor = 2;
  Stats stats;  // reported by every node unless a node overrides a key
};

struct MemberInfo {
  std::uint64_t id = 0;  // stable across renames
  std::string name;
  std::uint16_t port = 0;
  bool ipv4 = true;
  bool ipv6 = false;
  std::string build = "7.0.0.1";
  // Fixed text: the database's feature names
  std::string features = "pscans;query-show;batch-any;pquery";
  int rack = 0;
  std::vector<std::string> accessAddresses;     // "host:port" texts; empty: the listening ones
  std::vector<std::string> alternateAddresses;  // for the "-alt" commands; empty: as above
  std::optional<std::string> clusterKey;        // overrides the cluster's key
  std::map<std::string, Stats> namespaceStats;  // per-namespace overrides
};

struct Topology {
  std::string clusterName = "bxsim";
  std::string clusterKey;
  bool tls = false;
  std::string tlsName;
  std::int64_t clusterGeneration = 1;
  std::int64_t peersGeneration = 1;
  std::int64_t partitionGeneration = 1;
  std::vector<NamespaceConfig> namespaces;
  std::vector<MemberInfo> members;  // sorted by name
};

// The answer of member `self` to `command`, or nullopt when the command is not one the cluster
// generates (or `self` is not a member).
std::optional<std::string> ClusterAnswer(const Topology& topology, std::uint64_t self,
                                         std::string_view command);

// Replica `replica` of namespace `ns` over the members: partition p belongs to the member at
// position (p + replica) mod n of the name-ordered list, for replica < min(factor, n). Returns
// the owner's index per partition, or -1 when the replica does not exist.
std::vector<int> PartitionOwners(const Topology& topology, const NamespaceConfig& ns, int replica);

// Standard base64 of `bytes`.
std::string Base64(std::string_view bytes);

// "host:port" for an address literal ("[::1]:3000" for IPv6).
std::string HostPort(std::string_view host, std::uint16_t port);

}  // namespace bxsim
