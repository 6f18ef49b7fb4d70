// GET /v1/series: the figures the dashboard draws for a time range, reduced to about as many
// time buckets as the chart has pixels, and the same range's entries as CSV. An addition to the
// API beside the entry routes; it is not part of the Swagger document.
#pragma once

#include <memory>
#include <string_view>

#include "server/handler.h"
#include "server/router.h"

namespace vek::server {

// The handler of GET /v1/series (a blocking route: it loads the store on the load threads).
// Query parameters: `start` and `end` (RFC 3339, each optional, inclusive), `width` (the number
// of buckets to reduce to, 1..10000, default 1000) and `format` (json, the default, or csv).
//
// The JSON answer holds, for the entries in the range: `count`, `bucket_seconds`, `namespaces`
// (sorted), `time` (seconds since the epoch) and, per figure, `unique_data_bytes` and
// `master_objects` as one column for the cluster and one per namespace (null where no figure
// was obtained). A bucket of one entry gives one point; a bucket of more gives two, at its first
// and last entry time, holding each column's minimum and maximum in the order they occurred, so
// no peak or trough is lost. `errors` marks the buckets with entries at level error (time and
// texts of the first, the number of such entries); `peaks` the cluster's peak figures with the
// earliest time they were reached; `last` the latest entry. Memory grows with `width` and the
// namespaces, not with the entries. With format=csv the answer is `vek log --format csv` of the
// range (text/csv, spooled). 400 on a bad parameter, 500 when the store cannot be read.
HandlerFunc SeriesRoute(const RouteDeps& deps);

// The route's description as a Swagger 2.0 paths object, for the manual page.
std::string_view SeriesRouteDoc();

}  // namespace vek::server
