// The table of the server's routes.
#include "server/route_table.h"

#include <array>

#include "server/dashboard_route.h"
#include "server/metrics.h"
#include "server/report_route.h"
#include "server/series_route.h"

namespace vek::server {
namespace {

constexpr RouteKind kQuick = RouteKind::kQuick;
constexpr RouteKind kBlocking = RouteKind::kBlocking;

// Fixed text: the route paths
constexpr std::array kRoutes{
    Route{"GET", "/v1/swagger/*any", kQuick, false, nullptr, SwaggerRoute},
    Route{"GET", "/v1/entries", kBlocking, true, nullptr, EntriesRoute},
    Route{"GET", "/v1/entries/range/index", kBlocking, true, nullptr, EntriesRangeIndexRoute},
    Route{"GET", "/v1/entries/range/time", kBlocking, true, nullptr, EntriesRangeTimeRoute},
    Route{"GET", "/v1/health", kQuick, true, nullptr, HealthRoute},
    Route{"GET", "/v1/ping", kQuick, true, nullptr, PingRoute},
    Route{"GET", "/v1/raw-store", kQuick, true, nullptr, RawStoreRoute},
    Route{"GET", "/v1/report", kBlocking, false, ReportRouteDoc, ReportRoute},
    Route{"GET", "/v1/series", kBlocking, false, SeriesRouteDoc, SeriesRoute},
    Route{"GET", "/metrics", kQuick, false, nullptr, MetricsRoute},
    Route{"GET", "/v1/dashboard/*any", kQuick, false, nullptr, DashboardRoute},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run. The order of
// the rows matters once they are registered, because Router::match takes the first route that
// fits.
std::span<const Route> Routes() { return kRoutes; }

std::string DocumentedPath(const Route& route) {
  constexpr std::string_view kAny = "/*any";
  std::string_view path = route.path;
  if (path.ends_with(kAny)) path.remove_suffix(kAny.size() - 1);
  return std::string(path);
}

std::string_view KindName(RouteKind kind) {
  // Any kind other than kBlocking reads as "quick", so a third RouteKind would need a case of its
  // own here.
  return kind == RouteKind::kBlocking ? "blocking" : "quick";
}

}  // namespace vek::server
