// ClusterContext: what a cluster's nodes and validators read from their cluster.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brontavix/client_policy.h"
#include "brontavix/guarded.h"
#include "brontavix/info_policy.h"
#include "brontavix/resolver.h"

namespace brontavix {

// The settings and shared counters of one cluster that its nodes and validators need: the
// cluster's copy of the ClientPolicy (defaults applied), the info timeout of tend requests, the
// stored password hash, the cluster-wide count of connections being opened, the resolver, and
// whether the cluster is connected. The Cluster and each of its nodes hold it by shared pointer,
// so a node that outlives its cluster (in a caller's snapshot) still works. The policy is fixed
// at construction; everything else is atomic or guarded, so any thread may read it.
class ClusterContext {
 public:
  ClusterContext(ClientPolicy policy, std::shared_ptr<const Resolver> resolver);
  ClusterContext(const ClusterContext&) = delete;
  ClusterContext& operator=(const ClusterContext&) = delete;

  const ClientPolicy& clientPolicy() const { return policy_; }
  // The timeout of every tend info request: the policy's Timeout.
  const InfoPolicy& infoPolicy() const { return infoPolicy_; }
  const Resolver& resolver() const { return *resolver_; }

  // The stored password hash; none without authentication.
  std::optional<std::string> password() const;
  void setPassword(std::optional<std::string> hash);

  // Connections being opened right now by all nodes together (OpeningConnectionThreshold).
  std::atomic<int> connectionThreshold{0};
  // Set by the first Close of the cluster.
  std::atomic<bool> closed{false};
  // Number of nodes in the published node list.
  std::atomic<std::size_t> nodeCount{0};

  // True when the node list is not empty and the cluster is not closed.
  bool isConnected() const { return nodeCount.load() > 0 && !closed.load(); }

 private:
  ClientPolicy policy_;
  InfoPolicy infoPolicy_;
  std::shared_ptr<const Resolver> resolver_;
  Guarded<std::optional<std::string>> password_;
};

}  // namespace brontavix
