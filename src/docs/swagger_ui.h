// The browser page of the API description: the Swagger UI files embedded in the binary at
// build time, and our own page and initializer, which load the document from the fixed
// address "doc.json" beside them (no address is ever taken from the query string).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vek::docs {

struct Asset {
  std::string_view name;  // e.g. "index.html"
  std::string_view contentType;
  std::span<const unsigned char> bytes;
};

// The file of the browser page called `name`, or nothing. The bytes live for the program.
std::optional<Asset> FindAsset(std::string_view name);

// Sent with every page file: scripts and styles only from the server itself.
// Fixed text: the Content-Security-Policy header value
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace vek::docs
