// StartServer: router, middleware, routes, API description and the listening server.
#include "server/server.h"

#include "docs/docs.h"
#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/log_middleware.h"
#include "server/util.h"

namespace vek::server {
namespace {

// An address naming one interface (not "" nor 0.0.0.0 nor ::).
bool isSpecificAddress(const std::string& address) {
  return !address.empty() && address != "0.0.0.0" && address != "::" && address != "[::]";
}

}  // namespace

// Fixed text: the log messages
std::expected<std::unique_ptr<HttpServer>, std::string> NewServer(ServerConfig config) {
  // Listening comes first so that a port of 0 (tests) shows the bound port in the host.
  auto server =
      HttpServer::Listen(config.listenAddress, config.port, config.limits, config.security.tls);
  if (!server) return std::unexpected(server.error());

  auto router = std::make_shared<Router>();
  // Registration order matters: recovery comes first so that it also covers the logging and
  // authentication added after it.
  router->Use(Recovery());
  router->Use(logMiddleware());
  if (config.security.auth) router->Use(config.security.auth->Middleware());
  std::shared_ptr<EntryHandler> entries = config.entryHandler;
  // Only this default handler uses storePath; when the config supplies a handler, the path is
  // ignored.
  if (!entries) entries = std::make_shared<defaultEntryHandler>(config.storePath);

  std::expected<std::string, std::string> address;
  if (isSpecificAddress(config.listenAddress)) {
    address = config.listenAddress;
  } else {
    address = config.outboundIp ? config.outboundIp() : getOutboundIP();
  }
  if (!address) {
    log::Warn("Unable to determine the outbound address, using 127.0.0.1: {}", address.error());
    // Assigning a string turns the failed expected back into one holding a value, so dereferencing
    // it below is valid on every path.
    address = "127.0.0.1";
  }
  docs::SwaggerInfo info;
  info.host = getHost(*address, (*server)->Port());
  const std::string scheme = config.security.tls ? "https" : "http";
  info.schemes = {scheme};
  // Routes must be registered before Serve, which takes over this function's pointer to the
  // router.
  NewHandler(*router, entries, docs::SwaggerDocument(info), config.version);

  log::Info("API documentation can be found at {}://{}/v1/swagger/index.html", scheme, info.host);
  log::Info(
      "The API description follows the Swagger 2.0 format of the Swagger code generator "
      "project (swagger-api/swagger-codegen); its document is at {}://{}/v1/swagger/doc.json",
      scheme, info.host);
  (*server)->Serve(std::move(router), config.security.auth);
  // Serve does not block, so the caller gets a server that is already answering and must Wait on
  // it, as StartServer does.
  return server;
}

std::expected<void, std::string> StartServer(std::string storePath, std::uint16_t port,
                                             std::string version) {
  // Fields not set here keep their defaults: without TLS the logged scheme is http, and the empty
  // listen address makes the documentation's host come from getOutboundIP().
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
