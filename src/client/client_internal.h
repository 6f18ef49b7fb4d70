// The client's internals shared by the module's files (and its tests). Not part of the client
// module's interface: callers outside it use the queries of Client.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"

namespace vek::client::detail {

// The module's view of a Client's parts.
struct ClientAccess {
  static const std::shared_ptr<bxClient>& library(const Client& c) { return c.client_; }
  static const std::shared_ptr<const brontavix::InfoPolicy>& policy(const Client& c) {
    return c.policy_;
  }
  static const ThreadStarter& startThread(const Client& c) { return c.startThread_; }
};

// A Node for every node `client`'s cluster knows now, each with the client's info policy and
// thread starter.
std::vector<Node> getNodes(const Client& client);

// "cluster-stable:" of every node of one snapshot of the node list at once: the answers and
// the failures by node address text.
FanOut<std::string> clusterStable(const Client& client);

}  // namespace vek::client::detail
