// Client: the object a program holds to reach a database cluster.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brontavix/client_policy.h"
#include "brontavix/cluster.h"
#include "brontavix/error.h"
#include "brontavix/host.h"
#include "brontavix/info_policy.h"
#include "brontavix/node.h"
#include "brontavix/operation_policies.h"
#include "brontavix/resolver.h"

namespace brontavix {

// Owns one Cluster and the default policies of the library's operations. While a client lives
// its cluster's tend thread keeps the node list current. Every member may be called from any
// thread; Close (also run by the destructor) waits for the tend pass in progress.
class Client {
  // Only NewClientWithPolicyAndHost makes a Client: the key to its constructor is private.
  class Key {
    Key() = default;
    friend class Client;
  };

 public:
  // Builds a client: the cluster from `policy` (none: NewClientPolicy()) and the seed `hosts`,
  // then the default policies. Fails for a policy the cluster refuses, and for any cluster error
  // with FailIfNotConnected set. Otherwise the client comes back, and when its cluster did not
  // stabilise (Cluster().StartupStatus()) its tend thread keeps trying to reach the cluster.
  // `resolver` null means the system resolver.
  static std::expected<std::unique_ptr<Client>, Error> NewClientWithPolicyAndHost(
      const std::optional<ClientPolicy>& policy, const std::vector<Host>& hosts,
      std::shared_ptr<const Resolver> resolver = nullptr);

  Client(Key, std::unique_ptr<brontavix::Cluster> cluster);
  // Closes the cluster.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops the tend thread and closes every node and connection. Only the first call acts.
  void Close() { cluster_->Close(); }
  bool IsConnected() const { return cluster_->IsConnected(); }
  // The current node list (a snapshot; after Close, the last list, whose nodes are closed).
  NodeList GetNodes() const { return cluster_->GetNodes(); }
  // The names of GetNodes(), in its order.
  std::vector<std::string> GetNodeNames() const;
  brontavix::Cluster& Cluster() const { return *cluster_; }
  // The cluster's WarmUp: connections added over all nodes and the first error.
  WarmUpResult WarmUp(int count) { return cluster_->WarmUp(count); }

  BasePolicy GetDefaultPolicy() const;
  void SetDefaultPolicy(BasePolicy p);
  BatchPolicy GetDefaultBatchPolicy() const;
  void SetDefaultBatchPolicy(BatchPolicy p);
  BatchWritePolicy GetDefaultBatchWritePolicy() const;
  void SetDefaultBatchWritePolicy(BatchWritePolicy p);
  BatchDeletePolicy GetDefaultBatchDeletePolicy() const;
  void SetDefaultBatchDeletePolicy(BatchDeletePolicy p);
  BatchUDFPolicy GetDefaultBatchUDFPolicy() const;
  void SetDefaultBatchUDFPolicy(BatchUDFPolicy p);
  WritePolicy GetDefaultWritePolicy() const;
  void SetDefaultWritePolicy(WritePolicy p);
  ScanPolicy GetDefaultScanPolicy() const;
  void SetDefaultScanPolicy(ScanPolicy p);
  QueryPolicy GetDefaultQueryPolicy() const;
  void SetDefaultQueryPolicy(QueryPolicy p);
  AdminPolicy GetDefaultAdminPolicy() const;
  void SetDefaultAdminPolicy(AdminPolicy p);
  InfoPolicy GetDefaultInfoPolicy() const;
  void SetDefaultInfoPolicy(InfoPolicy p);

 private:
  std::unique_ptr<brontavix::Cluster> cluster_;
  mutable std::mutex policyMu_;
  BasePolicy defaultPolicy_;
  BatchPolicy defaultBatchPolicy_;
  BatchWritePolicy defaultBatchWritePolicy_;
  BatchDeletePolicy defaultBatchDeletePolicy_;
  BatchUDFPolicy defaultBatchUDFPolicy_;
  WritePolicy defaultWritePolicy_;
  ScanPolicy defaultScanPolicy_;
  QueryPolicy defaultQueryPolicy_;
  AdminPolicy defaultAdminPolicy_;
  InfoPolicy defaultInfoPolicy_;
};

}  // namespace brontavix
