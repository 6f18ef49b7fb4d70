// The connection's internals shared by the library's files (and its tests): a plain dial and
// the login of a pooled connection. Not part of the library's interface.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "brontavix/client_policy.h"
#include "brontavix/connection.h"
#include "brontavix/error.h"

namespace brontavix {

struct SessionInfo;

namespace detail {

// Opens a plain TCP stream to an address text ("host:port", "[v6]:port") within `timeout` (0 or
// less: kDefaultDialTimeout), which also becomes the connection's deadline and socket timeout.
// Fails with TIMEOUT or NETWORK_ERROR; nothing is left open.
std::expected<std::unique_ptr<Connection>, Error> newConnection(const std::string& address,
                                                                std::chrono::nanoseconds timeout);

// Authenticates the new connection `conn` when the policy requires it: presents a valid
// `session` token first and falls back to a full login with `hashedPassword` when the token is
// rejected (65, 66). On failure the connection is closed; on success a new valid session is
// stored into the connection's node.
Status login(Connection& conn, const ClientPolicy& policy, const std::string& hashedPassword,
             std::shared_ptr<const SessionInfo> session);

}  // namespace detail
}  // namespace brontavix
