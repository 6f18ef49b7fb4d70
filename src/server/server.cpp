// StartServer: router, middleware, routes, API description and the listening server.
#include "server/server.h"

#include "docs/docs.h"
#include "log/logger.h"
#include "server/dashboard_route.h"
#include "server/log_middleware.h"
#include "server/metrics.h"
#include "server/util.h"

namespace vek::server {

std::expected<std::unique_ptr<HttpServer>, std::string> NewServer(ServerConfig config) {
  // Listening comes first so that a port of 0 (tests) shows the bound port in the host.
  auto server = HttpServer::Listen(config.listenAddress, config.port, config.limits);
  if (!server) return std::unexpected(server.error());

  auto router = std::make_shared<Router>();
  router->Use(Recovery());
  router->Use(logMiddleware());
  std::shared_ptr<EntryHandler> entries = config.entryHandler;
  if (!entries) entries = std::make_shared<defaultEntryHandler>(config.storePath);

  auto address = config.outboundIp ? config.outboundIp() : getOutboundIP();
  if (!address) {
    log::Warn("Unable to determine the outbound address, using 127.0.0.1: {}", address.error());
    address = "127.0.0.1";
  }
  docs::SwaggerInfo info;
  info.host = getHost(*address, (*server)->Port());
  NewHandler(*router, entries, docs::SwaggerDocument(info));
  RegisterMetrics(
      *router, [entries] { return entries->File().value_or(std::string()); }, config.version);
  RegisterDashboard(*router);

  log::Info("API documentation can be found at http://{}/v1/swagger/index.html", info.host);
  log::Info(
      "The API description follows the Swagger 2.0 format of the Swagger code generator "
      "project (swagger-api/swagger-codegen); its document is at http://{}/v1/swagger/doc.json",
      info.host);
  (*server)->Serve(std::move(router));
  return server;
}

std::expected<void, std::string> StartServer(std::string storePath, std::uint16_t port,
                                             std::string version) {
  ServerConfig config;
  config.storePath = std::move(storePath);
  config.port = port;
  config.version = std::move(version);
  auto server = NewServer(std::move(config));
  if (!server) return std::unexpected(server.error());
  (*server)->Wait();
  return {};
}

}  // namespace vek::server
