// Lookup of the dashboard's embedded files.
#include "docs/dashboard.h"

#include "docs/embedded_files.h"

namespace vek::docs {
namespace {

// Fixed text: the content types
std::string_view contentTypeOf(std::string_view name) {
  // The suffix test is case-sensitive, so "INDEX.HTML" gets the octet-stream type at the end.
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> FindDashboardAsset(std::string_view name) {
  // The table has no separate count: an entry with a null name ends it.
  for (const generated::EmbeddedFile* f = generated::kDashboardFiles; f->name != nullptr; ++f) {
    // The result keeps the caller's view of the name, while the bytes point into the embedded
    // table.
    if (name == f->name) return Asset{name, contentTypeOf(name), {f->data, f->size}};
  }
  return std::nullopt;
}

}  // namespace vek::docs
