/*
 * Builds the text answers to info commands from a topology snapshot, using free functions that
 * keep no state of their own. ClusterAnswer finds the asking member by id, matches the command and
 * calls the formatter for it. An absent result means the command has no answer here, while an
 * empty string is an answer. Partition ownership follows from a member's position in the list, so
 * nodes answering from the same snapshot agree on the map.
 */
#include "bxsim/cluster_info.h"

#include <openssl/evp.h>

#include <algorithm>

#include "bxsim/info_table.h"

namespace bxsim {
namespace {

const MemberInfo* findMember(const Topology& t, std::uint64_t id) {
  for (const MemberInfo& m : t.members) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::vector<std::string> listeningAddresses(const MemberInfo& m) {
  std::vector<std::string> out;
  if (m.ipv4) out.push_back(HostPort("127.0.0.1", m.port));
  if (m.ipv6) out.push_back(HostPort("::1", m.port));
  return out;
}

std::vector<std::string> addresses(const MemberInfo& m, bool alternate) {
  // Alternate addresses fall back to the access list and that to the listening ones, so a member
  // without alternates answers alt and std alike.
  if (alternate && !m.alternateAddresses.empty()) return m.alternateAddresses;
  if (!m.accessAddresses.empty()) return m.accessAddresses;
  return listeningAddresses(m);
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "gen,port,[[name,tls-name,[host:port,...]],...]" listing every member but `self`.
// Fixed text: the database's peers answer form
std::string peers(const Topology& t, const MemberInfo& self, bool tls, bool alternate) {
  std::string out = std::to_string(t.peersGeneration) + "," + std::to_string(self.port) + ",[";
  if (tls == t.tls) {
    // A flag places the commas because self is skipped and may be the first member, so the loop
    // position cannot tell.
    bool first = true;
    for (const MemberInfo& m : t.members) {
      if (m.id == self.id) continue;
      if (!first) out += ',';
      first = false;
      out += "[" + m.name + "," + (tls ? t.tlsName : "") + ",[" +
             join(addresses(m, alternate), ',') + "]]";
    }
  }
  return out + "]";
}

// Fixed text: the database's service answer form
std::string service(const Topology& t, const MemberInfo& self, bool tls, bool alternate) {
  if (tls != t.tls) return "";
  return join(addresses(self, alternate), ',');
}

int effectiveFactor(const Topology& t, const NamespaceConfig& ns) {
  const int n = static_cast<int>(t.members.size());
  // There cannot be more copies than members: factor 3 with 2 members gives 2. A negative factor
  // gives 0.
  return std::max(0, std::min(ns.replicationFactor, n));
}

// Fixed text: the database's replicas answer form
std::string replicas(const Topology& t, const MemberInfo& self) {
  // The starting 0 is always overwritten, because ClusterAnswer passes a member it found in this
  // same topology.
  int selfIndex = 0;
  for (std::size_t i = 0; i < t.members.size(); ++i) {
    if (t.members[i].id == self.id) selfIndex = static_cast<int>(i);
  }
  std::string out;
  for (const NamespaceConfig& ns : t.namespaces) {
    const int factor = effectiveFactor(t, ns);
    if (!out.empty()) out += ';';
    out += ns.name + ":0," + std::to_string(factor);
    for (int r = 0; r < factor; ++r) {
      // One bit per partition, highest bit first: partition 10 is in byte 1 and sets 0x80 >> 2,
      // which is 0x20. Each replica number gets its own bitmap, marking the partitions this member
      // holds in that role.
      std::string bitmap(kPartitions / 8, '\0');
      const std::vector<int> owners = PartitionOwners(t, ns, r);
      for (int p = 0; p < kPartitions; ++p) {
        if (owners[p] == selfIndex)
          bitmap[p / 8] = static_cast<char>(bitmap[p / 8] | (0x80 >> (p % 8)));
      }
      out += "," + Base64(bitmap);
    }
  }
  return out;
}

// Fixed text: the database's racks answer form
std::string racks(const Topology& t) {
  std::string out;
  for (const NamespaceConfig& ns : t.namespaces) {
    // The ordered map lists racks by ascending number, as in ns=test:rack_0=A,B:rack_1=C.
    std::map<int, std::vector<std::string>> byRack;
    for (const MemberInfo& m : t.members) byRack[m.rack].push_back(m.name);
    if (!out.empty()) out += ';';
    out += "ns=" + ns.name;
    for (const auto& [rack, names] : byRack)
      out += ":rack_" + std::to_string(rack) + "=" + join(names, ',');
  }
  return out;
}

// Fixed text: statistic names of the database's namespace answer
Stats namespaceStats(const Topology& t, const MemberInfo& self, const NamespaceConfig& ns) {
  Stats stats{{"replication-factor", std::to_string(ns.replicationFactor)},
              {"effective_replication_factor", std::to_string(effectiveFactor(t, ns))},
              {"master_objects", "0"},
              {"objects", "0"}};
  // Later writes win: the defaults, then the namespace's statistics, then the member's own.
  // Overriding the replication-factor text here changes only what is reported, since ownership is
  // computed from the configured number.
  for (const auto& [k, v] : ns.stats) stats[k] = v;
  if (auto it = self.namespaceStats.find(ns.name); it != self.namespaceStats.end()) {
    for (const auto& [k, v] : it->second) stats[k] = v;
  }
  return stats;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Every 3 bytes begun become 4 characters, and EVP_EncodeBlock also writes a terminating zero,
  // hence the extra one. For 4 bytes that is 9, cut back to 8 by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HostPort(std::string_view host, std::uint16_t port) {
  const std::string h(host);
  // An IPv6 address needs brackets to set its colons apart from the port, so ::1 with 3000 gives
  // [::1]:3000. Pass the bare address, since a host containing a colon is always wrapped.
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
}

std::vector<int> PartitionOwners(const Topology& t, const NamespaceConfig& ns, int replica) {
  const int n = static_cast<int>(t.members.size());
  std::vector<int> owners(kPartitions, -1);
  // Also protects the modulo below: without members the effective factor is 0, so every replica
  // number is turned away and n is never used as zero.
  if (replica < 0 || replica >= effectiveFactor(t, ns)) return owners;
  // Replicas of a partition go to neighbouring members, and distinct ones because replica is below
  // n. With 3 members partition 4 has its first copy on 4 % 3 = 1 and its second on 5 % 3 = 2.
  for (int p = 0; p < kPartitions; ++p) owners[p] = (p + replica) % n;
  return owners;
}

// Fixed text: the database's info command names and statistic names
std::optional<std::string> ClusterAnswer(const Topology& t, std::uint64_t selfId,
                                         std::string_view command) {
  const MemberInfo* self = findMember(t, selfId);
  // Happens for a node that is not announced yet or has been removed from the cluster.
  if (self == nullptr) return std::nullopt;
  const MemberInfo& m = *self;
  if (command == "build") return m.build;
  if (command == "features") return m.features;
  if (command == "partition-generation") return std::to_string(t.partitionGeneration);
  if (command == "peers-generation") return std::to_string(t.peersGeneration);
  if (command == "cluster-name") return t.clusterName;
  if (command == "partitions") return std::to_string(kPartitions);
  // Matches by prefix, so arguments after the command name are accepted and ignored.
  if (command.starts_with("cluster-stable")) return m.clusterKey.value_or(t.clusterKey);
  if (command == "replicas") return replicas(t, m);
  if (command == "racks:") return racks(t);
  // Tries the four suffixes clear-std, clear-alt, tls-std and tls-alt for both command families.
  for (bool tls : {false, true}) {
    for (bool alt : {false, true}) {
      const std::string suffix = std::string(tls ? "tls-" : "clear-") + (alt ? "alt" : "std");
      if (command == "peers-" + suffix) return peers(t, m, tls, alt);
      if (command == "service-" + suffix) return service(t, m, tls, alt);
    }
  }
  if (command == "namespaces") {
    std::vector<std::string> names;
    for (const NamespaceConfig& ns : t.namespaces) names.push_back(ns.name);
    return join(names, ';');
  }
  if (command.starts_with("namespace/")) {
    // 10 is the length of "namespace/". The rest must equal a configured name exactly.
    const std::string_view name = command.substr(10);
    for (const NamespaceConfig& ns : t.namespaces) {
      if (ns.name == name) return JoinStats(namespaceStats(t, m, ns));
    }
    return std::nullopt;
  }
  if (command == "get-config") {
    return JoinStats({{"cluster-name", t.clusterName},
                      {"service-threads", "4"},
                      {"proto-fd-max", "15000"},
                      {"node-id", m.name}});
  }
  if (command == "statistics") {
    // The key uses the same fallback as cluster-stable, so one member gives the same key in both
    // answers.
    return JoinStats({{"cluster_size", std::to_string(t.members.size())},
                      {"cluster_generation", std::to_string(t.clusterGeneration)},
                      {"cluster_key", m.clusterKey.value_or(t.clusterKey)},
                      {"cluster_name", t.clusterName},
                      {"cluster_integrity", "true"}});
  }
  // Some commands, "node" among them, are not matched above, and the caller has to deal with the
  // absent result.
  return std::nullopt;
}

}  // namespace bxsim
