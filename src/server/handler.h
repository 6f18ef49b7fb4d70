// The routes of the query API under "/v1" and the seam through which they reach the store.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/filters/filter.h"
#include "common/loader.h"
#include "server/router.h"

namespace vek::server {

// How the routes reach the store. Implementations are called from several request threads
// at once; every call starts afresh.
class EntryHandler {
 public:
  virtual ~EntryHandler() = default;
  // A fresh load of the store (see common::LoadEntries), or the open error's message.
  virtual std::expected<common::EntryStream, std::string> LoadEntries() = 0;
  // The path of the store file, or an error message.
  virtual std::expected<std::string, std::string> File() = 0;
};

// Reads the store file at `storePath` through the common loader.
class defaultEntryHandler final : public EntryHandler {
 public:
  explicit defaultEntryHandler(std::string storePath) : storePath(std::move(storePath)) {}
  // common::LoadEntries over the operating system's file system.
  std::expected<common::EntryStream, std::string> LoadEntries() override;
  std::expected<std::string, std::string> File() override { return storePath; }

  std::string storePath;
};

// What the routes' handlers are made from, once per server.
struct RouteDeps {
  std::shared_ptr<EntryHandler> entries;  // shared by the routes, kept alive by the router
  std::string swaggerDocument;            // served as /v1/swagger/doc.json
  std::string version;                    // the version label of /metrics
};

// Registers every route of the route table (server/route_table.h) on `router`, each with its
// kind. With DISABLE_SWAGGER (DISABLE_DASHBOARD) set to a non-empty value at this call, every
// /v1/swagger (/v1/dashboard) request answers 404 with an empty body. The routes share
// `entryLoader` and keep it alive as long as the router holds them.
void NewHandler(Router& router, std::shared_ptr<EntryHandler> entryLoader,
                std::string swaggerDocument, std::string version = "");

// The handlers of the original routes, for the route table. GET /v1/entries,
// /v1/entries/range/index and /v1/entries/range/time load the store (blocking routes);
// /v1/health, /v1/ping, /v1/raw-store and /v1/swagger/*any (the document as doc.json and the
// embedded browser page) answer at once.
HandlerFunc EntriesRoute(const RouteDeps& deps);
HandlerFunc EntriesRangeIndexRoute(const RouteDeps& deps);
HandlerFunc EntriesRangeTimeRoute(const RouteDeps& deps);
HandlerFunc HealthRoute(const RouteDeps& deps);
HandlerFunc PingRoute(const RouteDeps& deps);
HandlerFunc RawStoreRoute(const RouteDeps& deps);
HandlerFunc SwaggerRoute(const RouteDeps& deps);

using FilterPtr = std::shared_ptr<const common::filters::Filter>;

// The key/value filter ("==") of a request's `key` and `val`: null when key is empty, or the
// error "missing key for provided value \"<val>\"" (line breaks removed from val) when only val
// is given.
std::expected<FilterPtr, std::string> makeJSONFilter(const Context& c);

// The Content-Disposition value of a download of `path`: attachment with the file name after
// the last "/".
std::string attachmentDisposition(std::string_view path);

}  // namespace vek::server
