/*
 * Sets up the state that a cluster shares with its nodes; the info timeout is read from the stored
 * policy, so `policy_` must be initialised first.
 */
#include "brontavix/cluster_context.h"

namespace brontavix {

ClusterContext::ClusterContext(ClientPolicy policy, std::shared_ptr<const Resolver> resolver)
    : policy_(std::move(policy)),
      infoPolicy_{policy_.Timeout},
      resolver_(resolver ? std::move(resolver) : SystemResolver()) {}

std::optional<std::string> ClusterContext::password() const { return *password_.Get(); }

void ClusterContext::setPassword(std::optional<std::string> hash) {
  password_.Set(std::move(hash));
}

}  // namespace brontavix
