// The configuration file: a TOML file shared with the database's other tools, validated
// against a built-in schema, whose values override the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "cmd/root.h"

namespace vek::cmd {

// Fixed text: the exit status of a bad configuration file
inline constexpr int kConfigErrorStatus = 125;

// Option names read from the cluster section and from the agent section.
bool isClusterConfig(std::string_view name);
bool isVekConfig(std::string_view name);

// The configuration key of an option: "cluster<suffix>.<key>" or "vek<suffix>.<key>", the
// suffix being "_<instance>" when an instance is given. Error: "unable to find alias for key
// <key>".
std::expected<std::string, std::string> getAlias(std::string_view key, std::string_view instance);

// Reads, validates and applies the configuration file for `command` (the one about to run):
// --config-file, or /etc/brontavix/bxtools.conf when that exists. Every option of the command
// and of the root found in the file is set through its value type, as from the command line.
// Returns 0, or 125 after logging the reason at error level. A missing default file is silent;
// a default file that exists but cannot be read is passed over with one warning; a default
// file that can be read but is not valid ends with 125 like a named one.
int initConfig(CommandTree& tree, CLI::App& command);
// The same with `defaultFile` in place of /etc/brontavix/bxtools.conf.
int initConfig(CommandTree& tree, CLI::App& command, const std::string& defaultFile);

// Validates the file's content against the schema. Returns 0, or 125 after logging the reason
// (each schema violation on its own "- path: description" line).
int validateConf(const std::string& path, std::string_view content);

}  // namespace vek::cmd
