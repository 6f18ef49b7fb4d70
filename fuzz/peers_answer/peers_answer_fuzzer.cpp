// Fuzzes the reader of a node's peers answer (generation, default port, peers with hosts) and of
// the host lists of service answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brontavix/peers_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto parsed = brontavix::ParsePeersAnswer(value);
  if (parsed) {
    // Every name and address is a piece of the answer; every port is a valid port.
    for (const auto& p : parsed->peers) {
      if (p.nodeName.size() > size || p.tlsName.size() > size) std::abort();
      for (const auto& h : p.hosts) {
        if (h.Name.empty() || h.Name.size() > size || h.Port < 0 || h.Port > 65535) std::abort();
        if (h.TLSName != p.tlsName) std::abort();
      }
    }
  } else if (parsed.error() == nullptr ||
             parsed.error()->resultCode() != brontavix::ResultCode::PARSE_ERROR) {
    std::abort();
  }
  auto hosts = brontavix::ParseHostList(value, "tls", std::nullopt);
  if (hosts) {
    for (const auto& h : *hosts) {
      if (h.Port < 0 || h.Port > 65535 || h.TLSName != "tls") std::abort();
    }
  }
  return 0;
}
