// bxsim::Cluster — several simulated nodes that know each other. Each member answers the
// cluster's info commands (see cluster_info.h): "node", "build", "features", the generations,
// services and peers (clear/TLS, std/alt), "replicas" with the 4096 partitions spread by
// replication factor, "racks:", "cluster-stable:", "cluster-name", "get-config", "statistics",
// "namespaces" and "namespace/<ns>". Exact entries set on a member's Node (Node::SetInfo) take
// precedence, so a test can make one member answer anything.
//
// Membership changes (AddNode, RemoveNode, RenameNode) bump the cluster, peers and partition
// generations as a real cluster would, so a client's discovery sees them. All members share one
// Auth (users, sessions) and, when set, one TLS configuration.
//
// Thread-safe. Members are shared_ptrs: a removed node stays valid for whoever holds it, but is
// stopped. Stop() and the destructor stop every member and join all threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bxsim/cluster_info.h"
#include "bxsim/node.h"

namespace bxsim {

struct ClusterOptions {
  std::string name = "bxsim";
  std::string clusterKey;  // generated (12 hex digits) when empty
  std::vector<NamespaceConfig> namespaces;
  bool security = false;
  std::vector<std::pair<std::string, std::string>> users;  // user, password
  std::optional<std::chrono::seconds> sessionTtl = std::chrono::hours(24);
  std::optional<TlsSettings> tls;
  std::string tlsName = "bxsim.test";  // the TLS name peers are announced with
  bool ipv6 = false;                   // members also listen on ::1
};

struct MemberConfig {
  std::string name;  // generated when empty
  std::uint16_t port = 0;
  std::string build = "7.0.0.1";
  // Fixed text: the database's feature names
  std::string features = "pscans;query-show;batch-any;pquery";
  int rack = 0;
  std::vector<std::string> accessAddresses;
  std::vector<std::string> alternateAddresses;
  std::map<std::string, Stats> namespaceStats;  // per-namespace overrides
  std::map<std::string, std::string> info;      // extra exact info entries
  Faults faults;
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts every member. Fails with the first member that cannot start (the others keep running
  // until Stop).
  std::expected<void, std::string> Start();
  void Stop();

  // A member joins: made, configured, started when the cluster runs, and announced to the others.
  std::expected<std::shared_ptr<Node>, std::string> AddNode(MemberConfig config = {});
  // `count` members with default settings.
  std::expected<void, std::string> AddNodes(int count);
  // A member leaves: no longer announced, then stopped. False when there is no such member.
  bool RemoveNode(const std::string& name);
  // The member reports a new name; peers announce it under the new name.
  bool RenameNode(const std::string& name, const std::string& newName);
  // Changes the cluster key (all members) or one member's key (a member that disagrees).
  void SetClusterKey(std::string key);
  bool SetMemberClusterKey(const std::string& name, std::optional<std::string> key);
  void SetNamespace(NamespaceConfig ns);
  bool SetMemberNamespaceStats(const std::string& name, const std::string& ns, Stats stats);
  // Bumps the generations without a membership change (e.g. a migration).
  void BumpGenerations();

  std::shared_ptr<Node> GetNode(const std::string& name) const;
  std::vector<std::shared_ptr<Node>> Nodes() const;  // in order of joining
  // "127.0.0.1:port" of every member, in order of joining.
  std::vector<std::string> Seeds() const;
  Topology Snapshot() const;
  std::shared_ptr<Auth> GetAuth() const { return auth_; }

 private:
  struct Member {
    std::uint64_t id;
    std::shared_ptr<Node> node;
    MemberInfo info;
  };
  // Rebuilds the published topology; `membership` bumps the generations. Called with mu_ held.
  void publish(bool membership);
  Member* find(const std::string& name);
  const Member* find(const std::string& name) const;

  ClusterOptions options_;
  std::shared_ptr<Auth> auth_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::uint64_t nextId_ = 1;
  std::vector<Member> members_;
  Topology base_;  // everything but `members`
  // The topology members answer from, replaced as a whole; shared with the members' info
  // providers, which may outlive the cluster in a node someone still holds.
  struct Published {
    std::mutex mu;
    std::shared_ptr<const Topology> current;
  };
  std::shared_ptr<Published> published_;
};

}  // namespace bxsim
