// Seed host records of the agent's connection settings and TLS protocol numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vek::client {

// One seed host: name or address, the name its TLS certificate must carry (may be empty), and
// the service port (0 when not given).
struct HostTLSPort {
  std::string Host;
  std::string TLSName;
  std::int64_t Port = 0;

  // "host", then ":tls-name" when there is one, then ":port" when the port is not 0.
  std::string String() const;
};

// An ordered list of seed hosts. Entries are shared, so copies of the list refer to the same
// hosts.
using HostTLSPortSlice = std::vector<std::shared_ptr<HostTLSPort>>;

// The single entry's text, or "[" + the entries' texts joined by ", " + "]".
std::string String(const HostTLSPortSlice& hosts);

// A TLS protocol version number as sent on the wire.
using TLSProtocol = std::uint16_t;
inline constexpr TLSProtocol kTLSv1_0 = 0x0301;
inline constexpr TLSProtocol kTLSv1_1 = 0x0302;
inline constexpr TLSProtocol kTLSv1_2 = 0x0303;

// "TLSV1", "TLSV1.1" or "TLSV1.2". Any other number is a programming error: it is logged at
// fatal level and the process ends with status 1.
std::string TLSProtocolString(TLSProtocol protocol);

}  // namespace vek::client
