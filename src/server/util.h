// Helpers of the HTTP API: error answers, line-break removal, duration text and the address
// of the interface used for outbound traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "docs/swagger_ui.h"
#include "server/router.h"

namespace vek::server {

// `text` with every line feed and carriage return removed (for log lines and messages that
// repeat client input).
std::string removeLineBreaks(std::string_view text);

// A duration as text with its unit, e.g. "800ns", "12.5µs", "1.234ms", "2.5s", "1m3s".
std::string formatDuration(std::chrono::nanoseconds d);

// The body {"error":"<message>"}.
std::string errorBody(std::string_view message);

// Log "Bad request: <message>" / "Internal server error: <message>" at error level (line breaks
// removed) and answer 400 / 500 with an error body holding `message` unchanged.
void badRequest(Context& c, std::string_view message);
void internalError(Context& c, std::string_view message);
// Answers 503 with Retry-After when an answer would pass the server's room for spooled answers
// (common::AnswerSpoolBudget): clients that ask and do not read hold it all. Logged at most once
// per 10 seconds, with a count.
void answersBusy(Context& c);

// The local address of the interface a UDP socket "connected" to `probe`:80 would use. No
// packet is sent. Fails with the socket error's text when no route can be chosen.
std::expected<std::string, std::string> getOutboundIP(std::string_view probe = "8.8.8.8");

// Answers 200 with an embedded file: its bytes, its content type and the pages' content
// security policy.
void sendAsset(Context& c, const docs::Asset& asset);

// Whether the environment variable `name` is set to a non-empty value (DISABLE_SWAGGER,
// DISABLE_DASHBOARD).
bool envSet(const char* name);

// "<address>:<port>", with the address in square brackets when it holds ':'.
std::string getHost(std::string_view address, std::uint16_t port);

}  // namespace vek::server
