// Lookup of the browser page's files: our page and initializer, and the embedded package files.
#include "docs/swagger_ui.h"

#include <cstring>

#include "docs/embedded_files.h"

namespace vek::docs {
namespace {

// The page loads only files served beside it; the initializer has the document address fixed
// and turns off the online validator badge, which would load an image from elsewhere.
// Fixed text: the page, its file names and the document address
constexpr std::string_view kIndexHtml = R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8">
    <title>Brontavix Vek API</title>
    <link rel="stylesheet" type="text/css" href="./swagger-ui.css" />
    <link rel="stylesheet" type="text/css" href="./index.css" />
    <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32" />
    <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16" />
  </head>
  <body>
    <div id="swagger-ui"></div>
    <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
    <script src="./swagger-initializer.js" charset="UTF-8"></script>
  </body>
</html>
)";

constexpr std::string_view kInitializer = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    queryConfigEnabled: false,
    validatorUrl: null,
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
  });
};
)";

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Fixed text: the content types
std::string_view contentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view name) {
  if (name == "index.html") return Asset{name, contentTypeOf(name), bytesOf(kIndexHtml)};
  if (name == "swagger-initializer.js") {
    return Asset{name, contentTypeOf(name), bytesOf(kInitializer)};
  }
  for (const generated::EmbeddedFile* f = generated::kFiles; f->name != nullptr; ++f) {
    if (name == f->name) return Asset{name, contentTypeOf(name), {f->data, f->size}};
  }
  return std::nullopt;
}

}  // namespace vek::docs
