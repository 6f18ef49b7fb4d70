// The Swagger 2.0 description of the query API.
#pragma once

#include <string>
#include <vector>

namespace vek::docs {

// The parts of the document filled in when the server starts.
struct SwaggerInfo {
  // Fixed text: the document's title, description, version and base path
  std::string title = "Brontavix Vek API";
  std::string description = "An interface to monitor your Brontavix data usage.";
  std::string version = "1.0";
  std::string basePath = "/v1";
  std::string host;  // "<address>:<port>"
  std::vector<std::string> schemes{"http"};
};

// The whole document as compact JSON: `info` followed by the six GET paths with their
// parameters and responses, and the object definitions. Cannot fail.
std::string SwaggerDocument(const SwaggerInfo& info);

}  // namespace vek::docs
