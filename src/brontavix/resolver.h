// Resolver: name resolution and address classification used by node discovery.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "brontavix/error.h"

namespace brontavix {

// Turns host names into IP address texts. The cluster and its validators use one resolver for
// all their lookups; the system resolver is the default, and tests plug in their own to give a
// name several addresses or to treat loopback addresses as ordinary network addresses.
// Implementations are called from several threads at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `name` in the resolver's order (IPv6 without brackets). A failure's cause
  // reports Timeout() when the lookup timed out.
  virtual std::expected<std::vector<std::string>, CausePtr> LookupHost(
      const std::string& name) const = 0;
  // True when `ip` (an IP address text) is a loopback address: 127.0.0.0/8, ::1 or an
  // IPv4-mapped 127.0.0.0/8 address.
  virtual bool IsLoopback(const std::string& ip) const;
};

// The operating system's resolver (getaddrinfo); shared, stateless.
std::shared_ptr<const Resolver> SystemResolver();

// True when `name` is an IPv4 or IPv6 address literal (IPv6 without brackets).
bool IsIPLiteral(const std::string& name);

// True when `ip` is a loopback address literal; false for names and other addresses.
bool IsLoopbackAddress(const std::string& ip);

}  // namespace brontavix
