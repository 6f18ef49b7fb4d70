// nodeValidator: turns one address (a seed or a peer) into a validated node identity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brontavix/cluster_context.h"
#include "brontavix/error.h"
#include "brontavix/host.h"
#include "brontavix/login_command.h"

namespace brontavix {

class Node;

// Nodes found by one seed, by name.
using nodesToAdd = std::unordered_map<std::string, std::shared_ptr<Node>>;

// Resolves an address, connects to each resulting alias, logs in when required, asks the server
// who it is and checks the answer (initialised, expected cluster name, required feature),
// recognises a load balancer in front of the cluster, and yields the node's name, addresses,
// feature bits and session. A fresh validator serves one seed or one peer validation, on one
// thread; every connection it opens is closed when its validation ends and never joins a pool.
class nodeValidator {
 public:
  explicit nodeValidator(bool seedOnlyCluster) : seedOnlyCluster(seedOnlyCluster) {}

  // Validates every alias of one seed; each success adds a node to `found` unless one with that
  // name is there. Succeeds when at least one alias succeeded, else returns the last alias's error.
  Status seedNodes(const std::shared_ptr<ClusterContext>& cluster, const Host& host,
                   nodesToAdd& found);
  // Validates one peer address until one of its aliases succeeds; returns the chain of alias
  // errors when none does. `firstNodeHost` is the host of the cluster's first node, when it has
  // nodes (used only with IgnoreOtherSubnetAliases).
  Status validateNode(const std::shared_ptr<ClusterContext>& cluster, const Host& host,
                      const std::optional<Host>& firstNodeHost = std::nullopt);
  // Resolves `host` into `aliases` (an IP literal is its own alias) and decides whether load
  // balancer detection applies (never for loopback addresses or seed-only clusters). A failed
  // lookup is a TIMEOUT or NETWORK_ERROR.
  Status setAliases(const ClusterContext& cluster, const Host& host);
  // Validates one alias; on success sets name and primaryHost.
  Status validateAlias(const ClusterContext& cluster, const Host& alias);
  // ORs the feature bits named in a "features" answer (words separated by ";").
  void setFeatures(std::string_view features);

  std::string name;
  std::vector<Host> aliases;
  Host primaryHost;
  bool seedOnlyCluster = false;
  bool detectLoadBalancer = false;
  std::shared_ptr<const SessionInfo> sessionInfo;
  int features = 0;

 private:
  // Replaces `alias` by the first reachable host of the node's own service list.
  void replaceLoadBalancer(const ClusterContext& cluster, const ClientPolicy& policy, Host& alias,
                           const std::vector<Host>& listed);
};

// Adds a node made from `nv` to `found` unless one of its name is there; returns true when one
// was there. A node that cannot be made is not added (and false is returned).
bool addNodeIfNotExists(nodesToAdd& found, const nodeValidator& nv,
                        const std::shared_ptr<ClusterContext>& cluster);

}  // namespace brontavix
