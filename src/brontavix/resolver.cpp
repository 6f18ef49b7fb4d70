/*
 * Resolves host names through getaddrinfo and classifies address texts with inet_pton. Lookups
 * return numeric texts without duplicates, in the order the system gave them, and fail when no
 * usable address remains. The classification functions parse text only and make no lookup, so a
 * host name is simply not an address to them.
 */
#include "brontavix/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace brontavix {
namespace {

class SystemResolverImpl final : public Resolver {
 public:
  std::expected<std::vector<std::string>, CausePtr> LookupHost(
      const std::string& name) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      // Fixed text
      return std::unexpected(PlainError::New("lookup " + name + ": " + ::gai_strerror(rc),
                                             /*timeout=*/rc == EAI_AGAIN));
    }
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // INET6_ADDRSTRLEN also has room for the shorter IPv4 texts.
      char text[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (ai->ai_family == AF_INET) {
        src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (::inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    // Fixed text
    if (out.empty()) return std::unexpected(PlainError::New("lookup " + name + ": no address"));
    return out;
  }
};

}  // namespace

bool Resolver::IsLoopback(const std::string& ip) const { return IsLoopbackAddress(ip); }

std::shared_ptr<const Resolver> SystemResolver() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same instance.
  static const auto resolver = std::make_shared<const SystemResolverImpl>();
  return resolver;
}

bool IsIPLiteral(const std::string& name) {
  // An in6_addr is large enough for both families; the parsed bytes are discarded.
  in6_addr buf{};
  return ::inet_pton(AF_INET, name.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &buf) == 1;
}

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace brontavix
