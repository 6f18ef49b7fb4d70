// Logging set-up for the command about to run.
#pragma once

#include <string_view>

namespace vek::cmd {

// Configures the process logger for the command `commandName`: the logger's own output is
// discarded; panic, fatal, error and warning go to standard error and info and debug to
// standard output, each through a hook with its own formatter (coloured on a terminal, plain
// key=value lines otherwise); trace goes nowhere. The level is info, or error for "log" and
// "report"; a debug build (DebugFlag) logs at debug level with caller information. Call once
// per process, before anything else logs.
void turnOnDebugLogging(std::string_view commandName);

// The same set-up with debug mode chosen by the caller (turnOnDebugLogging passes DebugFlag).
void configureLogging(std::string_view commandName, bool debug);

}  // namespace vek::cmd
