// Terminal detection for the line format of each stream.
#pragma once

#include "log/logger.h"

namespace vek::log {

// True when the terminal-attributes query (TCGETS) on the descriptor succeeds.
bool isTerminal(int fd);

// False unless the writer is an open operating-system file; otherwise isTerminal of it.
bool CheckIfTerminal(const Writer& writer);

}  // namespace vek::log
