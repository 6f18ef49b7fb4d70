// Listening TCP sockets on loopback addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bxsim/unique_fd.h"

namespace bxsim {

// An IPv4 or IPv6 literal and a port as a socket address; nothing for any other text.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
std::optional<SocketAddress> MakeSocketAddress(const std::string& address, std::uint16_t port);

// Binds a non-blocking listening socket to `address` (an IPv4 or IPv6 literal) and `port`
// (0 picks a free one). IPv6 sockets are IPv6-only. Fails with a message naming the address.
std::expected<UniqueFd, std::string> Listen(const std::string& address, std::uint16_t port,
                                            int backlog = 128);

// Port a bound socket listens on, or 0.
std::uint16_t LocalPort(int fd);

}  // namespace bxsim
