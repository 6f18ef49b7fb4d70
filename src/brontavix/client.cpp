/*
 * Builds a client around one started cluster and guards its default policies.
 * NewClientWithPolicyAndHost folds the cluster's creation error or its startup status into one
 * Status, and FailIfNotConnected decides whether that error ends the call or the client is
 * returned while the cluster keeps trying. The default policies share policyMu_, which plays no
 * part in calls that go to the cluster.
 */
#include "brontavix/client.h"

#include "brontavix/logger.h"

namespace brontavix {

Client::Client(Key, std::unique_ptr<brontavix::Cluster> cluster)
    : cluster_(std::move(cluster)),
      defaultPolicy_(NewPolicy()),
      defaultBatchPolicy_(NewBatchPolicy()),
      defaultWritePolicy_(NewWritePolicy()),
      defaultScanPolicy_(NewScanPolicy()),
      defaultQueryPolicy_(NewQueryPolicy()),
      defaultAdminPolicy_(NewAdminPolicy()),
      defaultInfoPolicy_(NewInfoPolicy()) {}

Client::~Client() {
  // After an explicit Close() this does nothing more, since the cluster closes only once.
  if (cluster_) cluster_->Close();
}

std::expected<std::unique_ptr<Client>, Error> Client::NewClientWithPolicyAndHost(
    const std::optional<ClientPolicy>& given, const std::vector<Host>& hosts,
    std::shared_ptr<const Resolver> resolver) {
  const ClientPolicy policy = given ? *given : NewClientPolicy();
  auto cluster = brontavix::Cluster::NewCluster(policy, hosts, std::move(resolver));
  // With FailIfNotConnected, a cluster that connected but met an error while stabilising is no
  // client either.
  const Status startup =
      !cluster ? Status(std::unexpected(cluster.error())) : (*cluster)->StartupStatus();
  if (!startup && policy.FailIfNotConnected) {
    const Error& failed = startup.error();
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug, [&] {
      return "Failed to connect to host(s): " + seedList(hosts) + "; error: " + failed->Error();
    });
    // Returning drops the local cluster, if there is one, and its destructor closes it and joins
    // its threads.
    return std::unexpected(failed);
  }
  // Reached only without FailIfNotConnected: a refused policy, such as a ConnectionQueueSize of 0,
  // leaves no cluster to wrap and still fails.
  if (!cluster) return std::unexpected(cluster.error());
  return std::make_unique<Client>(Key{}, std::move(*cluster));
}

std::vector<std::string> Client::GetNodeNames() const {
  std::vector<std::string> names;
  for (const auto& node : GetNodes()) names.push_back(node->GetName());
  return names;
}

// Getters and setters pass policies by value under the lock, so SetDefaultPolicy changes what
// later GetDefaultPolicy calls return, not the objects already handed out.
#define BRONTAVIX_DEFAULT_POLICY(Type, Name, field) \
  Type Client::GetDefault##Name() const {           \
    std::lock_guard lock(policyMu_);                \
    return field;                                   \
  }                                                 \
  void Client::SetDefault##Name(Type p) {           \
    std::lock_guard lock(policyMu_);                \
    field = std::move(p);                           \
  }

BRONTAVIX_DEFAULT_POLICY(BasePolicy, Policy, defaultPolicy_)
BRONTAVIX_DEFAULT_POLICY(BatchPolicy, BatchPolicy, defaultBatchPolicy_)
BRONTAVIX_DEFAULT_POLICY(BatchWritePolicy, BatchWritePolicy, defaultBatchWritePolicy_)
BRONTAVIX_DEFAULT_POLICY(BatchDeletePolicy, BatchDeletePolicy, defaultBatchDeletePolicy_)
BRONTAVIX_DEFAULT_POLICY(BatchUDFPolicy, BatchUDFPolicy, defaultBatchUDFPolicy_)
BRONTAVIX_DEFAULT_POLICY(WritePolicy, WritePolicy, defaultWritePolicy_)
BRONTAVIX_DEFAULT_POLICY(ScanPolicy, ScanPolicy, defaultScanPolicy_)
BRONTAVIX_DEFAULT_POLICY(QueryPolicy, QueryPolicy, defaultQueryPolicy_)
BRONTAVIX_DEFAULT_POLICY(AdminPolicy, AdminPolicy, defaultAdminPolicy_)
BRONTAVIX_DEFAULT_POLICY(InfoPolicy, InfoPolicy, defaultInfoPolicy_)

#undef BRONTAVIX_DEFAULT_POLICY

}  // namespace brontavix
