// The request-logging middleware.
#pragma once

#include "server/router.h"

namespace vek::server {

// Runs the rest of the chain and logs one line "API Request - status=.. ip=.. method=.. uri=..
// latency=.." with line breaks removed: error level for 500, info for 200, warning for every
// other status. A request whose handler throws is logged with status 500 and the exception is
// passed on to the recovery middleware.
HandlerFunc logMiddleware();

}  // namespace vek::server
