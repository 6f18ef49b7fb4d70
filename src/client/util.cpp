/*
 * Breaks info answers into maps and lists and reads decimal integers. infoToMap and infoToList cut
 * the text with split, whose pieces are views into it, and copy them into strings, so their
 * results do not depend on the caller's buffer.
 */
#include "client/util.h"

#include <fmt/format.h>

#include <limits>

namespace vek::client {
namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  // An empty separator is found at 0 without shortening the text, so the loop below would never
  // end.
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

// Fixed text: the parse error messages
std::expected<std::int64_t, std::string> parseDecimalInt64(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("parsing \"{}\": {}", text, why));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;  // accumulated negative, so that the minimum fits
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    int d = c - '0';
    // Tested before multiplying, as signed overflow is undefined. At -922337203685477580 the digit
    // 8 still fits and gives the minimum; 9 sets overflow. Scanning goes on, so a later bad
    // character still yields "invalid syntax".
    if (value < (kMin + d) / 10) {
      overflow = true;
    } else {
      value = value * 10 - d;
    }
  }
  // Without a minus sign, 9223372036854775808 ends at kMin, whose negation does not fit.
  if (overflow || (!negative && value == kMin)) return fail("value out of range");
  return negative ? value : -value;
}

StringMap infoToMap(std::string_view text, std::string_view delim) {
  StringMap map;
  for (std::string_view piece : split(text, delim)) {
    std::size_t eq = piece.find('=');
    // "a=" is kept with an empty value; "a" and "a=b=c" are skipped.
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
      continue;
    }
    map[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return map;
}

std::vector<std::string> infoToList(std::string_view text, std::string_view delim) {
  // With ";" as delimiter, ";a;;b;" is trimmed to "a;;b" and gives "a", "" and "b".
  std::size_t first = text.find_first_not_of(delim);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(delim);
  text = text.substr(first, last - first + 1);
  std::vector<std::string> list;
  for (std::string_view part : split(text, delim)) list.emplace_back(part);
  return list;
}

}  // namespace vek::client
