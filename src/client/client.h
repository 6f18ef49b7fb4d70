// The program's client and node: the library client behind the narrow interfaces, with the
// info policy every query uses.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/bx_interfaces.h"
#include "client/connection_config.h"
#include "client/info_types.h"
#include "client/unique_data.h"
#include "client/workers.h"

namespace vek::client {

namespace detail {
struct ClientAccess;  // the module's own key to a client's internals
}  // namespace detail

// The answer of IsClusterStable.
struct ClusterStability {
  bool stable = false;
  std::string key;                  // the cluster key all answering nodes gave; empty if unstable
  std::vector<std::string> errors;  // one per failed node, and the reason when unstable
};

// One node for one query. A default-constructed Node (no library node) must not be used.
// `startThread` starts the node's worker threads (empty: plain threads).
class Node {
 public:
  Node() = default;
  Node(std::shared_ptr<bxNode> node, std::shared_ptr<const brontavix::InfoPolicy> policy,
       ThreadStarter startThread = {})
      : node_(std::move(node)),
        infoPolicy_(std::move(policy)),
        startThread_(std::move(startThread)) {}

  bool empty() const { return node_ == nullptr; }
  brontavix::Host GetHost() const { return node_->GetHost(); }
  // Sends the info commands with this node's policy.
  std::expected<brontavix::InfoMap, brontavix::Error> RequestInfo(
      const std::vector<std::string>& names) const {
    return node_->RequestInfo(*infoPolicy_, names);
  }
  const brontavix::InfoPolicy& infoPolicy() const { return *infoPolicy_; }

  // One info command; the answer stored under exactly `req` (empty when there is none), or
  // "failed to make request '<req>' : <library error>".
  std::expected<std::string, std::string> infoRequest(const std::string& req) const;
  // "statistics" as a map.
  std::expected<StringMap, std::string> Statistics() const;
  // "namespaces" as a list.
  std::expected<std::vector<std::string>, std::string> namespaceNames() const;
  // "namespace/<ns>" as a map.
  std::expected<StringMap, std::string> namespaceStats(const std::string& ns) const;
  // The statistics of every namespace, queried at once. The first failure taken ends the
  // collection: the map gathered so far comes back with that error. A fault (an exception) in
  // a namespace's task, or a thread that cannot be started, is rethrown here.
  NodeResult<namespaceStatistics> AllNamespaceStats() const;
  // "get-config" as a map.
  std::expected<StringMap, std::string> Config() const;
  // The "cluster-stable:" answer as it came.
  std::expected<std::string, std::string> ClusterStable() const;
  // The server build, e.g. "6.3.0.5".
  std::expected<std::string, std::string> Build() const;

 private:
  std::shared_ptr<bxNode> node_;
  std::shared_ptr<const brontavix::InfoPolicy> infoPolicy_;
  ThreadStarter startThread_;
};

// The process's connection to the cluster. Read-only after creation; any thread may use it.
// Its queries fan out over worker threads started with `startThread` (empty: plain threads);
// a fault in any of them is rethrown on the thread that called the query.
class Client {
 public:
  Client(std::shared_ptr<bxClient> client, std::shared_ptr<const brontavix::InfoPolicy> policy,
         ThreadStarter startThread = {})
      : client_(std::move(client)),
        policy_(std::move(policy)),
        startThread_(std::move(startThread)) {}

  // One active node, or the library's error.
  std::expected<Node, brontavix::Error> getRandomNode() const;

  // Each runs one node operation on every node of one snapshot of the node list at once and
  // returns the answers and the failures by node address text.
  FanOut<StringMap> Statistics() const;
  FanOut<namespaceStatistics> namespaceStats() const;
  FanOut<std::string> Build() const;

  // Gathers the namespace statistics and the builds of every node at once and computes the
  // figures. Any failed node means no figures: an empty result with one error per failed node
  // and gather. A failed calculation gives a zero total, the namespaces finished before it and
  // its one error.
  UniqueDataResult UniqueData() const;

  // Whether every node answering "cluster-stable:" gives the same key. Failed nodes only add
  // errors; an answer holding "error" (any case) or two different answers in a row make it
  // unstable with an empty key. An empty answer is not compared with the next one.
  ClusterStability IsClusterStable() const;
  // "cluster-name" of one node's configuration (the next node in round-robin order).
  std::expected<std::string, std::string> ClusterName() const;
  // "cluster_generation" of one node's statistics.
  std::expected<std::int64_t, std::string> ClusterGeneration() const;
  // The number of nodes the client knows, without asking them.
  std::int64_t NodeCount() const;

  // Closes the library client: its tend thread stops and every node is closed.
  void Close() { client_->Close(); }
  std::shared_ptr<bxCluster> Cluster() { return client_->Cluster(); }
  std::vector<std::shared_ptr<bxNode>> GetNodes() { return client_->GetNodes(); }
  const brontavix::InfoPolicy& policy() const { return *policy_; }

 private:
  friend struct detail::ClientAccess;

  std::shared_ptr<bxClient> client_;
  std::shared_ptr<const brontavix::InfoPolicy> policy_;
  ThreadStarter startThread_;
};

// Connects to the cluster of `config`: the agent's client policy, the seeds as hosts, then the
// library client, which fails when no node can be reached. Returns the client, or the root
// cause of the failure (see unWrapBXError) after logging the error's trace at debug level.
std::expected<std::unique_ptr<Client>, brontavix::CausePtr> NewClient(
    const BrontavixConfig& config);

// The root cause of a chain of library errors: the innermost cause, a network or system error
// when the chain ends in one. Null stays null; a cause that is not a library error is returned
// as it is.
brontavix::CausePtr unWrapBXError(brontavix::CausePtr error);

}  // namespace vek::client
