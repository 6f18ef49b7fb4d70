#include "client/util.h"

namespace vek::client {
namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  if (sep.empty()) {
    parts.push_back(text);
    return parts;
  }
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace

StringMap infoToMap(std::string_view text, std::string_view delim) {
  StringMap map;
  for (std::string_view piece : split(text, delim)) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
      continue;
    }
    map[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return map;
}

std::vector<std::string> infoToList(std::string_view text, std::string_view delim) {
  std::size_t first = text.find_first_not_of(delim);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(delim);
  text = text.substr(first, last - first + 1);
  std::vector<std::string> list;
  for (std::string_view part : split(text, delim)) list.emplace_back(part);
  return list;
}

}  // namespace vek::client
