// Serves the query API on 127.0.0.1 at a free port for validate_swagger.mjs: prints the port
// on one line, then serves until its standard input closes.
#include <cstdio>
#include <iostream>

#include "server/server.h"

int main() {
  vek::server::ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.storePath = "/nonexistent/vek.store";
  config.outboundIp = [] { return std::expected<std::string, std::string>("127.0.0.1"); };
  auto server = vek::server::NewServer(config);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << (*server)->Port() << std::endl;
  while (std::getchar() != EOF) {
  }
  (*server)->Stop();
  return 0;
}
