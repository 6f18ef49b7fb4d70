// Fuzzes the reader of a node's "racks:" answer. The first input byte picks the node name the
// table is read for, so that listed and unlisted nodes are both covered.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brontavix/racks_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string node = (data[0] & 1) != 0 ? "A" : "BB9020011AC4202";
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  auto table = brontavix::ParseRacks(value, node);
  if (table) {
    // A node appears in the answer for every namespace it has a rack in.
    if (!table->empty() && value.find(node) == std::string_view::npos) std::abort();
    for (const auto& [ns, id] : *table) {
      if (value.find("ns=" + ns) == std::string_view::npos) std::abort();
      (void)id;
    }
  } else if (table.error()->resultCode() != brontavix::ResultCode::PARSE_ERROR) {
    std::abort();
  }
  return 0;
}
