// Error answers, line-break removal, duration text, embedded files and the outbound address.
#include "server/util.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "common/entry.h"
#include "log/logger.h"
#include "server/interval_counter.h"

namespace vek::server {

std::string removeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

namespace {

// `value` / `unit` with up to `digits` decimals, trailing zeros (and a bare point) removed.
std::string scaled(std::int64_t value, std::int64_t unit, int digits) {
  std::string text = fmt::format("{}", value / unit);
  std::int64_t frac = value % unit;
  if (frac == 0) return text;
  std::string decimals = fmt::format("{:0{}}", frac, digits);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

}  // namespace

// Fixed text: the duration form in log lines
std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Durations here are latencies; the magnitude of INT64_MIN is not a concern.
  std::int64_t v = ns < 0 ? -ns : ns;
  if (v < 1'000) return sign + fmt::format("{}ns", v);
  if (v < 1'000'000) return sign + scaled(v, 1'000, 3) + "\xC2\xB5s";
  if (v < 1'000'000'000) return sign + scaled(v, 1'000'000, 6) + "ms";
  std::int64_t totalSeconds = v / 1'000'000'000;
  std::int64_t hours = totalSeconds / 3600;
  std::int64_t minutes = totalSeconds / 60 % 60;
  std::string seconds = scaled(v % 60'000'000'000, 1'000'000'000, 9) + "s";
  if (hours > 0) return sign + fmt::format("{}h{}m{}", hours, minutes, seconds);
  if (minutes > 0) return sign + fmt::format("{}m{}", minutes, seconds);
  return sign + seconds;
}

// Fixed text: the JSON key of an error answer
std::string errorBody(std::string_view message) {
  std::string out = "{\"error\":";
  common::AppendJsonString(out, message);
  out.push_back('}');
  return out;
}

void badRequest(Context& c, std::string_view message) {
  // Fixed text
  log::Error("Bad request: {}", log::EscapeControls(removeLineBreaks(message)));
  c.JSON(400, errorBody(message));
}

// Fixed text: the answer when the answers' spools are full
void answersBusy(Context& c) {
  constexpr std::string_view kMessage =
      "Service Unavailable: answers waiting for their clients hold all the server's room for "
      "answers; try again later";
  static IntervalCounter reported(std::chrono::seconds(10));
  if (auto count = reported.Count())
    log::Error("{} ({} such answers since the last report)", kMessage, *count);
  c.JSON(503, errorBody(kMessage));
  c.response().headers.emplace_back("Retry-After", "10");
}

void internalError(Context& c, std::string_view message) {
  // Fixed text
  log::Error("Internal server error: {}", log::EscapeControls(removeLineBreaks(message)));
  c.JSON(500, errorBody(message));
}

std::expected<std::string, std::string> getOutboundIP(std::string_view probe) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::address target = ip::make_address(std::string(probe), ec);
  if (ec) return std::unexpected(ec.message());
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  socket.open(target.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (ec) return std::unexpected(ec.message());
  // Connecting a UDP socket only selects the route; nothing goes on the wire.
  socket.connect(ip::udp::endpoint(target, 80), ec);
  if (ec) return std::unexpected(ec.message());
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  socket.close(ec);
  return local.address().to_string();
}

// Fixed text: the address form in log lines
std::string getHost(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

void sendAsset(Context& c, const docs::Asset& asset) {
  Response& r = c.response();
  r.status = 200;
  r.contentType = std::string(asset.contentType);
  r.body.assign(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  // Fixed text
  r.headers.emplace_back("Content-Security-Policy", std::string(docs::kContentSecurityPolicy));
}

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace vek::server
