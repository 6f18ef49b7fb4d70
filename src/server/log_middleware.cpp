// The request-logging middleware.
#include "server/log_middleware.h"

#include <array>
#include <chrono>
#include <memory>

#include "log/logger.h"
#include "server/interval_counter.h"
#include "server/util.h"

namespace vek::server {
namespace {

using Outcome = AuthVerdict::Outcome;

// How often a refused client's requests are reported, and how much of the target a report
// repeats.
constexpr auto kRefusalInterval = std::chrono::seconds(10);
constexpr std::size_t kRefusalTargetBytes = 256;

// The line of one request (line breaks removed, control characters and bytes that are not
// UTF-8 escaped): error level for 500, info for 200, warning for every other status.
// Fixed text: the request log line
std::string requestLine(const Request& r, unsigned status, std::chrono::nanoseconds latency,
                        std::string_view target) {
  return removeLineBreaks(fmt::format("API Request - status={} ip={} method={} uri={} latency={}",
                                      status, r.clientIp, log::EscapeControls(r.method),
                                      log::EscapeControls(target), formatDuration(latency)));
}

void logLine(unsigned status, const std::string& line) {
  if (status == 500) {
    log::Error("{}", line);
  } else if (status == 200) {
    log::Info("{}", line);
  } else {
    log::Warn("{}", line);
  }
}

// Requests that the authentication refused (no credential, a wrong one, a throttled client):
// a client causes them at will, so each status is reported at most once per interval, with the
// count and the first target of the interval, cut short.
class RefusalLog {
 public:
  // Fixed text: the report of refused requests
  void Note(const Request& r, unsigned status, std::chrono::nanoseconds latency) {
    IntervalCounter& counter = status == 401 ? unauthorized_ : status == 429 ? throttled_ : other_;
    const auto count = counter.Count();
    if (!count) return;
    std::string_view target = r.target;
    std::string cut;
    if (target.size() > kRefusalTargetBytes) {
      // Cut at a character boundary, so that the escaping shows no broken character.
      std::size_t end = kRefusalTargetBytes;
      while (end > 0 && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) --end;
      cut = std::string(target.substr(0, end)) + "...";
      target = cut;
    }
    std::string line = requestLine(r, status, latency, target);
    if (*count > 1) {
      line += fmt::format(" ({} refused requests with this status since the last report)", *count);
    }
    logLine(status, line);
  }

 private:
  IntervalCounter unauthorized_{kRefusalInterval};
  IntervalCounter throttled_{kRefusalInterval};
  IntervalCounter other_{kRefusalInterval};
};

}  // namespace

HandlerFunc logMiddleware() {
  auto refusals = std::make_shared<RefusalLog>();
  return [refusals](Context& c) {
    auto start = std::chrono::steady_clock::now();
    const auto log = [&](unsigned status) {
      const Request& r = c.request();
      const auto latency = std::chrono::steady_clock::now() - start;
      const Outcome outcome = r.auth.outcome;
      if (outcome != Outcome::kUnchecked && outcome != Outcome::kAccepted) {
        refusals->Note(r, status, latency);
      } else {
        logLine(status, requestLine(r, status, latency, r.target));
      }
    };
    try {
      c.Next();
    } catch (...) {
      log(500);
      throw;
    }
    log(c.response().status);
  };
}

}  // namespace vek::server
