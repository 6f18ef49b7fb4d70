// Cluster state: stability over every node, name and generation from one node, node count.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "client/client.h"
#include "client/client_internal.h"
#include "client/util.h"
#include "log/logger.h"

namespace vek::client {

// Fixed text: the server's error answer and the stability messages (wording kept)
ClusterStability Client::IsClusterStable() const {
  auto [answers, failed] = detail::clusterStable(*this);
  std::vector<std::string> errors;
  for (const auto& [host, err] : failed) {
    errors.push_back(
        fmt::format("failed to get cluster-stable response from node {} : {}", host, err));
  }
  std::string previous;
  for (const auto& [host, answer] : answers) {
    std::string lower = answer;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("error") != std::string::npos) {
      errors.push_back(fmt::format("one or more nodes returned an error resp : {}", answer));
      return {.stable = false, .key = "", .errors = std::move(errors)};
    }
    // After an empty answer nothing is remembered, so the next answer is not compared.
    if (!previous.empty() && previous != answer) {
      errors.push_back("one or more nodes keys do not match");
      return {.stable = false, .key = "", .errors = std::move(errors)};
    }
    previous = answer;
  }
  log::Debug("Exiting with true, errors [{}]\n", fmt::join(errors, " "));
  return {.stable = true, .key = previous, .errors = std::move(errors)};
}

namespace {

// Fixed text
std::unexpected<std::string> fail(std::string err) {
  log::Debug("Exiting with error {}\n", err);
  return std::unexpected(std::move(err));
}

// The next node in round-robin order, or the error every single-node query reports.
// Fixed text
std::expected<Node, std::string> nodeToAsk(const Client& client) {
  log::Debug("Entering");
  auto node = client.getRandomNode();
  if (!node) {
    return fail(fmt::format("can't get random node from client : {}", node.error()->Error()));
  }
  return std::move(*node);
}

}  // namespace

// Fixed text: the config key and the messages
std::expected<std::string, std::string> Client::ClusterName() const {
  auto asked = nodeToAsk(*this);
  if (!asked) return std::unexpected(asked.error());
  const Node& node = *asked;
  auto config = node.Config();
  if (!config) {
    return fail(
        fmt::format("can't get config for host {} : {}", node.GetHost().Name, config.error()));
  }
  auto name = config->find("cluster-name");
  if (name == config->end()) return fail("can't find 'cluster-name' in node config");
  log::Debug("Exiting with result {}\n", name->second);
  return name->second;
}

// Fixed text: the statistic name and the messages
std::expected<std::int64_t, std::string> Client::ClusterGeneration() const {
  auto asked = nodeToAsk(*this);
  if (!asked) return std::unexpected(asked.error());
  auto stats = asked->Statistics();
  if (!stats) return fail(stats.error());
  auto value = stats->find("cluster_generation");
  if (value == stats->end()) return fail("can't get stat : cluster_generation not in stats");
  auto generation = parseDecimalInt64(value->second);
  if (!generation) {
    return fail(fmt::format("can't parse cluster_generation as int : {}", generation.error()));
  }
  log::Debug("Exiting with result {}\n", *generation);
  return *generation;
}

std::int64_t Client::NodeCount() const {
  return static_cast<std::int64_t>(client_->GetNodes().size());
}

}  // namespace vek::client
