// GET /v1/report: the usage report of the store (common/report.h) as JSON. An addition to the
// API beside the entry routes; it is not part of the Swagger document.
#pragma once

#include <memory>
#include <string_view>

#include "server/handler.h"
#include "server/router.h"

namespace vek::server {

// The handler of GET /v1/report (a blocking route: it loads the store on the load threads).
// Query parameters: `by` (day, week, month or year; default month), `start` and `end` (RFC 3339,
// each optional). Answers 200 with the report's JSON form; 400 with "Invalid value for by
// \"<by>\"", "Invalid value for start time \"<start>\"", "Invalid value for end time \"<end>\""
// or "Unable to filter entries by time: start time must come before end time"; 500 with "Failed
// to load entries: <error>" when the store cannot be opened or read.
HandlerFunc ReportRoute(const RouteDeps& deps);

// The route's description as a Swagger 2.0 paths object ({"/report":{"get":{...}}}), for the
// manual page, which describes it beside the routes of the Swagger document.
std::string_view ReportRouteDoc();

}  // namespace vek::server
