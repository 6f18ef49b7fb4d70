// One tend pass of the cluster: seeding, node refresh, peers, new nodes, partition tables,
// removal; and the changes of the node list.
#include <deque>

#include "brontavix/cluster.h"
#include "brontavix/logger.h"
#include "brontavix/node_validator.h"
#include "brontavix/partition_parser.h"
#include "brontavix/peers.h"

namespace brontavix {

// The pass's private copy of the partition map: made on first need from the published map and
// written by the pass's partition readers one at a time.
struct PassPartitions {
  std::mutex mu;
  std::optional<partitionMap> copy;

  // Copies the published map for the first caller only; later callers keep that copy with what
  // other readers have written to it. Must run before refreshPartitions, which dereferences
  // `copy`.
  void ensure(const Guarded<partitionMap>& published) {
    std::lock_guard lock(mu);
    if (!copy) copy = *published.Get();
  }
};

namespace {

constexpr int kMaxFailuresWithoutPeers = 5;

// Reports of the seeding tasks; shared with tasks that outlive the collection.
struct SeedReports {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Status> reports;  // success: a seed found nodes

  void push(Status s) {
    std::lock_guard lock(mu);
    reports.push_back(std::move(s));
    cv.notify_all();
  }
  // Whether a report came before `timeout` passed or a stop was requested; the report goes to
  // `report`.
  bool next(std::stop_token stop, std::chrono::nanoseconds timeout, Status& report) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, timeout, [&] { return !reports.empty(); })) return false;
    report = std::move(reports.front());
    reports.pop_front();
    return true;
  }
};

}  // namespace

// Runs refresh, peers, additions, removals and publishing strictly in that order, since later
// phases judge by counters and flags that earlier ones left on the nodes and in `pass`. Seeds that
// gave neither nodes nor errors end the pass early with success.
Status Cluster::tend(std::stop_token stop) {
  std::lock_guard passLock(passMu_);
  const auto passStart = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(hookMu_);
    if (passHook_) passHook_();
  }
  const brontavix::ClientPolicy& policy = ctx_->clientPolicy();
  auto nodes = nodes_.Get();
  const std::size_t before = nodes->size();

  // A seed-only cluster seeds again while it has fewer nodes than seeds: with three seeds and two
  // nodes this pass seeds, with two and two it goes straight on.
  if (nodes->empty() || (policy.SeedOnlyCluster && nodes->size() < GetSeedCount())) {
    // Fixed text
    Logger::Default().Log(LogLevel::kInfo, "No nodes available; seeding...");
    auto seeded = seedNodes(stop);
    if (!seeded) return std::unexpected(seeded.error());
    if (!*seeded) return {};
    nodes = nodes_.Get();
  }

  peers pass(nodes->size() + 16, 16);
  PassPartitions pmap;
  refreshNodes(*nodes, pass);
  refreshPeersOf(*nodes, pass);
  addPeersAndReadPartitions(*nodes, pass, pmap);
  applyNodeChanges(pass);
  {
    // Counting and notifying under the mutex keeps a waiter that has just checked the count from
    // missing the wake-up.
    std::lock_guard lock(tendCountMu_);
    lastPassNs_.store((std::chrono::steady_clock::now() - passStart).count());
    tendCount_.fetch_add(1);
    tendCountCv_.notify_all();
  }
  const auto current = nodes_.Get();
  publishPartitions(*current, pmap);
  if (current->size() != before) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kInfo, [&] {
      return "Tend finished. Live node count changes from " + std::to_string(before) + " to " +
             std::to_string(current->size());
    });
  }
  foldStats(*current);
  // Error counts are cleared once per window: with ErrorRateWindow 3, after passes 3, 6 and 9.
  // Testing the window first keeps the modulo from dividing by zero.
  if (policy.MaxErrorRate > 0 && policy.ErrorRateWindow > 0 &&
      tendCount_.load() % policy.ErrorRateWindow == 0) {
    for (const auto& node : *current) node->errorCount.store(0);
  }
  return {};
}

void Cluster::refreshNodes(const NodeList& nodes, peers& pass) {
  // Everything is cleared before the first task starts. A reference left from the last pass would
  // keep a node that no peer names any more.
  for (const auto& node : nodes) {
    node->referenceCount.store(0);
    node->partitionChanged.store(false);
  }
  std::vector<std::function<void()>> tasks;
  for (const auto& node : nodes) {
    tasks.emplace_back([&pass, node] {
      if (!node->Refresh(pass)) {
        // Fixed text
        Logger::Default().LogLazy(LogLevel::kDebug, [&] {
          return "Error occurred while refreshing node: " + node->String();
        });
      }
    });
  }
  RunParallel(std::move(tasks));
}

void Cluster::refreshPeersOf(const NodeList& nodes, peers& pass) {
  // Restarted so that the count covers this phase alone; refreshPartitions and findNodesToRemove
  // base their decisions on it.
  pass.refreshCount.store(0);
  std::vector<std::function<void()>> tasks;
  for (const auto& node : nodes) tasks.emplace_back([&pass, node] { node->refreshPeers(pass); });
  RunParallel(std::move(tasks));
}

void Cluster::addPeersAndReadPartitions(const NodeList& nodes, peers& pass, PassPartitions& pmap) {
  // New peers and changed partition tables, all at once.
  std::vector<std::function<void()>> tasks;
  for (const peer& p : pass.peerList()) {
    // The lookup also counts a reference on a known node, which is how findNodesToRemove learns
    // that a peer list still names it. Only unknown names get a validator task.
    if (findNodeName(pass, p.nodeName)) continue;
    tasks.emplace_back([this, p, &pass, &pmap] { validatePeer(p, pass, pmap); });
  }
  for (const auto& node : nodes) {
    if (!node->partitionChanged.load()) continue;
    tasks.emplace_back([this, node, &pass, &pmap] {
      pmap.ensure(partitionWriteMap_);
      refreshPartitions(node, pass, pmap, false);
    });
  }
  RunParallel(std::move(tasks));
}

void Cluster::applyNodeChanges(peers& pass) {
  NodeList removed = findNodesToRemove(pass.refreshCount.load());
  if (!removed.empty()) {
    for (const auto& node : removed) {
      // Fixed text
      Logger::Default().LogLazy(LogLevel::kDebug, [&] {
        return "The following nodes will be removed: " + node->String();
      });
    }
    removeNodes(removed);
    // tend later folds only the nodes that remain, so the counters of removed nodes must be saved
    // here or be lost. Folding after removeNodes also catches whatever closing them counted.
    foldStats(removed);
  }
  if (NodeMap added = pass.nodes(); !added.empty()) addNodes(added);
}

// Fixed text: the partition map messages
void Cluster::publishPartitions(const NodeList& current, PassPartitions& pmap) {
  bool changed = false;
  for (const auto& node : current) changed = changed || node->partitionChanged.load();
  // Needs both a changed node that is still in the list and a copy made in this pass. A map that
  // fails validation is logged and published all the same.
  if (changed && pmap.copy) {
    if (Status valid = validatePartitionMap(*pmap.copy); !valid) {
      Logger::Default().LogLazy(
          LogLevel::kError, [&] { return "Partition map error: " + valid.error()->Error() + "."; });
    }
    partitionWriteMap_.Set(std::move(*pmap.copy));
  }
  if (Status healthy = Healthy(); !healthy) {
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Error validating the cluster partition map after tend: " + healthy.error()->Error();
    });
  }
}

// Fixed text: the seeding messages
std::expected<bool, Error> Cluster::seedNodes(std::stop_token stop) {
  const std::vector<Host> seeds = GetSeeds();
  std::vector<Host> resolved;
  for (const Host& seed : seeds) {
    // A literal address needs no lookup. A name becomes one host per address, each with the seed's
    // TLS name and port, so a name with two addresses gives two hosts to try; a name that does not
    // resolve is left out without a report.
    if (IsIPLiteral(seed.Name)) {
      resolved.push_back(seed);
      continue;
    }
    auto addresses = ctx_->resolver().LookupHost(seed.Name);
    if (!addresses) continue;
    for (const std::string& ip : *addresses) resolved.push_back(Host{ip, seed.TLSName, seed.Port});
  }
  Logger::Default().LogLazy(LogLevel::kInfo, [&] {
    return "Seeding the cluster. Seeds count: " + std::to_string(resolved.size());
  });

  // Shared ownership, because a slow task may push its report after this call has stopped waiting
  // and returned.
  auto reports = std::make_shared<SeedReports>();
  for (const Host& host : resolved) {
    seedTasks_.Spawn([this, host, reports](std::stop_token) {
      nodeValidator nv(ctx_->clientPolicy().SeedOnlyCluster);
      nodesToAdd found;
      if (Status seeded = nv.seedNodes(ctx_, host, found); !seeded) {
        Logger::Default().LogLazy(LogLevel::kWarning, [&] {
          return "Seed " + host.String() + " failed: " + seeded.error()->Error();
        });
        reports->push(seeded);
        return;
      }
      // The nodes are added before success is reported, as tend reads the node list again right
      // after this function returns true. A seed that answers late still adds its nodes.
      addNodes(NodeMap(found.begin(), found.end()));
      reports->push({});
    });
  }

  bool found = false;
  Error collected;
  const std::size_t expected = std::max<std::size_t>(resolved.size(), 1);
  for (std::size_t i = 0; i < expected; ++i) {
    Status report;
    // The timeout restarts for each report: at 1 s, reports arriving after 0.9 s and 1.8 s are
    // both collected, but one silent second ends the collection.
    if (!reports->next(stop, timeout(), report)) break;
    if (report) {
      found = true;
    } else {
      collected = chainErrors(report.error(), collected);
    }
  }
  // Failed seeds do not matter once one seed gave nodes.
  if (found || !collected) return found;
  return std::unexpected(chainErrors(
      newError(ResultCode::INVALID_NODE_ERROR, "Failed to connect to hosts: " + seedList(resolved)),
      collected));
}

// Searches the cluster's nodes before those made in this pass. Since a match changes the reference
// count, this is not a plain test for a name.
bool Cluster::findNodeName(peers& pass, const std::string& name) {
  const auto map = nodesMap_.Get();
  if (auto it = map->find(name); it != map->end()) {
    it->second->referenceCount.fetch_add(1);
    return true;
  }
  if (auto node = pass.nodeByName(name)) {
    node->referenceCount.fetch_add(1);
    return true;
  }
  return false;
}

// Fixed text: the messages about a peer
void Cluster::validatePeer(const peer& p, peers& pass, PassPartitions& pmap) {
  // Tries the peer's hosts in turn and ends at the first that validates, whatever becomes of its
  // node; only a failed validation moves on to the next host.
  const auto nodes = nodes_.Get();
  std::optional<Host> firstHost;
  if (!nodes->empty()) firstHost = nodes->front()->GetHost();
  for (const Host& host : p.hosts) {
    nodeValidator nv(ctx_->clientPolicy().SeedOnlyCluster);
    if (Status valid = nv.validateNode(ctx_, host, firstHost); !valid) {
      Logger::Default().LogLazy(LogLevel::kWarning, [&] {
        return "Add node `" + host.String() + "` failed: `" + valid.error()->Error() + "`";
      });
      continue;
    }
    if (nv.name != p.nodeName) {
      Logger::Default().LogLazy(LogLevel::kWarning, [&] {
        return "Peer node `" + p.nodeName + "` is different than actual node `" + nv.name +
               "` for host `" + host.String() + "`";
      });
    }
    // Asked again with the validated name, which may belong to a known node although the name in
    // the peer list did not.
    if (findNodeName(pass, nv.name)) return;
    auto node = Node::newNode(ctx_, nv);
    if (!node) {
      Logger::Default().LogLazy(LogLevel::kError, [&] {
        return "Failed to make node " + nv.name + ": " + node.error()->Error();
      });
      return;
    }
    if (!pass.addNode(nv.name, *node)) return;
    pmap.ensure(partitionWriteMap_);
    refreshPartitions(*node, pass, pmap, true);
    return;
  }
}

void Cluster::refreshPartitions(const std::shared_ptr<Node>& node, peers& pass,
                                PassPartitions& pmap, bool added) {
  // A node made in this pass skips these checks. An existing one is not asked if it has failures
  // or is inactive, nor if it lists no peers while the refresh count is above 1.
  if (!added) {
    if (node->failures.load() > 0 || !node->active.load()) return;
    if (node->peersCount.load() == 0 && pass.refreshCount.load() > 1) return;
  }
  // Fixed text: info command names
  static const std::vector<std::string> kNames = {"partition-generation", "replicas"};
  auto raw = node->requestRawInfo(ctx_->infoPolicy(), kNames);
  if (!raw) {
    node->refreshFailed(raw.error());
    return;
  }
  Status parsed;
  std::int64_t generation = 0;
  {
    // The lock covers the parsing alone: info requests of several nodes run in parallel, while
    // their writes to the shared copy take turns.
    std::lock_guard lock(pmap.mu);
    partitionParser parser(*pmap.copy, raw->answer(), node);
    parsed = parser.parse();
    generation = parser.generation();
  }
  if (!parsed) {
    node->refreshFailed(parsed.error());
    return;
  }
  const std::int64_t old = node->PartitionGeneration();
  // Reached only after a successful parse, so a failed read leaves the stored generation as it
  // was. Going from 4 to 5 sets the flag that publishPartitions looks for.
  if (generation != old) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kInfo, [&] {
      return "Node " + node->GetHost().String() + " partition generation changed from " +
             std::to_string(old) + " to " + std::to_string(generation);
    });
    node->partitionChanged.store(true);
    node->SetPartitionGeneration(generation);
    node->stats().PartitionMapUpdates.fetch_add(1);
  }
}

// Picks a node that is inactive, or that has 5 or more failures in a pass with a refresh count of
// 0 (4 are tolerated). With a count above 0 and more than one node, it also picks one that no peer
// names, but only if it has failures or owns no partitions; a working node that still owns some
// stays.
NodeList Cluster::findNodesToRemove(int refreshCount) const {
  NodeList out;
  if (ctx_->clientPolicy().SeedOnlyCluster) return out;
  const auto nodes = nodes_.Get();
  const auto published = partitionWriteMap_.Get();
  for (const auto& node : *nodes) {
    if (!node->IsActive()) {
      out.push_back(node);
    } else if (refreshCount == 0 && node->failures.load() >= kMaxFailuresWithoutPeers) {
      out.push_back(node);
    } else if (nodes->size() > 1 && refreshCount > 0 && node->referenceCount.load() == 0) {
      if (node->failures.load() > 0 || !ownsPartitions(*published, node.get())) {
        out.push_back(node);
      }
    }
  }
  return out;
}

// Rebuilds both maps from `list`, so they cannot drift from it; `nodesWriteMu_` must be held. The
// parts are published one after another, so a reader taking two snapshots may briefly see them
// differ.
void Cluster::publishLocked(NodeList list) {
  AliasMap aliases;
  NodeMap byName;
  bool pquery = !list.empty();
  for (const auto& node : list) {
    byName.emplace(node->GetName(), node);
    for (const Host& alias : node->GetAliases()) aliases.insert_or_assign(alias, node);
    pquery = pquery && node->SupportsPartitionQuery();
  }
  aliases_.Set(std::move(aliases));
  nodesMap_.Set(std::move(byName));
  ctx_->nodeCount.store(list.size());
  nodes_.Set(std::move(list));
  supportsPartitionQuery_.store(pquery);
}

void Cluster::addNodes(const NodeMap& nodes) {
  std::lock_guard lock(nodesWriteMu_);
  const auto current = nodes_.Get();
  if (ctx_->clientPolicy().SeedOnlyCluster && current->size() >= GetSeedCount()) return;
  NodeList list = *current;
  const auto byName = nodesMap_.Get();
  for (const auto& [name, node] : nodes) {
    if (byName->contains(name)) continue;
    bool present = false;
    for (const auto& n : list) present = present || n->GetName() == name;
    if (present) continue;
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug, [&] {
      return "Adding node " + name + " (" + node->GetHost().String() + ") to the cluster.";
    });
    list.push_back(node);
  }
  publishLocked(std::move(list));
}

void Cluster::removeNodes(const NodeList& nodes) {
  {
    std::lock_guard lock(nodesWriteMu_);
    NodeList list;
    for (const auto& node : *nodes_.Get()) {
      bool gone = false;
      for (const auto& r : nodes) gone = gone || r->GetName() == node->GetName();
      if (!gone) list.push_back(node);
    }
    publishLocked(std::move(list));
  }
  // Closed outside the lock: closing waits for a request in progress on the node.
  for (const auto& node : nodes) node->Close();
}

// getAndReset empties a node's counters as it reads them, so each fold adds only what came since
// the last one. Totals are kept by host text, so a node that returns under the same address
// continues its old total.
void Cluster::foldStats(const NodeList& nodes) {
  std::lock_guard lock(statsLock_);
  for (const auto& node : nodes) {
    stats_[node->GetHost().String()].aggregate(node->stats().getAndReset());
  }
}

}  // namespace brontavix
