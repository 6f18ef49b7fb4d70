/*
 * Forwards calls on the narrow interfaces to the library's objects, wrapping each node handed out
 * in a new adapter that shares ownership of it.
 */
#include "client/bx_adapters.h"

namespace vek::client {

brontavix::Host bxNodeWrap::GetHost() const { return node_->GetHost(); }

std::expected<brontavix::InfoMap, brontavix::Error> bxNodeWrap::RequestInfo(
    const brontavix::InfoPolicy& policy, const std::vector<std::string>& names) {
  return node_->RequestInfo(policy, std::span<const std::string>(names));
}

std::expected<std::shared_ptr<bxNode>, brontavix::Error> bxClusterWrap::GetRandomNode() {
  auto node = cluster_.GetRandomNode();
  if (!node) return std::unexpected(node.error());
  return std::make_shared<bxNodeWrap>(std::move(*node));
}

// The header declares client_ before cluster_, so client_ already holds the pointer when Cluster()
// is called; swapping the members would read client_ before it is constructed.
bxClientWrap::bxClientWrap(std::unique_ptr<brontavix::Client> client)
    : client_(std::move(client)), cluster_(std::make_shared<bxClusterWrap>(client_->Cluster())) {}

std::vector<std::shared_ptr<bxNode>> bxClientWrap::GetNodes() {
  std::vector<std::shared_ptr<bxNode>> nodes;
  for (auto& node : client_->GetNodes()) nodes.push_back(std::make_shared<bxNodeWrap>(node));
  return nodes;
}

}  // namespace vek::client
