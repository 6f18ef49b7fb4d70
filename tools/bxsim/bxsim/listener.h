// Listening TCP sockets on loopback addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "bxsim/unique_fd.h"

namespace bxsim {

// Binds a non-blocking listening socket to `address` (an IPv4 or IPv6 literal) and `port`
// (0 picks a free one). IPv6 sockets are IPv6-only. Fails with a message naming the address.
std::expected<UniqueFd, std::string> Listen(const std::string& address, std::uint16_t port,
                                            int backlog = 128);

// Port a bound socket listens on, or 0.
std::uint16_t LocalPort(int fd);

}  // namespace bxsim
