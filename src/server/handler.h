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

// Registers the GET routes under "/v1" on `router`: /entries, /entries/range/index,
// /entries/range/time, /health, /ping, /raw-store, /report (server/report_route.h) and
// /swagger/*any (serving
// `swaggerDocument` as doc.json and the embedded browser page). With DISABLE_SWAGGER set to a
// non-empty value at this call, every /v1/swagger request answers 404 with an empty body.
// The routes share `entryLoader` and keep it alive as long as the router holds them.
void NewHandler(Router& router, std::shared_ptr<EntryHandler> entryLoader,
                std::string swaggerDocument);

using FilterPtr = std::shared_ptr<const common::filters::Filter>;

// The key/value filter ("==") of a request's `key` and `val`: null when key is empty, or the
// error "missing key for provided value \"<val>\"" (line breaks removed from val) when only val
// is given.
std::expected<FilterPtr, std::string> makeJSONFilter(const Context& c);

// The Content-Disposition value of a download of `path`: attachment with the file name after
// the last "/".
std::string attachmentDisposition(std::string_view path);

}  // namespace vek::server
