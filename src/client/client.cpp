/*
 * Builds the client from the connection settings and hands out nodes for queries. NewClient turns
 * the settings into a client policy and a host list, connects, and wraps the library client in its
 * adapter. After that, getRandomNode and getNodes reach nodes through the narrow interfaces,
 * giving each Node the client's info policy and thread starter.
 */
#include "client/client.h"

#include <fmt/format.h>

#include "client/bx_adapters.h"
#include "client/client_internal.h"
#include "client/tls_setup.h"
#include "log/logger.h"

namespace vek::client {

namespace detail {

// Fixed text ("node" and the line feed kept)
std::vector<Node> getNodes(const Client& client) {
  std::vector<Node> nodes;
  for (auto& node : ClientAccess::library(client)->GetNodes()) {
    nodes.emplace_back(std::move(node), ClientAccess::policy(client),
                       ClientAccess::startThread(client));
  }
  log::Debug("Found {} node\n", nodes.size());
  return nodes;
}

}  // namespace detail

std::expected<Node, brontavix::Error> Client::getRandomNode() const {
  auto node = client_->Cluster()->GetRandomNode();
  if (!node) return std::unexpected(node.error());
  return Node(std::move(*node), policy_, startThread_);
}

// Fixed text: the error and debug messages
std::expected<std::unique_ptr<Client>, brontavix::CausePtr> NewClient(
    const BrontavixConfig& config) {
  auto policy = newClientPolicy(config);
  if (!policy) return std::unexpected(brontavix::PlainError::New(policy.error()));
  std::vector<brontavix::Host> hosts;
  hosts.reserve(config.Seeds.size());
  for (const auto& seed : config.Seeds) {
    // A port outside the TCP range would otherwise be truncated into some other port.
    if (seed->Port < 0 || seed->Port > 65535) {
      return std::unexpected(brontavix::PlainError::New(
          fmt::format("invalid port {} for host {}", seed->Port, seed->Host)));
    }
    // Port 0, a seed without a port, passes the check and goes to the library unchanged.
    hosts.push_back(brontavix::Host{seed->Host, seed->TLSName, static_cast<int>(seed->Port)});
  }
  auto client = brontavix::Client::NewClientWithPolicyAndHost(*policy, hosts);
  if (!client) {
    // Log the trace before unwrapping, as the caller gets only the root cause.
    log::Debug("{}", client.error()->Trace());
    return std::unexpected(unWrapBXError(client.error()));
  }
  auto info = std::make_shared<brontavix::InfoPolicy>();
  info->Timeout = std::chrono::seconds(2);
  return std::make_unique<Client>(std::make_shared<bxClientWrap>(std::move(*client)),
                                  std::move(info));
}

brontavix::CausePtr unWrapBXError(brontavix::CausePtr error) {
  while (auto bx = std::dynamic_pointer_cast<brontavix::BrontavixError>(error)) {
    brontavix::CausePtr inner = bx->Unwrap();
    // A library error without a cause is itself the root. With two library errors around a socket
    // error, the loop steps twice, then the cast fails and the socket error is returned.
    if (!inner) return error;
    error = std::move(inner);
  }
  return error;
}

}  // namespace vek::client
