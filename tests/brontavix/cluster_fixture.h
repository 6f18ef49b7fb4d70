// Helpers for tests of nodes, discovery and the cluster against the simulated cluster.
#pragma once

#include <dirent.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brontavix/client.h"
#include "brontavix/client_policy.h"
#include "brontavix/cluster_context.h"
#include "brontavix/host.h"
#include "brontavix/node.h"
#include "brontavix/node_validator.h"
#include "brontavix/resolver.h"
#include "testutil/eventually.h"

namespace brontavix::testing_util {

using namespace std::chrono_literals;

// A policy with short timeouts and a fast tend, for tests against loopback nodes.
inline ClientPolicy FastPolicy() {
  ClientPolicy p = NewClientPolicy();
  p.Timeout = 3s;
  p.TendInterval = 20ms;
  return p;
}

// 127.0.0.1 and the port of a simulated node.
inline Host LocalHost(std::uint16_t port) { return NewHost("127.0.0.1", port); }

// A resolver that knows a fixed set of names and, optionally, treats no address as loopback (as
// a client on a real network would see its nodes).
class FakeResolver final : public Resolver {
 public:
  FakeResolver(std::map<std::string, std::vector<std::string>> names, bool loopbackIsNetwork)
      : names_(std::move(names)), loopbackIsNetwork_(loopbackIsNetwork) {}
  std::expected<std::vector<std::string>, CausePtr> LookupHost(
      const std::string& name) const override {
    auto it = names_.find(name);
    if (it == names_.end()) return std::unexpected(PlainError::New("lookup " + name + ": unknown"));
    return it->second;
  }
  bool IsLoopback(const std::string& ip) const override {
    return !loopbackIsNetwork_ && Resolver::IsLoopback(ip);
  }

 private:
  std::map<std::string, std::vector<std::string>> names_;
  bool loopbackIsNetwork_;
};

inline std::shared_ptr<ClusterContext> MakeContext(
    ClientPolicy policy, std::shared_ptr<const Resolver> resolver = nullptr) {
  if (policy.IdleTimeout.count() <= 0) policy.IdleTimeout = 55s;
  return std::make_shared<ClusterContext>(std::move(policy), std::move(resolver));
}

// A node named `name` at `host`, made as discovery would after a successful validation.
inline std::shared_ptr<Node> MakeNode(const std::shared_ptr<ClusterContext>& ctx,
                                      const std::string& name, const Host& host) {
  nodeValidator nv(false);
  nv.name = name;
  nv.primaryHost = host;
  nv.aliases = {host};
  nv.features = kFeaturePartitionScan | kFeaturePartitionQuery;
  auto node = Node::newNode(ctx, nv);
  return node ? *node : nullptr;
}

// Number of threads of this process.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until `predicate()` holds or `timeout` passes (vek::testutil::Eventually), for state that
// offers no notification, such as the process's thread list; returns whether it held.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
  return vek::testutil::Eventually(std::move(predicate), timeout);
}

// Client::NewClientWithPolicyAndHost as a client and an error: no client and the reason, or the
// client and the error its cluster met while stabilising (null when it stabilised).
struct ClientAndError {
  std::unique_ptr<Client> client;
  Error err;
};
inline ClientAndError NewClientAndError(const std::optional<ClientPolicy>& policy,
                                        const std::vector<Host>& hosts,
                                        std::shared_ptr<const Resolver> resolver = nullptr) {
  auto made = Client::NewClientWithPolicyAndHost(policy, hosts, std::move(resolver));
  if (!made) return {nullptr, made.error()};
  const Status& startup = (*made)->Cluster().StartupStatus();
  Error error = startup ? nullptr : startup.error();
  return {std::move(*made), std::move(error)};
}

}  // namespace brontavix::testing_util
