/*
 * Collects under one lock the peers and nodes that the tasks of a pass find, and feeds it from
 * each node's own peers answer. Readers get copies, so they can iterate without holding the lock
 * while other tasks add more.
 */
#include "brontavix/peers.h"

#include <mutex>

#include "brontavix/logger.h"
#include "brontavix/node.h"
#include "brontavix/peers_parser.h"

namespace brontavix {

peers::peers(std::size_t peerCapacity, std::size_t nodeCapacity) {
  peers_.reserve(peerCapacity);
  nodes_.reserve(nodeCapacity);
}

bool peers::addNode(const std::string& name, std::shared_ptr<Node> node) {
  std::unique_lock lock(mutex_);
  // emplace leaves an existing entry alone, so of two tasks adding the same name the first wins
  // and the other gets false.
  return nodes_.emplace(name, std::move(node)).second;
}

void peers::appendPeers(const std::vector<peer>& list) {
  std::unique_lock lock(mutex_);
  for (const peer& p : list) peers_.insert_or_assign(p.nodeName, p);
}

std::shared_ptr<Node> peers::nodeByName(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second;
}

std::vector<peer> peers::peerList() const {
  std::shared_lock lock(mutex_);
  std::vector<peer> out;
  out.reserve(peers_.size());
  for (const auto& [name, p] : peers_) out.push_back(p);
  return out;
}

std::size_t peers::peerCount() const {
  std::shared_lock lock(mutex_);
  return peers_.size();
}

std::unordered_map<std::string, std::shared_ptr<Node>> peers::nodes() const {
  std::shared_lock lock(mutex_);
  return nodes_;
}

void Node::refreshPeers(peers& pass) {
  // A node that has failures or is inactive is not asked, and its stored generation stays
  // unchanged.
  if (failures.load() > 0 || !active.load()) return;
  auto parsed = parsePeers(*cluster_, *this);
  if (!parsed) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug,
                              [&] { return "Parsing peers failed: " + parsed.error()->Error(); });
    // Returning here keeps the old generation and leaves the pass's refreshCount as it was.
    refreshFailed(parsed.error());
    return;
  }
  // The peers go in before the count is taken, so peersCount includes them along with the distinct
  // peers other nodes have reported so far in this pass.
  pass.appendPeers(parsed->peers);
  // An answer with an empty generation field is stored as 0.
  peersGeneration_.store(parsed->gen.value_or(0));
  peersCount.store(static_cast<std::int64_t>(pass.peerCount()));
  pass.refreshCount.fetch_add(1);
}

}  // namespace brontavix
