// Adapters from the client library's Client, Cluster and Node to the narrow interfaces.
#pragma once

#include <memory>

#include "brontavix/client.h"
#include "client/bx_interfaces.h"

namespace vek::client {

class bxNodeWrap final : public bxNode {
 public:
  explicit bxNodeWrap(std::shared_ptr<brontavix::Node> node) : node_(std::move(node)) {}
  brontavix::Host GetHost() const override;
  std::expected<brontavix::InfoMap, brontavix::Error> RequestInfo(
      const brontavix::InfoPolicy& policy, const std::vector<std::string>& names) override;

 private:
  std::shared_ptr<brontavix::Node> node_;
};

// Holds the library client's cluster (owned by the client, which outlives this adapter).
class bxClusterWrap final : public bxCluster {
 public:
  explicit bxClusterWrap(brontavix::Cluster& cluster) : cluster_(cluster) {}
  std::expected<std::shared_ptr<bxNode>, brontavix::Error> GetRandomNode() override;

 private:
  brontavix::Cluster& cluster_;
};

// Owns the library client.
class bxClientWrap final : public bxClient {
 public:
  explicit bxClientWrap(std::unique_ptr<brontavix::Client> client);
  void Close() override { client_->Close(); }
  std::shared_ptr<bxCluster> Cluster() override { return cluster_; }
  std::vector<std::shared_ptr<bxNode>> GetNodes() override;

 private:
  std::unique_ptr<brontavix::Client> client_;
  std::shared_ptr<bxClusterWrap> cluster_;
};

}  // namespace vek::client
