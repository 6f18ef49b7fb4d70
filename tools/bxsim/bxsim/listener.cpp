/*
 * Creates listening TCP sockets from numeric addresses and reports the port they got. Listen
 * converts the address with MakeSocketAddress, and LocalPort reads back the port the system chose
 * when 0 was requested.
 */
#include "bxsim/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace bxsim {

// Tries IPv4 first and then IPv6, writing into the same storage. Names are not resolved, so
// "localhost" gives nullopt. The length is set per family because bind and connect need the size
// of the actual address type.
std::optional<SocketAddress> MakeSocketAddress(const std::string& address, std::uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    a.family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return a;
}

std::expected<UniqueFd, std::string> Listen(const std::string& address, std::uint16_t port,
                                            int backlog) {
  auto where = MakeSocketAddress(address, port);
  if (!where) return std::unexpected("not an IP address: " + address);
  const int family = where->family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from also claiming IPv4, so listeners of both families can share a port
  // number.
  if (family == AF_INET6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.Get(), where->get(), where->len) != 0) {
    return std::unexpected("bind " + address + ":" + std::to_string(port) + ": " +
                           std::strerror(errno));
  }
  if (::listen(fd.Get(), backlog) != 0) {
    return std::unexpected("listen " + address + ": " + std::strerror(errno));
  }
  return fd;
}

// Returns 0 when getsockname fails. A family other than AF_INET is read as IPv6, so fd must be an
// internet socket.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace bxsim
