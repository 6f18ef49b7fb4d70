// Host: the address of one database node.
#pragma once

#include <cstddef>
#include <string>

namespace brontavix {

// One server address: a host name or IP address (IPv6 without brackets), the name the server's
// TLS certificate must carry (empty without TLS), and the port. A plain value.
struct Host {
  std::string Name;
  std::string TLSName;
  int Port = 0;

  // "<name>:<port>", or "[<name>]:<port>" when the name contains ":" (an IPv6 literal).
  std::string String() const;
  // Equal name and port; the TLS name does not count.
  bool equals(const Host& other) const { return Name == other.Name && Port == other.Port; }
  // As a map key all three fields count.
  bool operator==(const Host& other) const = default;
};

// A host without TLS name.
Host NewHost(std::string name, int port);

// The address text of a host name and port, as Host::String.
std::string HostAddress(const std::string& name, int port);

// Hash of all three fields, for the alias map.
struct HostHash {
  std::size_t operator()(const Host& h) const;
};

}  // namespace brontavix
