#include "client/client.h"

#include "log/logger.h"

namespace vek::client {

std::vector<Node> Client::getNodes() const {
  std::vector<Node> nodes;
  for (auto& node : client_->GetNodes()) nodes.emplace_back(std::move(node), policy_);
  log::Debug("Found {} node\n", nodes.size());
  return nodes;
}

std::pair<Node, brontavix::Error> Client::getRandomNode() const {
  auto node = client_->Cluster()->GetRandomNode();
  if (!node) return {Node(), node.error()};
  return {Node(std::move(*node), policy_), nullptr};
}

brontavix::CausePtr unWrapBXError(brontavix::CausePtr error) {
  while (auto bx = std::dynamic_pointer_cast<brontavix::BrontavixError>(error)) {
    brontavix::CausePtr inner = bx->Unwrap();
    if (!inner) return error;
    error = std::move(inner);
  }
  return error;
}

}  // namespace vek::client
