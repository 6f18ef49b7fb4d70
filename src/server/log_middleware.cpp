// The request-logging middleware.
#include "server/log_middleware.h"

#include <chrono>

#include "log/logger.h"
#include "server/util.h"

namespace vek::server {
namespace {

// Fixed text: the request log line
void logRequest(const Context& c, unsigned status, std::chrono::steady_clock::duration latency) {
  const Request& r = c.request();
  std::string message = removeLineBreaks(
      fmt::format("API Request - status={} ip={} method={} uri={} latency={}", status, r.clientIp,
                  r.method, r.target, formatDuration(latency)));
  if (status == 500) {
    log::Error("{}", message);
  } else if (status == 200) {
    log::Info("{}", message);
  } else {
    log::Warn("{}", message);
  }
}

}  // namespace

HandlerFunc logMiddleware() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    try {
      c.Next();
    } catch (...) {
      logRequest(c, 500, std::chrono::steady_clock::now() - start);
      throw;
    }
    logRequest(c, c.response().status, std::chrono::steady_clock::now() - start);
  };
}

}  // namespace vek::server
