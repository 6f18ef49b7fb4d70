// Fuzzes the entry decoder on its own: any text it accepts must encode to one line of JSON that
// decodes to the same entry, and encoding is stable from then on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/entry.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = vek::common::DecodeEntry(in);
  if (!decoded) {
    Check(!decoded.error().empty());  // a refusal always says why
    return 0;
  }
  const std::string json = vek::common::EncodeEntry(*decoded);
  Check(json.find('\n') == std::string::npos && json.find('\r') == std::string::npos);
  auto again = vek::common::DecodeEntry(json);
  Check(again.has_value() && *again == *decoded);
  Check(vek::common::EncodeEntry(*again) == json);
  return 0;
}
