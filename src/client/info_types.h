// Shapes of the answers gathered from the nodes, keyed by node address text ("host:port",
// "[v6-address]:port").
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vek::client {

// Node address text → error text of the nodes whose query failed.
using hostErrors = std::map<std::string, std::string>;
// Statistic (or configuration) name → value text.
using StringMap = std::map<std::string, std::string>;
// Namespace name → its statistics.
using namespaceStatistics = std::map<std::string, StringMap>;
// Node address text → the namespace statistics of that node. The unique-data calculation reads
// the same map turned inside out (namespace → node address text → statistics); its parameter's
// name says which key comes first.
using hostNamespaceStatistics = std::map<std::string, namespaceStatistics>;

// The answer of a node operation: the value, or the error text (then the value is unused).
template <class T>
struct NodeResult {
  T resp{};
  std::optional<std::string> err;
};

// One node operation run on every node: the answers by node address text, and the nodes whose
// operation failed with their error texts. Each node is in exactly one of the two maps.
template <class T>
struct FanOut {
  std::map<std::string, T> answers;
  hostErrors failed;
};

}  // namespace vek::client
