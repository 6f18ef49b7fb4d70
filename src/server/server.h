// The query API server of the agent: StartServer and its configurable form for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/handler.h"
#include "server/http_server.h"
#include "server/web_config.h"

namespace vek::server {

struct ServerConfig {
  std::string storePath;
  std::uint16_t port = 8080;
  std::string listenAddress;                   // "" for every interface
  std::shared_ptr<EntryHandler> entryHandler;  // null: defaultEntryHandler over storePath
  // The address shown in the documentation's host; null for getOutboundIP(). When it fails,
  // 127.0.0.1 is used and a warning logged.
  std::function<std::expected<std::string, std::string>()> outboundIp;
  ServerLimits limits;
  std::string version;  // the agent's version, shown by /metrics
  // TLS and basic authentication (LoadWebSecurity); empty: plain HTTP, every client served.
  WebSecurity security;
};

// Builds the router (recovery, request logging, the /v1 routes, /metrics and the dashboard under
// /v1/dashboard/), fills in the API description
// with host "<outbound address>:<port>", logs where the documentation is, and serves on a
// pool of threads. Returns the running server, or the error when it cannot listen. With
// `security.auth`, basic authentication runs around every route (after request logging, so
// refusals are logged as requests too); with `security.tls`, the server speaks only TLS, and
// the description and log lines give the scheme https. A listen address that is not "" or
// unspecified (0.0.0.0, ::) is the documentation's host instead of the outbound address.
std::expected<std::unique_ptr<HttpServer>, std::string> NewServer(ServerConfig config);

// Serves the store at `storePath` on every interface at `port` until the process ends.
// Returns only when the server cannot run (for example the port is taken), with the error.
// `version` is the agent's version shown by /metrics.
std::expected<void, std::string> StartServer(std::string storePath, std::uint16_t port,
                                             std::string version = {});

}  // namespace vek::server
