// The offline `log` command: prints the entries of a store that pass the filters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/root.h"
#include "common/entry.h"

namespace vek::cmd {

// Fills `index` from a base-10 signed 64-bit integer, or `time` from an RFC 3339 date-time;
// an empty text changes nothing. Returns the date-time parser's error otherwise.
std::expected<void, std::string> parseStartEnd(std::int64_t& index,
                                               std::optional<common::EntryTime>& time,
                                               std::string_view text);

// Runs `log` with its options. With --format json (the default) returns 0 also after an error
// (which is logged); with openmetrics or csv returns 1 after an error, and standard output then
// stays empty when the store cannot be opened or read.
int runLog(const LogFlags& flags);

// Writes all of `bytes` to standard output; false (logged) when that fails.
bool writeStdout(std::string_view bytes);

// Re-indents compact JSON by two blanks per level, with ": " after keys; empty objects and
// arrays stay "{}" and "[]".
std::string IndentJson(std::string_view compact);
// The same, appended to `out`, for a value that sits `depth` levels deep in a larger document:
// IndentJson of the whole document is its pieces indented at their depths.
void AppendIndentedJson(std::string& out, std::string_view compact, int depth);

}  // namespace vek::cmd
