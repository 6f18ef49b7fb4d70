// Fuzzes the reader of a node's "partition-generation" and "replicas" answer into a partition
// map, for one node of a cluster context that never connects anywhere.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "brontavix/cluster_context.h"
#include "brontavix/node.h"
#include "brontavix/node_validator.h"
#include "brontavix/partition_parser.h"

namespace {

std::shared_ptr<brontavix::Node> makeNode() {
  static const auto ctx = std::make_shared<brontavix::ClusterContext>(brontavix::NewClientPolicy(),
                                                                      brontavix::SystemResolver());
  brontavix::nodeValidator nv(false);
  nv.name = "A";
  nv.primaryHost = brontavix::NewHost("127.0.0.1", 3000);
  return *brontavix::Node::newNode(ctx, nv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto node = makeNode();
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  brontavix::partitionMap map;
  brontavix::partitionParser parser(map, answer, node);
  brontavix::Status parsed = parser.parse();
  if (!parsed && parsed.error()->resultCode() != brontavix::ResultCode::PARSE_ERROR) std::abort();
  // Whatever was applied is whole: every table and the regimes cover every partition.
  for (const auto& [ns, parts] : map) {
    if (ns.empty() || ns.size() > 31) std::abort();
    if (parts.regimes.size() != brontavix::kPartitionCount) std::abort();
    for (const auto& table : parts.Replicas) {
      if (table.size() != brontavix::kPartitionCount) std::abort();
      for (const auto& owner : table) {
        if (owner && owner != node) std::abort();
      }
    }
  }
  return 0;
}
