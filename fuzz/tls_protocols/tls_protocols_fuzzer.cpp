// TLS protocol selections come from the command line and configuration files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vek::cmd::tlsProtocolsFlag flag;
  if (flag.Set(text)) {
    // Whatever was accepted is a valid, ordered range that displays.
    if (flag.min > flag.max || flag.min < vek::client::kTLSv1_0 ||
        flag.max > vek::client::kTLSv1_2) {
      __builtin_trap();
    }
    (void)flag.String();
  }
  return 0;
}
