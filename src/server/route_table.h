// The server's routes in one table: the handler set-up (NewHandler), the manual page and its
// completions (tools/docgen), the manual-page test and the check of README.md and ARCHITECTURE.md
// all read it. A new route is one entry here, its handler and its test.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/handler.h"
#include "server/router.h"

namespace vek::server {

struct Route {
  std::string_view method;  // "GET" (HEAD requests take the GET routes)
  // The whole path; a path ending in "/*any" matches its prefix and everything below.
  std::string_view path;
  RouteKind kind;
  // One of the API's original routes, which the Swagger document describes.
  bool inSwaggerDocument;
  // For a route outside the Swagger document that the manual page lists beside the document's
  // routes: its description as a Swagger 2.0 paths object (paths relative to /v1). Null for the
  // routes the page and the README describe in prose only.
  std::string_view (*doc)();
  // Makes the route's handler, once per server, when the routes are registered.
  HandlerFunc (*make)(const RouteDeps& deps);
};

// Every route, in the order they are registered.
std::span<const Route> Routes();

// The path as the documents name it: the path itself, or for a "/*any" route its prefix with
// the slash ("/v1/swagger/").
std::string DocumentedPath(const Route& route);

// Words for a kind, as the README and ARCHITECTURE.md give it: "quick" or "blocking".
std::string_view KindName(RouteKind kind);

}  // namespace vek::server
