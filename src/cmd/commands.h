// Run functions of the working commands.
#pragma once

#include <CLI/CLI.hpp>

#include "cmd/root.h"

namespace vek::cmd {

// Each returns the exit status of the process.
int runStart(CommandTree& tree, CLI::App& command);
int runData(CommandTree& tree, CLI::App& command);
int runLog(CommandTree& tree, CLI::App& command);
int runReport(CommandTree& tree, CLI::App& command);

}  // namespace vek::cmd
