// Shapes of the answers gathered from the nodes, keyed by node address text ("host:port",
// "[v6-address]:port").
#pragma once

#include <map>
#include <string>

namespace vek::client {

// Node address text → error text of the nodes whose query failed.
using hostErrors = std::map<std::string, std::string>;
// Statistic (or configuration) name → value text.
using StringMap = std::map<std::string, std::string>;
// Namespace name → its statistics.
using namespaceStatistics = std::map<std::string, StringMap>;
// Node address text → the namespace statistics of that node.
using hostNamespaceStatistics = std::map<std::string, namespaceStatistics>;

}  // namespace vek::client
