// peers: what the tasks of one tend pass gather about the cluster's membership.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brontavix/host.h"

namespace brontavix {

class Node;

// One node as another node reports it: its name, TLS name and addresses (each carrying the TLS
// name).
struct peer {
  std::string nodeName;
  std::string tlsName;
  std::vector<Host> hosts;
};

// The peers collection of one tend pass, shared by the pass's tasks: the peers reported in the
// pass (a later report of a name replaces the earlier one), the nodes created in the pass, and
// two pass-wide indicators. The maps are guarded by a reader/writer lock and the indicators are
// atomic, so every member may be called from any thread.
class peers {
 public:
  peers(std::size_t peerCapacity, std::size_t nodeCapacity);
  peers(const peers&) = delete;
  peers& operator=(const peers&) = delete;

  // Adds a node made in this pass; false (nothing changed) when one of that name is there.
  bool addNode(const std::string& name, std::shared_ptr<Node> node);
  void appendPeers(const std::vector<peer>& list);
  // The node of that name made in this pass, or null.
  std::shared_ptr<Node> nodeByName(const std::string& name) const;
  // All peers reported so far, in no fixed order.
  std::vector<peer> peerList() const;
  // Number of distinct peers reported so far.
  std::size_t peerCount() const;
  // The nodes made in this pass, by name.
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes() const;

  // Successful refreshes, then (after the tend resets it) successful peers reads, in this pass.
  std::atomic<int> refreshCount{0};
  // Set by any node whose peers generation changed; starts set.
  std::atomic<bool> genChanged{true};

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, peer> peers_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;
};

}  // namespace brontavix
