// Fuzzes the parser of info answers, the text a node sends back for an info request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brontavix/info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const brontavix::InfoMap m = brontavix::ParseInfoAnswer(body);
  // Every stored name and value is a piece of one line without tabs in the name.
  std::size_t total = 0;
  for (const auto& [name, value] : m) {
    if (name.find('\n') != std::string::npos || name.find('\t') != std::string::npos ||
        value.find('\n') != std::string::npos || value.find('\t') != std::string::npos) {
      std::abort();
    }
    total += name.size() + value.size();
  }
  if (total > size) std::abort();
  if (m.empty() && size == 0) std::abort();  // an empty body gives the empty entry
  return 0;
}
