// The manual page vek(1), written in roff (man macros) from a template and from the texts the
// program itself carries: the command tree's help, the configuration schema and the Swagger
// document of the HTTP API.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "command_model.h"

namespace vek::docgen {

// Inputs besides the tree.
struct ManSources {
  std::string_view templateText;  // roff with @NAME@ placeholders (below)
  std::string_view configSchema;  // the JSON Schema of the configuration file
  std::string_view apiDocument;   // the Swagger 2.0 document of the HTTP API
  // Further placeholders and their values (plain text, escaped for roff here).
  std::map<std::string, std::string> values;
  // Routes outside the Swagger document, each a Swagger 2.0 paths object, described with it.
  std::vector<std::string_view> extraPaths = {};
};

// Fills the template. Placeholders, each written @NAME@: VERSION, NAME (the root's one-line
// text), SYNOPSIS, DESCRIPTION (the root's long text), COMMANDS (one subsection per command
// with its texts and options), GLOBAL_OPTIONS, CONFIG_KEYS (the keys of each section of the
// schema, with the help text of the option each sets), HTTP_API (every path of the document and
// of `extraPaths`, in path order, with its parameters and responses), and the names in `values`.
// Fails with a message when a document does not parse or a placeholder is unknown.
std::expected<std::string, std::string> ManPage(const TreeDoc& tree, const ManSources& sources);

// Roff text of a help text: flattened, backslashes escaped, option names ("--store-file",
// "-h") with minus signs so that they can be copied, and a line start protected.
std::string RoffText(std::string_view text);

}  // namespace vek::docgen
