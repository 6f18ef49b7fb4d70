// The offline `report` command: usage by period from a store (common/report.h).
#pragma once

#include "cmd/root.h"

namespace vek::cmd {

// Runs `report` with its options: prints the report in the chosen format on standard output and
// returns 0, or logs the error and returns 1 with nothing on standard output (a bad --by,
// --format, --start or --end, a store that cannot be opened or read).
int runReport(const ReportFlags& flags);

}  // namespace vek::cmd
