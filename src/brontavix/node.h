// Node: the client's view of one server of the cluster, with its connection pool and its tend
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brontavix/cluster_context.h"
#include "brontavix/connection.h"
#include "brontavix/connection_heap.h"
#include "brontavix/error.h"
#include "brontavix/guarded.h"
#include "brontavix/host.h"
#include "brontavix/info.h"
#include "brontavix/info_map.h"
#include "brontavix/info_policy.h"
#include "brontavix/login_command.h"
#include "brontavix/node_link.h"
#include "brontavix/node_stats.h"
#include "brontavix/task_group.h"

namespace brontavix {

class nodeValidator;
class peers;

// Feature bits of a server, from its "features" answer.
inline constexpr int kFeaturePartitionScan = 1;   // "pscans", required
inline constexpr int kFeatureQueryShow = 2;       // "query-show"
inline constexpr int kFeatureBatchAny = 4;        // "batch-any"
inline constexpr int kFeaturePartitionQuery = 8;  // "pquery"

// What warming a pool up did: the connections pooled, and the first dial that failed (null when
// none did). A failed dial does not undo the others.
struct WarmUpResult {
  int pooled = 0;
  Error firstError;
};

// One server of the cluster. Made by discovery from a validated address (newNode), refreshed once
// per tend pass, closed when the tend removes it or the client closes. A node owns its pool, its
// tend connection, its session and its background dial tasks; it shares its cluster's
// ClusterContext. Always held by shared pointer (connections keep a weak pointer to it).
//
// Threads: every public member may be called from any thread. All info requests, the program's
// and the tend's, travel on the one tend connection under tendConnLock, one at a time. Counters,
// generations and flags are atomic; aliases, session and rack table are replaced as whole values.
class Node : public NodeLink, public std::enable_shared_from_this<Node> {
  // Only newNode makes a Node: the key to its constructor is private.
  class Key {
    Key() = default;
    friend class Node;
  };

 public:
  // Makes a node from a successful validation: name, primary host, aliases, session and features
  // of the validator; a pool of capacity ConnectionQueueSize keeping MinConnectionsPerNode.
  // Counts NodeAdded. Fails when the pool cannot be built.
  static std::expected<std::shared_ptr<Node>, Error> newNode(
      std::shared_ptr<ClusterContext> cluster, const nodeValidator& nv);
  Node(Key, std::shared_ptr<ClusterContext> cluster, const nodeValidator& nv,
       std::unique_ptr<connectionHeap> pool);
  // Closes the node (see Close) and joins its background tasks.
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // --- Info requests (tend connection) ---

  // Sends `names` as one info request on the tend connection, under tendConnLock, with
  // policy.Timeout (0 or less: 2 seconds) as the request's timeout. Opens the tend connection
  // first when there is none (directly when the node has no connection at all, else through
  // GetConnection). Returns the answer map or the error; an error closes the tend connection so
  // that the next request opens a fresh one.
  std::expected<InfoMap, Error> RequestInfo(const InfoPolicy& policy,
                                            std::initializer_list<std::string_view> names);
  std::expected<InfoMap, Error> RequestInfo(const InfoPolicy& policy,
                                            std::span<const std::string> names);
  // As RequestInfo, but returns the unparsed info exchange.
  std::expected<Info, Error> requestRawInfo(const InfoPolicy& policy,
                                            std::span<const std::string> names);
  // Tries RequestInfo up to `tries` times, 100 ms apart; returns the last error.
  std::expected<InfoMap, Error> requestInfoWithRetry(const InfoPolicy& policy, int tries,
                                                     std::span<const std::string> names);

  // --- Identity ---

  const Host& GetHost() const { return host_; }
  const std::string& GetName() const { return name_; }
  std::vector<Host> GetAliases() const { return *aliases_.Get(); }
  void setAliases(std::vector<Host> aliases) { aliases_.Set(std::move(aliases)); }
  // "<name> <host text>".
  std::string String() const override;
  // True when `other` exists and is this node or has the same name.
  bool Equals(const std::shared_ptr<Node>& other) const;
  // True while `active` is set and the partition generation is at least -1.
  bool IsActive() const;
  const std::shared_ptr<ClusterContext>& cluster() const { return cluster_; }

  // --- Tend ---

  // The per-pass refresh: asks the server for "node", "peers-generation" and
  // "partition-generation" (and "racks:" with rack awareness), checks them, updates the pass's
  // peers indicators, renews the session when due and fills the pool to its minimum. Ends by
  // trimming idle connections. Returns the failure, after refreshFailed has run.
  Status Refresh(peers& pass);
  // Reads this node's peers into the pass's collection (see peers.cpp).
  void refreshPeers(peers& pass);
  // Marks a failed refresh: generations to -1, one more failure, TendsFailed counted.
  void refreshFailed(const Error& err);
  // Renews the session token over the tend connection when it expires within one TendInterval.
  Status refreshSessionToken();

  // --- Connections (pool) ---

  // Polls the pool every 5 ms (waking early when a connection is returned) until the timeout
  // (0 or less: 2 seconds); fails at once on an inactive node, else with the last error.
  std::expected<std::unique_ptr<Connection>, Error> GetConnection(std::chrono::nanoseconds timeout);
  // A pooled connection (connected, with the given deadline and socket timeout), or an error:
  // ErrServerNotAvailable (inactive), ErrConnectionPoolExhausted (queue-size limit), or
  // ErrConnectionPoolEmpty (a background dial was started or is still in flight, or the opening
  // threshold refused it). At most one background dial per node is in flight at a time.
  std::expected<std::unique_ptr<Connection>, Error> getConnectionWithHint(
      Connection::Clock::time_point deadline, std::chrono::nanoseconds timeout, std::uint8_t hint);
  // putConnectionWithHint with hint 0.
  void PutConnection(std::unique_ptr<Connection> conn) {
    putConnectionWithHint(std::move(conn), 0);
  }
  // Pools the connection (true) or closes it (false: node inactive or pool full).
  bool putConnectionWithHint(std::unique_ptr<Connection> conn, std::uint8_t hint);
  // Closes `conn` (null: nothing) instead of returning it to the pool.
  void InvalidateConnection(std::unique_ptr<Connection> conn);
  // Opens a new logged-in connection to the primary host (see the checks in node.cpp).
  std::expected<std::unique_ptr<Connection>, Error> newConnection(bool overrideThreshold);
  // Runs the checks of newConnection without opening anything.
  Status newConnectionAllowed();
  // Opens up to `count` connections in parallel into the pool (0 or less, or more than there is
  // room for: as many as there is room for).
  WarmUpResult WarmUp(int count);
  // Closes idle pooled connections beyond the minimum.
  void dropIdleConnections() { connections_->DropIdle(); }
  // Opens connections up to MinConnectionsPerNode.
  Status fillMinConns();
  // MAX_ERROR_RATE when MaxErrorRate > 0 and the error count exceeds it.
  Status validateErrorCount();

  // --- State ---

  std::int64_t PeersGeneration() const { return peersGeneration_.load(); }
  std::int64_t PartitionGeneration() const { return partitionGeneration_.load(); }
  std::int64_t RebalanceGeneration() const { return rebalanceGeneration_.load(); }
  // Records the partition generation the last partition refresh read (-1 forces a new one).
  void SetPartitionGeneration(std::int64_t generation) { partitionGeneration_.store(generation); }
  bool SupportsBatchAny() const { return (features_ & kFeatureBatchAny) != 0; }
  bool SupportsQueryShow() const { return (features_ & kFeatureQueryShow) != 0; }
  bool SupportsPartitionQuery() const { return (features_ & kFeaturePartitionQuery) != 0; }
  int features() const { return features_; }
  // The rack id of this node in `ns`, or RACK_NOT_DEFINED naming the node.
  std::expected<int, Error> Rack(const std::string& ns) const;
  // Reads a "racks:" answer into the rack table. Fails with UNSUPPORTED_FEATURE for an answer
  // starting with "ERROR" (any case), or with ParseRacks's error; the table is then unchanged.
  Status updateRackInfo(const std::string& value);
  std::shared_ptr<const SessionInfo> sessionInfo() const { return *session_.Get(); }
  const connectionHeap& connections() const { return *connections_; }
  nodeStats& stats() { return stats_; }
  // A copy of the counters with ConnectionsOpen filled from connectionCount.
  nodeStats statsCopy() const;

  // Deactivates the node (NodeRemoved counted once), closes every pooled connection and the tend
  // connection, refuses every later connection and joins background dials. Idempotent; must not
  // be called while this thread holds tendConnLock.
  void Close();

  // --- NodeLink ---
  void AddConnectionFailed() override { stats_.ConnectionsFailed.fetch_add(1); }
  void AddSocketError() override;
  void ConnectionClosed() override;
  void SetSessionInfo(std::shared_ptr<const SessionInfo> session) override {
    session_.Set(std::move(session));
  }

  // Atomic per-node state read and written by the tend.
  std::atomic<std::int64_t> peersCount{0};
  std::atomic<std::int64_t> connectionCount{0};
  std::atomic<std::int64_t> referenceCount{0};
  std::atomic<std::int64_t> failures{0};
  std::atomic<bool> partitionChanged{false};
  std::atomic<std::int64_t> errorCount{0};
  std::atomic<bool> active{true};

 private:
  // Generations read by the tend; see the getters above.
  std::atomic<std::int64_t> peersGeneration_{-1};
  std::atomic<std::int64_t> partitionGeneration_{-2};
  std::atomic<std::int64_t> rebalanceGeneration_{-1};

  // Prepares the tend connection for a request of `timeout`; tendConnLock must be held.
  Status initTendConn(std::chrono::nanoseconds timeout);
  void makeConnectionForPool(std::uint8_t hint);
  template <class Names>
  std::expected<Info, Error> exchange(const InfoPolicy& policy, const Names& names);

  std::shared_ptr<ClusterContext> cluster_;
  const std::string name_;
  const Host host_;
  Guarded<std::vector<Host>> aliases_;
  nodeStats stats_;
  Guarded<std::shared_ptr<const SessionInfo>> session_;
  Guarded<std::map<std::string, int>> racks_;
  std::unique_ptr<Connection> tendConn_;  // guarded by tendConnLock_
  std::mutex tendConnLock_;
  std::unique_ptr<connectionHeap> connections_;
  const int features_;
  // Woken when a connection is returned to the pool, so that GetConnection polls without sleeping.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  // Set while a background dial for the pool is in flight; at most one is.
  std::atomic<bool> dialing_{false};
  TaskGroup background_;
};

}  // namespace brontavix
