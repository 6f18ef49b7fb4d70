// The usage dashboard's route: the embedded page under /v1/dashboard/.
#pragma once

#include "server/handler.h"
#include "server/router.h"

namespace vek::server {

// The handler of GET /v1/dashboard/*any (a quick route): "/v1/dashboard/" answers the page
// (index.html), "/v1/dashboard" redirects there (301), the page's files are served by name with
// their content types and the same Content-Security-Policy as the Swagger page, and any other
// name answers 404. With DISABLE_DASHBOARD set to a non-empty value at this call, every request
// there answers 404 with an empty body.
HandlerFunc DashboardRoute(const RouteDeps& deps);

}  // namespace vek::server
