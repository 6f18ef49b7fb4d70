// InfoMap: the parsed answer of an info request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brontavix {

// Hash that also takes string views, so lookups need no temporary string.
struct InfoKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Command name to value, as answered by a node. Look values up with the exact name that was
// sent.
using InfoMap = std::unordered_map<std::string, std::string, InfoKeyHash, std::equal_to<>>;

}  // namespace brontavix
