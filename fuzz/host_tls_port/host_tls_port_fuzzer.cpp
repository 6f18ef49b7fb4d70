// Seed host texts come from the command line, the environment and configuration files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto host = vek::cmd::parseHostTLSPort(text);
  if (host) {
    // A parsed host always displays, and its port is never negative.
    (void)host->String();
    if (host->Port < 0) __builtin_trap();
  }
  vek::cmd::HostTLSPortSliceFlag flag;
  (void)flag.Set(text);
  (void)flag.String();
  return 0;
}
