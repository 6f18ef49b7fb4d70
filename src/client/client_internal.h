// The client's internals shared by the module's files (and its tests). Not part of the client
// module's interface: callers outside it use the queries of Client.
#pragma once

#include <vector>

#include "client/client.h"

namespace vek::client::detail {

// A Node for every node `client`'s cluster knows now, each with the client's info policy and
// thread starter.
std::vector<Node> getNodes(const Client& client);

}  // namespace vek::client::detail
