// An in-memory cluster behind the measurement's narrow interfaces (bxClient, bxCluster, bxNode),
// for the tests of the queries and of the measurement cycle: nodes answer info commands from a
// script, the cluster hands them out in round-robin order, and the client counts its closes.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brontavix/error.h"
#include "client/bx_interfaces.h"
#include "client/client.h"

namespace vek::testutil {

// A node answering each info command from a script: the n-th request of a command gets the n-th
// answer (the last one repeats); a command without answers is left out of the answer map. An
// answer "!fail:<text>" fails the whole request with a TIMEOUT library error of that text;
// "!throw:<text>" throws std::runtime_error(<text>) from the request. It records the commands
// asked and the timeout of the last request. Any thread may use it.
class ScriptedNode final : public client::bxNode {
 public:
  using Script = std::map<std::string, std::vector<std::string>>;

  explicit ScriptedNode(std::string host, Script answers = {})
      : host_(std::move(host)), answers_(std::move(answers)) {}
  // One answer per command, given every time.
  ScriptedNode(std::string host, const std::map<std::string, std::string>& answers)
      : host_(std::move(host)) {
    for (const auto& [command, answer] : answers) answers_[command] = {answer};
  }

  brontavix::Host GetHost() const override { return brontavix::Host{host_, "", 3000}; }
  std::expected<brontavix::InfoMap, brontavix::Error> RequestInfo(
      const brontavix::InfoPolicy& policy, const std::vector<std::string>& names) override {
    brontavix::InfoMap out;
    for (const auto& name : names) {
      std::string answer;
      {
        std::lock_guard lock(mu_);
        lastTimeout_ = policy.Timeout;
        asked_.push_back(name);
        auto it = answers_.find(name);
        if (it == answers_.end() || it->second.empty()) continue;
        const std::size_t n = calls_[name]++;
        answer = it->second[std::min(n, it->second.size() - 1)];
      }
      if (answer.starts_with("!fail:")) {
        return std::unexpected(
            brontavix::newError(brontavix::ResultCode::TIMEOUT, answer.substr(6)));
      }
      if (answer.starts_with("!throw:")) throw std::runtime_error(answer.substr(7));
      out[name] = answer;
    }
    return out;
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::chrono::nanoseconds lastTimeout() const {
    std::lock_guard lock(mu_);
    return lastTimeout_;
  }

 private:
  const std::string host_;
  mutable std::mutex mu_;
  Script answers_;
  std::map<std::string, std::size_t> calls_;
  std::vector<std::string> asked_;
  std::chrono::nanoseconds lastTimeout_{0};
};

// Hands out its nodes in round-robin order, or ErrClusterIsEmpty without nodes. Set `nodes`
// before the cluster is used from more than one thread.
class FakeCluster final : public client::bxCluster {
 public:
  std::expected<std::shared_ptr<client::bxNode>, brontavix::Error> GetRandomNode() override {
    if (nodes.empty()) return std::unexpected(brontavix::ErrClusterIsEmpty());
    return nodes[next_++ % nodes.size()];
  }

  std::vector<std::shared_ptr<client::bxNode>> nodes;

 private:
  std::atomic<std::size_t> next_{0};
};

// A client whose node list is its cluster's; counts its closes.
class FakeClient final : public client::bxClient {
 public:
  explicit FakeClient(std::vector<std::shared_ptr<client::bxNode>> nodes = {}) {
    cluster->nodes = std::move(nodes);
  }
  void Close() override { ++closed; }
  std::shared_ptr<client::bxCluster> Cluster() override { return cluster; }
  std::vector<std::shared_ptr<client::bxNode>> GetNodes() override { return cluster->nodes; }

  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  std::atomic<int> closed{0};
};

// The info policy the agent gives its client: a 2-second timeout.
inline std::shared_ptr<const brontavix::InfoPolicy> TwoSecondPolicy() {
  auto policy = std::make_shared<brontavix::InfoPolicy>();
  policy->Timeout = std::chrono::seconds(2);
  return policy;
}

// A program client over `nodes`, with the agent's info policy.
inline client::Client ClientOver(std::vector<std::shared_ptr<client::bxNode>> nodes,
                                 client::ThreadStarter start = {}) {
  return client::Client(std::make_shared<FakeClient>(std::move(nodes)), TwoSecondPolicy(),
                        std::move(start));
}

}  // namespace vek::testutil
