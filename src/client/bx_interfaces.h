// The narrow view of the client library that the usage measurement works through, so that
// its queries can run against the real library or against fakes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "brontavix/error.h"
#include "brontavix/host.h"
#include "brontavix/info_map.h"
#include "brontavix/info_policy.h"

namespace vek::client {

// One database node. RequestInfo may be called from many threads at once.
class bxNode {
 public:
  virtual ~bxNode() = default;
  virtual brontavix::Host GetHost() const = 0;
  // Sends the info commands in one request; returns each name's answer, or the error.
  virtual std::expected<brontavix::InfoMap, brontavix::Error> RequestInfo(
      const brontavix::InfoPolicy& policy, const std::vector<std::string>& names) = 0;
};

// The cluster as the library tends it.
class bxCluster {
 public:
  virtual ~bxCluster() = default;
  // The next active node in round-robin order, or the error when none is active.
  virtual std::expected<std::shared_ptr<bxNode>, brontavix::Error> GetRandomNode() = 0;
};

// The library client.
class bxClient {
 public:
  virtual ~bxClient() = default;
  virtual void Close() = 0;
  virtual std::shared_ptr<bxCluster> Cluster() = 0;
  // One consistent snapshot of the cluster's current nodes, in its order.
  virtual std::vector<std::shared_ptr<bxNode>> GetNodes() = 0;
};

}  // namespace vek::client
