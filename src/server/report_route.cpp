/*
 * Answers a usage report request in one pass: it checks the parameters, loads the entries, has
 * common::report::Build sum them into rows and sends those as JSON. The parameters are checked
 * before the store is loaded, so a bad request costs no load. ReportRoute binds the entry handler
 * into a closure, which runs getReport for a request; nothing is kept between requests.
 * Cancellation and read errors are tested after the build and before the rows are used, because
 * either may leave them incomplete.
 */
#include "server/report_route.h"

#include <fmt/format.h>

#include <chrono>

#include "common/filters/time.h"
#include "common/report.h"
#include "server/util.h"

namespace vek::server {
namespace {

// Query parameters of the route.
// Fixed text: the query names and the default of the route
constexpr std::string_view kByParam = "by";
constexpr std::string_view kStartParam = "start";
constexpr std::string_view kEndParam = "end";
constexpr std::string_view kDefaultBy = "month";

// Fixed text: the error messages
void getReport(Context& c, EntryHandler& entries) {
  // An absent key gives "month", but "?by=" reaches ParsePeriod as empty text, since DefaultQuery
  // falls back only when the key is missing.
  const std::string by = c.DefaultQuery(kByParam, kDefaultBy);
  const auto period = common::report::ParsePeriod(by);
  if (!period) return badRequest(c, fmt::format("Invalid value for by \"{}\"", by));
  std::optional<common::EntryTime> start, end;
  // Query gives "" both for an absent key and for "?start=", so an empty start leaves the range
  // open on that side instead of answering 400.
  if (std::string text = c.Query(kStartParam); !text.empty()) {
    auto parsed = common::EntryTime::Parse(text);
    if (!parsed) return badRequest(c, fmt::format("Invalid value for start time \"{}\"", text));
    start = *parsed;
  }
  if (std::string text = c.Query(kEndParam); !text.empty()) {
    auto parsed = common::EntryTime::Parse(text);
    if (!parsed) return badRequest(c, fmt::format("Invalid value for end time \"{}\"", text));
    end = *parsed;
  }
  // The range is made only to check the two bounds against each other; its value is dropped, and
  // Build gets start and end themselves.
  if (auto range = common::filters::NewTimeRange(start, end); !range) {
    return badRequest(c, "Unable to filter entries by time: " + range.error());
  }
  auto stream = entries.LoadEntries();
  if (!stream) return internalError(c, "Failed to load entries: " + stream.error());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto rows = common::report::Build(*stream, *period, start, end, now, c.CancelledFunc());
  stream->Close();
  // Asked before the read check, so that a request nobody waits for ends with a bare 503 and no
  // error text.
  if (c.Cancelled()) return c.StatusOnly(503);
  if (stream->ReadFailed())
    return internalError(c, "Failed to load entries: the store could not be read");
  c.JSON(200, common::report::Json(rows));
}

}  // namespace

HandlerFunc ReportRoute(const RouteDeps& deps) {
  // Captures its own copy of deps.entries, not a reference to deps, so deps need not outlive this
  // call.
  return [entries = deps.entries](Context& c) { getReport(c, *entries); };
}

// Fixed text: the route's API description
std::string_view ReportRouteDoc() {
  return R"({"/report":{"get":{
  "summary":"Usage by period",
  "description":"The entries of the store summed up per UTC day, ISO week, month or year and cluster name: {\"periods\":[...]} in time order, each period with start (inclusive), end (exclusive), cluster_name, entries, error_entries, hours, hours_measured and the peak, peak_time, mean and last of unique_data_bytes and master_objects, for the cluster and per namespace (null where every figure was -1). The same report as vek report --format json.",
  "parameters":[
    {"name":"by","in":"query","type":"string","description":"Length of the periods: day, week, month or year.","default":"month"},
    {"name":"start","in":"query","type":"string","description":"Earliest entry time, RFC 3339. Without it, the periods are whole."},
    {"name":"end","in":"query","type":"string","description":"Latest entry time, RFC 3339, inclusive."}],
  "responses":{"200":{"description":"OK"},"400":{"description":"Bad Request","schema":{"$ref":"#/definitions/BadRequestResponse"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}}})";
}

}  // namespace vek::server
