// partitionParser: reading a node's "partition-generation" and "replicas" answer into a map.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brontavix/error.h"
#include "brontavix/partitions.h"

namespace brontavix {

class Node;

// Reads one raw answer
//   "partition-generation\t<gen>\nreplicas\t<ns>:<regime>,<count>,<bitmap>,...;<ns>:...\n"
// into a partition map on behalf of one node: every partition whose bit is set in replica r's
// bitmap (standard base64 of exactly 512 bytes; partition p at byte p/8, bit 0x80 >> p%8) gets the
// node as owner of table r, unless the entry's regime is non-zero and older than the partition's.
// The previous owner of a taken partition gets partition generation -1 so that it is read again.
// Used by one thread at a time, with the map's writers serialised by the caller.
class partitionParser {
 public:
  partitionParser(partitionMap& pmap, std::string_view buffer, std::shared_ptr<Node> node)
      : pmap_(pmap), buffer_(buffer), node_(std::move(node)) {}

  // Parses the whole answer into the map. Fails with a PARSE_ERROR (texts: "Partition info is
  // empty", "Failed to find `<name>`", "Failed to find partition-generation value", "Invalid
  // partition namespace ...", "Failed to parse regime value", "Failed to find replica count
  // value", "Empty partition id for namespace ...", "Failed to decode partition bitmap value",
  // and a size message for a bitmap that is not 512 bytes). Entries read before an error stay
  // applied.
  Status parse();
  // The generation read from the answer.
  std::int64_t generation() const { return generation_; }

 private:
  Status expectName(std::string_view name);
  Status parseEntry(std::string_view entry);
  void apply(const std::string& ns, std::int64_t regime, std::size_t replica,
             const std::vector<std::uint8_t>& bitmap);

  partitionMap& pmap_;
  std::string_view buffer_;
  std::shared_ptr<Node> node_;
  int partitionCount_ = kPartitionCount;
  std::int64_t generation_ = -1;
  std::size_t offset_ = 0;
  bool regimeError_ = false;
};

// Standard base64 (with padding) of `text`; nullopt when it is not valid base64.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace brontavix
