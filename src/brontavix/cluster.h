// Cluster: the nodes of the database cluster, found from seeds and kept current by a background
// tend loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brontavix/client_policy.h"
#include "brontavix/cluster_context.h"
#include "brontavix/error.h"
#include "brontavix/guarded.h"
#include "brontavix/host.h"
#include "brontavix/node.h"
#include "brontavix/node_stats.h"
#include "brontavix/partitions.h"
#include "brontavix/peers.h"
#include "brontavix/resolver.h"
#include "brontavix/task_group.h"

namespace brontavix {

struct PassPartitions;

using NodeList = std::vector<std::shared_ptr<Node>>;
using AliasMap = std::unordered_map<Host, std::shared_ptr<Node>, HostHash>;
using NodeMap = std::unordered_map<std::string, std::shared_ptr<Node>>;

// The address texts of `hosts` in brackets, one blank between them ("[a:1 b:2]"), as the
// library's messages name seeds.
std::string seedList(const std::vector<Host>& hosts);

// Everything the client knows about the database cluster: the seeds, the node list with lookup
// maps by name and by address, the partition map, statistics and the authentication data.
// Construction finds the nodes from the seeds and waits until the node list stops changing; a
// tend thread then runs one tend pass per TendInterval: it refreshes every node, reads their
// peers, adds nodes the peers report, removes nodes that are gone and re-reads partition tables
// that changed. Close stops the thread and closes every node.
//
// Threads: every public member may be called from any thread; readers (GetNodes, GetRandomNode,
// IsConnected, ...) take snapshots and never wait for a pass. Close waits for the pass in
// progress, so it must not be called from inside a pass. The cluster owns its nodes (shared with
// callers' snapshots), the tend thread, the stabilisation thread and the seeding tasks, and joins
// every one of them in Close.
class Cluster {
  // Only NewCluster makes a Cluster: the key to its constructor is private.
  class Key {
    Key() = default;
    friend class Cluster;
  };

 public:
  // Builds a cluster from a policy and seeds and waits for it to stabilise. Fails for a refused
  // policy ("minimum number of connections specified in the ClientPolicy is bigger than total
  // connection pool size", PARAMETER_ERROR for external authentication without TLS or a capacity
  // below 1, a password hashing error) or, with FailIfNotConnected, for a cluster that did not
  // connect (ErrTimeout, the stabilisation error, or "Failed to connect to host(s): ...").
  // Otherwise returns the running cluster; a stabilisation error it met is logged and kept as
  // StartupStatus(). `resolver` null means the system resolver.
  static std::expected<std::unique_ptr<Cluster>, Error> NewCluster(
      const brontavix::ClientPolicy& policy, const std::vector<Host>& hosts,
      std::shared_ptr<const Resolver> resolver = nullptr);
  Cluster(Key, brontavix::ClientPolicy policy, std::vector<Host> seeds,
          std::shared_ptr<const Resolver> resolver);
  // Closes the cluster.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The current node list, in order of addition (a snapshot).
  NodeList GetNodes() const { return *nodes_.Get(); }
  // The next active node in round-robin order over all callers, or ErrClusterIsEmpty.
  std::expected<std::shared_ptr<Node>, Error> GetRandomNode();
  // True when the node list is not empty and the cluster is not closed.
  bool IsConnected() const { return ctx_->isConnected(); }
  // Fails with the published partition map's validation error.
  Status Healthy() const;
  // How stabilising went: fails with the error the cluster met while stabilising when it was
  // built without FailIfNotConnected (its tend keeps trying).
  const Status& StartupStatus() const { return startup_; }
  std::vector<Host> GetSeeds() const { return *seeds_.Get(); }
  std::size_t GetSeedCount() const { return seeds_.Get()->size(); }
  // Appends `hosts` to the seeds, which the next seeding of a tend pass uses.
  void AddSeeds(const std::vector<Host>& hosts);
  AliasMap GetAliases() const { return *aliases_.Get(); }
  // The node of that name, or INVALID_NODE_ERROR "Invalid node name<name>".
  std::expected<std::shared_ptr<Node>, Error> GetNodeByName(const std::string& name) const;
  std::optional<std::string> Password() const { return ctx_->password(); }
  brontavix::ClientPolicy ClientPolicy() const { return ctx_->clientPolicy(); }
  // WarmUp of every node in parallel: the sum of connections added and the first error.
  WarmUpResult WarmUp(int count);
  // Stops the tend thread (waiting for the pass in progress), closes every node and empties the
  // partition map. Only the first call acts.
  void Close();

  // The published partition map (a snapshot).
  std::shared_ptr<const partitionMap> Partitions() const { return partitionWriteMap_.Get(); }
  // True when every node supports partition queries.
  bool SupportsPartitionQuery() const { return supportsPartitionQuery_.load(); }
  // Tend passes run so far (stabilisation and tend loop).
  std::int64_t TendCount() const { return tendCount_.load(); }
  // How long the last tend pass took.
  std::chrono::nanoseconds LastPassDuration() const {
    return std::chrono::nanoseconds(lastPassNs_.load());
  }
  // Waits until TendCount() reaches `count` or `timeout` passes; returns whether it did.
  bool WaitForTendCount(std::int64_t count, std::chrono::nanoseconds timeout) const;
  // Statistics folded from the nodes, by host text, with the current nodes' counters added.
  std::map<std::string, nodeStats> Stats() const;
  // Test seam: runs at the start of every tend pass, on the thread running passes. An exception
  // it throws is a crash of the tend loop.
  void SetPassHook(std::function<void()> hook);

 private:
  Status waitTillStabilized();
  void startTendLoop();
  void clusterBoss(std::stop_token stop);
  // Runs one pass under the pass lock; a crash becomes an error only for the stabiliser. The
  // phases below run in this order, each node or peer of a phase on a thread of its own.
  Status tend(std::stop_token stop);
  // Node::Refresh of every node of the pass.
  void refreshNodes(const NodeList& nodes, peers& pass);
  // Node::refreshPeers of every node, after the refresh count is reset.
  void refreshPeersOf(const NodeList& nodes, peers& pass);
  // validatePeer of each peer no node of the pass knows, and refreshPartitions of each node
  // whose partition generation changed.
  void addPeersAndReadPartitions(const NodeList& nodes, peers& pass, PassPartitions& pmap);
  // Removes the nodes the pass found gone and adds the nodes it made.
  void applyNodeChanges(peers& pass);
  // Publishes the pass's partition map when a node's partitions changed; logs what the
  // validation of the map finds.
  void publishPartitions(const NodeList& current, PassPartitions& pmap);
  // Seeds the node list from the seeds: true when a seed gave nodes. Fails when none did and at
  // least one seed failed, with the failures chained under "Failed to connect to hosts: ...".
  std::expected<bool, Error> seedNodes(std::stop_token stop);
  void validatePeer(const peer& p, peers& pass, PassPartitions& pmap);
  void refreshPartitions(const std::shared_ptr<Node>& node, peers& pass, PassPartitions& pmap,
                         bool added);
  // True when a node of that name is known (in the cluster or made in this pass); counts one
  // reference on it.
  bool findNodeName(peers& pass, const std::string& name);
  NodeList findNodesToRemove(int refreshCount) const;
  void addNodes(const NodeMap& nodes);
  void removeNodes(const NodeList& nodes);
  void publishLocked(NodeList list);
  void foldStats(const NodeList& nodes);
  std::chrono::nanoseconds timeout() const;

  std::shared_ptr<ClusterContext> ctx_;
  Status startup_;  // set once by NewCluster, before the cluster is handed out
  Guarded<std::vector<Host>> seeds_;
  Guarded<AliasMap> aliases_;
  Guarded<NodeMap> nodesMap_;
  Guarded<NodeList> nodes_;
  std::mutex nodesWriteMu_;  // serialises changes of the node list and its maps
  mutable std::mutex statsLock_;
  std::map<std::string, nodeStats> stats_;
  Guarded<partitionMap> partitionWriteMap_;
  std::atomic<std::uint64_t> nodeIndex_{0};
  std::atomic<std::int64_t> tendCount_{0};
  std::atomic<std::int64_t> lastPassNs_{0};
  mutable std::mutex tendCountMu_;
  mutable std::condition_variable tendCountCv_;
  std::atomic<bool> supportsPartitionQuery_{false};

  std::mutex passMu_;  // passes never overlap
  std::mutex hookMu_;
  std::function<void()> passHook_;

  std::mutex stabiliseMu_;
  std::condition_variable_any stabiliseCv_;
  bool stabiliserDone_ = true;
  std::jthread stabiliser_;
  std::jthread tendThread_;
  TaskGroup seedTasks_;
  std::once_flag closer_;
};

}  // namespace brontavix
