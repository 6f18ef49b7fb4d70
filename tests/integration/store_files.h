// Stores and expositions as the integration tests make and read them: encrypted stores written
// and read through the program's own handlers (the format itself is judged by `openssl enc` in
// the handlers' tests), and the samples of a /metrics answer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/entry.h"

namespace vek::testing {

// Appends `entries` to the store at `path` (made when missing) as the agent writes them, one
// encrypted line each; false when a step failed.
bool AppendToStore(const std::string& path, const std::vector<common::Entry>& entries);

// Every entry of the encrypted store at `path`, oldest first; none when it cannot be opened.
std::vector<common::Entry> ReadStore(const std::string& path);

// The samples of an exposition text by metric name and labels as written, without the comment
// lines and without vek_uptime_seconds, which moves.
std::map<std::string, double> ExpositionSamples(const std::string& text);

}  // namespace vek::testing
