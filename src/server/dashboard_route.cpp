#include "server/dashboard_route.h"

#include <cstdlib>
#include <string>

#include "docs/dashboard.h"

namespace vek::server {
namespace {

void dashboardRoute(Context& c, bool disabled) {
  if (disabled) return c.Status(404);
  std::string_view name = c.Param();
  if (name.empty()) {
    c.Status(301);
    c.response().headers.emplace_back("Location", "/v1/dashboard/");
    return;
  }
  name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto asset = docs::FindDashboardAsset(name);
  if (!asset) return c.String(404, "404 page not found");
  Response& r = c.response();
  r.status = 200;
  r.contentType = std::string(asset->contentType);
  r.body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  r.headers.emplace_back("Content-Security-Policy", std::string(docs::kContentSecurityPolicy));
}

}  // namespace

void RegisterDashboard(Router& router) {
  const char* env = std::getenv("DISABLE_DASHBOARD");
  const bool disabled = env != nullptr && *env != '\0';
  router.GET("/v1/dashboard/*any", [disabled](Context& c) { dashboardRoute(c, disabled); });
}

}  // namespace vek::server
