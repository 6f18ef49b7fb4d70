/*
 * Formats host addresses for messages and hashes a Host for use as a map key.
 */
#include "brontavix/host.h"

#include <functional>

namespace brontavix {

// Fixed text: the form of an address in messages
std::string HostAddress(const std::string& name, int port) {
  // A colon in the name forces brackets, so "::1" with port 3000 gives "[::1]:3000".
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + std::to_string(port);
  return name + ":" + std::to_string(port);
}

std::string Host::String() const { return HostAddress(Name, Port); }

Host NewHost(std::string name, int port) { return Host{std::move(name), "", port}; }

std::size_t HostHash::operator()(const Host& h) const {
  // Mixes in the same three fields operator== compares, so equal keys hash alike.
  std::size_t seed = std::hash<std::string>{}(h.Name);
  seed ^= std::hash<std::string>{}(h.TLSName) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= std::hash<int>{}(h.Port) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace brontavix
