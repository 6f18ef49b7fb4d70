#include "client/host_tls_port.h"

#include <fmt/format.h>

#include "log/logger.h"

namespace vek::client {

// Fixed text: the host form in messages
std::string HostTLSPort::String() const {
  std::string text = Host;
  if (!TLSName.empty()) text = fmt::format("{}:{}", text, TLSName);
  if (Port != 0) text = fmt::format("{}:{}", text, Port);
  return text;
}

// Fixed text: the host list form in messages
std::string String(const HostTLSPortSlice& hosts) {
  if (hosts.size() == 1) return hosts.front()->String();
  std::string joined;
  for (const auto& host : hosts) {
    if (!joined.empty()) joined += ", ";
    joined += host->String();
  }
  return fmt::format("[{}]", joined);
}

// Fixed text: the TLS protocol names
std::string TLSProtocolString(TLSProtocol protocol) {
  switch (protocol) {
    case kTLSv1_0:
      return "TLSV1";
    case kTLSv1_1:
      return "TLSV1.1";
    case kTLSv1_2:
      return "TLSV1.2";
  }
  log::Fatal("String() not defined for TLSProtocol");
  return {};
}

}  // namespace vek::client
