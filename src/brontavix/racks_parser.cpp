/*
 * Turns the text of a racks answer into a map from namespace to the rack id of one node. The scan
 * runs in three nested levels, entries, then groups, then node names, cutting views out of the
 * input without copying until a key or an error text is needed. The first malformed piece ends the
 * parse with an error and drops what was collected so far.
 */
#include "brontavix/racks_parser.h"

#include <charconv>

namespace brontavix {
namespace {

// Fixed text
Error racksError(const std::string& cause) {
  return newErrorAndWrap(PlainError::New(cause), ResultCode::PARSE_ERROR,
                         "Error parsing racks answer");
}

}  // namespace

// Fixed text: the racks answer's keys and the parse error messages
std::expected<std::map<std::string, int>, Error> ParseRacks(std::string_view value,
                                                            std::string_view nodeName) {
  std::map<std::string, int> table;
  std::size_t pos = 0;
  // After the last entry pos becomes size + 1, which ends the loop. A trailing ";" leaves pos
  // equal to size, and that yields one empty entry, which is skipped.
  while (pos <= value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;

    if (!entry.starts_with("ns=")) return std::unexpected(racksError("missing `ns=` in entry"));
    const std::size_t colon = entry.find(':', 3);
    if (colon == std::string_view::npos) {
      return std::unexpected(racksError("missing `:` after the namespace"));
    }
    const std::string ns(entry.substr(3, colon - 3));
    std::size_t g = colon + 1;
    // The body runs at least once, so "ns=test:" with nothing behind the colon fails with "missing
    // `rack_`".
    do {
      std::size_t groupEnd = entry.find(':', g);
      if (groupEnd == std::string_view::npos) groupEnd = entry.size();
      const std::string_view group = entry.substr(g, groupEnd - g);
      g = groupEnd + 1;
      if (!group.starts_with("rack_")) return std::unexpected(racksError("missing `rack_`"));
      const std::size_t eq = group.find('=');
      if (eq == std::string_view::npos) return std::unexpected(racksError("missing `=`"));
      // The prefix "rack_" is 5 characters without "=", so eq is at least 5 and the length cannot
      // wrap.
      const std::string_view idText = group.substr(5, eq - 5);
      int id = 0;
      auto [ptr, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
      // Comparing ptr with the end rejects trailing characters such as "1x"; ec catches ids that
      // overflow int.
      if (idText.empty() || ec != std::errc() || ptr != idText.data() + idText.size()) {
        return std::unexpected(racksError("invalid rack id `" + std::string(idText) + "`"));
      }
      std::string_view names = group.substr(eq + 1);
      while (true) {
        const std::size_t comma = names.find(',');
        // When several groups of a namespace list the node, the last one wins. For node B,
        // "ns=test:rack_1=A:rack_2=B,C" stores test -> 2.
        if (names.substr(0, comma) == nodeName) table[ns] = id;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
      }
    } while (g <= entry.size());
  }
  return table;
}

}  // namespace brontavix
