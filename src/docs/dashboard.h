// The usage dashboard's files: our page, script and style sheet and the chart library uPlot, all
// embedded in the binary at build time. The page reads /v1/entries/range/time beside it.
#pragma once

#include <optional>
#include <string_view>

#include "docs/swagger_ui.h"

namespace vek::docs {

// The dashboard file called `name` ("index.html", "dashboard.js", ...), or nothing. The bytes
// live for the program.
std::optional<Asset> FindDashboardAsset(std::string_view name);

}  // namespace vek::docs
