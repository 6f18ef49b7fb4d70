#include "server/dashboard_route.h"

#include <string_view>

#include "docs/dashboard.h"
#include "server/util.h"

namespace vek::server {
namespace {

// Fixed text: the redirect, the default file and the status text
void dashboardRoute(Context& c, bool disabled) {
  if (disabled) return c.StatusOnly(404);
  std::string_view name = c.Param();
  if (name.empty()) {
    c.StatusOnly(301);
    c.response().headers.emplace_back("Location", "/v1/dashboard/");
    return;
  }
  name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto asset = docs::FindDashboardAsset(name);
  if (!asset) return c.String(404, "404 page not found");
  sendAsset(c, *asset);
}

}  // namespace

// Fixed text: the environment variable name
HandlerFunc DashboardRoute(const RouteDeps&) {
  const bool disabled = envSet("DISABLE_DASHBOARD");
  return [disabled](Context& c) { dashboardRoute(c, disabled); };
}

}  // namespace vek::server
