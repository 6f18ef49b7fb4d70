// The request-logging middleware.
#pragma once

#include "server/router.h"

namespace vek::server {

// Runs the rest of the chain and logs one line "API Request - status=.. ip=.. method=.. uri=..
// latency=.." with line breaks removed and other control characters and bytes that are not UTF-8
// escaped (log::EscapeControls): error level for 500, info for 200, warning for every other
// status. A request whose handler throws is logged with status 500 and the exception is passed on
// to the recovery middleware. A request the authentication refused (a client without valid
// credentials, or throttled) is not logged one by one: per status, one line per 10 seconds at
// most, with its target cut to 256 bytes and the count of such requests since the last report.
HandlerFunc logMiddleware();

}  // namespace vek::server
