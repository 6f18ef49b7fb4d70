/*
 * Keeps the member list and the shared cluster state, and turns them into topology snapshots from
 * which the nodes answer info commands. Changes to what members announce are made under mu_ and
 * followed by publish, which builds a new snapshot and swaps it in under the separate published
 * mutex. Where both mutexes are held, mu_ is taken first. Info providers lock only the published
 * one, so they never wait for a change in progress under mu_. Nodes are started and stopped with
 * mu_ released.
 */
#include "bxsim/cluster.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace bxsim {
namespace {

std::string randomKey() {
  unsigned char raw[6];
  RAND_bytes(raw, sizeof raw);
  // Six bytes print as 12 digits plus the terminator, 13 of the 16 characters. The padding keeps
  // leading zeros, so 0x0A becomes 0A and the length is fixed.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", raw[0], raw[1], raw[2], raw[3], raw[4],
                raw[5]);
  return buf;
}

}  // namespace

Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      auth_(std::make_shared<Auth>()),
      published_(std::make_shared<Published>()) {
  auth_->SetSecurity(options_.security);
  auth_->SetSessionTtl(options_.sessionTtl);
  for (const auto& [user, password] : options_.users) auth_->AddUser(user, password);
  base_.clusterName = options_.name;
  base_.clusterKey = options_.clusterKey.empty() ? randomKey() : options_.clusterKey;
  base_.tls = options_.tls.has_value();
  base_.tlsName = options_.tlsName;
  base_.namespaces = options_.namespaces;
  std::lock_guard lock(mu_);
  // Besides listing no members yet, this first call gives the published pointer a value, so
  // Snapshot never dereferences null.
  publish(false);
}

Cluster::~Cluster() { Stop(); }

void Cluster::publish(bool membership) {
  // The counters must move before base_ is copied below, or the new snapshot would carry the old
  // numbers.
  if (membership) {
    ++base_.clusterGeneration;
    ++base_.peersGeneration;
    ++base_.partitionGeneration;
  }
  auto t = std::make_shared<Topology>(base_);
  for (const Member& m : members_) {
    MemberInfo info = m.info;
    // AddNode leaves the port in the stored info unset; the live one is read from the node into
    // the copy at each publish.
    info.port = m.node->Port();
    t->members.push_back(std::move(info));
  }
  // The position in this list decides partition ownership in PartitionOwners, so a join or rename
  // can shift it: when "a" joins a cluster of only "b", b moves from index 0 to 1.
  std::sort(t->members.begin(), t->members.end(),
            [](const MemberInfo& a, const MemberInfo& b) { return a.name < b.name; });
  std::lock_guard lock(published_->mu);
  // Readers that already copied the old pointer keep a complete older topology, since a published
  // one is replaced and not edited.
  published_->current = std::move(t);
}

Cluster::Member* Cluster::find(const std::string& name) {
  for (Member& m : members_) {
    if (m.info.name == name) return &m;
  }
  return nullptr;
}

const Cluster::Member* Cluster::find(const std::string& name) const {
  for (const Member& m : members_) {
    if (m.info.name == name) return &m;
  }
  return nullptr;
}

std::expected<void, std::string> Cluster::Start() {
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lock(mu_);
    // Set before the nodes start, so an AddNode that comes after this block starts its own node,
    // which the copied list would miss.
    running_ = true;
    for (const Member& m : members_) nodes.push_back(m.node);
  }
  for (const auto& node : nodes) {
    // Lets Start be called again after a failure: members already running are passed over.
    if (node->Running()) continue;
    if (auto started = node->Start(); !started) return started;
  }
  std::lock_guard lock(mu_);
  publish(false);  // ephemeral ports are known now
  return {};
}

void Cluster::Stop() {
  // Copied shared_ptrs keep the nodes alive while they are stopped without mu_, so the lock is not
  // held while their threads are joined.
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    for (const Member& m : members_) nodes.push_back(m.node);
  }
  for (const auto& node : nodes) node->Stop();
}

std::expected<std::shared_ptr<Node>, std::string> Cluster::AddNode(MemberConfig config) {
  NodeOptions nodeOptions;
  nodeOptions.name = config.name;
  nodeOptions.port = config.port;
  nodeOptions.ipv6 = options_.ipv6;
  auto node = std::make_shared<Node>(nodeOptions);
  node->SetAuth(auth_);
  if (options_.tls) {
    if (auto tls = node->SetTls(*options_.tls); !tls) return std::unexpected(tls.error());
  }
  for (auto& [name, answer] : config.info) node->SetInfo(name, answer);
  if (auto faults = node->SetFaults(config.faults); !faults) return std::unexpected(faults.error());

  std::uint64_t id = 0;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (find(node->Name()) != nullptr) {
      return std::unexpected("a member named " + node->Name() + " exists already");
    }
    // The id is reserved now because the provider below captures it. A failed start leaves it
    // unused, and ids are only compared for equality.
    id = nextId_++;
    running = running_;
  }
  // Captures the shared published state and the id, not the cluster itself. The lock covers just
  // the pointer copy, and the answer is built outside it. Until the publish at the end lists this
  // id, ClusterAnswer finds no such member and returns nullopt.
  node->SetInfoProvider([published = published_, id](std::string_view command) {
    std::shared_ptr<const Topology> t;
    {
      std::lock_guard lock(published->mu);
      t = published->current;
    }
    return ClusterAnswer(*t, id, command);
  });
  // Listening before being announced, so no peer is ever named that cannot be reached.
  if (running) {
    if (auto started = node->Start(); !started) return std::unexpected(started.error());
  }
  MemberInfo info;
  info.id = id;
  info.name = node->Name();
  info.ipv6 = options_.ipv6;
  info.build = config.build;
  info.features = config.features;
  info.rack = config.rack;
  info.accessAddresses = config.accessAddresses;
  info.alternateAddresses = config.alternateAddresses;
  info.namespaceStats = config.namespaceStats;
  std::lock_guard lock(mu_);
  members_.push_back(Member{id, node, std::move(info)});
  publish(true);
  return node;
}

std::expected<void, std::string> Cluster::AddNodes(int count) {
  for (int i = 0; i < count; ++i) {
    // Members added before a failure stay in the cluster; a zero or negative count adds none.
    if (auto added = AddNode(); !added) return std::unexpected(added.error());
  }
  return {};
}

bool Cluster::RemoveNode(const std::string& name) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.info.name == name; });
    if (it == members_.end()) return false;
    // Holds the node past the erase, so it can be stopped once the lock is released.
    node = it->node;
    members_.erase(it);
    publish(true);
  }
  node->Stop();
  return true;
}

bool Cluster::RenameNode(const std::string& name, const std::string& newName) {
  std::lock_guard lock(mu_);
  Member* m = find(name);
  // Renaming a member to its present name also returns false, because the second lookup finds the
  // member itself.
  if (m == nullptr || find(newName) != nullptr) return false;
  m->info.name = newName;
  m->node->Rename(newName);
  publish(true);
  return true;
}

void Cluster::SetClusterKey(std::string key) {
  std::lock_guard lock(mu_);
  base_.clusterKey = std::move(key);
  publish(false);
}

bool Cluster::SetMemberClusterKey(const std::string& name, std::optional<std::string> key) {
  std::lock_guard lock(mu_);
  Member* m = find(name);
  if (m == nullptr) return false;
  // An absent key removes the override, and the member reports the cluster's key again.
  m->info.clusterKey = std::move(key);
  publish(false);
  return true;
}

void Cluster::SetNamespace(NamespaceConfig ns) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(base_.namespaces.begin(), base_.namespaces.end(),
                         [&](const NamespaceConfig& n) { return n.name == ns.name; });
  // Must be worked out before the old entry is overwritten. Going from factor 1 to 2 changes who
  // owns what, while new statistics alone do not.
  const bool ownershipChange =
      it == base_.namespaces.end() || it->replicationFactor != ns.replicationFactor;
  if (it == base_.namespaces.end()) {
    base_.namespaces.push_back(std::move(ns));
  } else {
    *it = std::move(ns);
  }
  // Raised by hand because publish(true) would also announce a change of peers.
  if (ownershipChange) ++base_.partitionGeneration;
  publish(false);
}

bool Cluster::SetMemberNamespaceStats(const std::string& name, const std::string& ns, Stats stats) {
  std::lock_guard lock(mu_);
  Member* m = find(name);
  if (m == nullptr) return false;
  // Replaces the member's whole set of overrides for this namespace; nothing is merged with the
  // earlier ones.
  m->info.namespaceStats[ns] = std::move(stats);
  publish(false);
  return true;
}

void Cluster::BumpGenerations() {
  std::lock_guard lock(mu_);
  publish(true);
}

std::shared_ptr<Node> Cluster::GetNode(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Member* m = find(name);
  return m != nullptr ? m->node : nullptr;
}

std::vector<std::shared_ptr<Node>> Cluster::Nodes() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Node>> out;
  for (const Member& m : members_) out.push_back(m.node);
  return out;
}

std::vector<std::string> Cluster::Seeds() const {
  std::vector<std::string> out;
  // Nodes() returns a copy, so the addresses are read without holding mu_.
  for (const auto& node : Nodes()) out.push_back(node->Address());
  return out;
}

Topology Cluster::Snapshot() const {
  std::lock_guard lock(published_->mu);
  return *published_->current;
}

}  // namespace bxsim
