// The JSON Schema (draft 4) that a configuration file must satisfy.
#pragma once

#include <string_view>

namespace vek::cmd {

// The schema document. No key is required anywhere; top-level keys other than the cluster,
// agent and include sections are allowed and not validated.
std::string_view ConfigSchema();

}  // namespace vek::cmd
