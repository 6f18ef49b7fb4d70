/*
 * Turns version text into numbers plus pre-release and metadata strings, orders two versions, and
 * picks a per-record overhead from a build string. ParseVersion goes once from left to right with
 * a single index, which identifierGroups moves on too; each stage stops at the first character it
 * cannot take. Failures come back as error text for calcRecordOverhead to wrap.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "client/unique_data.h"

namespace vek::client {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Characters of pre-release and metadata identifiers.
bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '~'; }

// Consumes identifier characters, then ".identifier" groups; false when a group is empty.
bool identifierGroups(std::string_view s, std::size_t& i) {
  while (i < s.size() && isIdent(s[i])) ++i;
  // The identifier before the first dot may be empty here, so callers check its first character
  // themselves; "a..b" and "a." fail.
  while (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && isIdent(s[i])) ++i;
    if (i == start) return false;
  }
  return true;
}

}  // namespace

// Fixed text: the version error messages
std::expected<Version, std::string> ParseVersion(std::string_view text) {
  auto malformed = [&] { return std::unexpected(fmt::format("Malformed version: {}", text)); };
  std::string_view s = text;
  std::size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;

  Version v;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // Ends empty input and a lone "v"; later rounds start on a digit, as checked before the dot is
    // skipped.
    if (i == start) return malformed();
    std::string_view digits = s.substr(start, i - start);
    std::int64_t value = 0;
    for (char c : digits) {
      int d = c - '0';
      // Tested before multiplying, since signed overflow is undefined: after 922337203685477580 a
      // 7 still fits and an 8 is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected(
            fmt::format("Error parsing version: parsing \"{}\": value out of range", digits));
      }
      value = value * 10 + d;
    }
    v.numbers.push_back(value);
    // A dot is taken only with a digit behind it; in "1.2.x" it stays and the next stage rejects
    // it.
    if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }

  // Pre-release: "-" and an identifier starting with a digit, or an optional "-" and an
  // identifier starting with a letter, "-" or "~".
  if (i < s.size() && s[i] != '+') {
    std::size_t start = i;
    if (s[i] == '-' && i + 1 < s.size() && isDigit(s[i + 1])) {
      ++start;
      ++i;
    } else if (s[i] == '-' || s[i] == '~' || std::isalpha(static_cast<unsigned char>(s[i]))) {
      // "1.0-rc1" and "1.0rc1" both yield "rc1"; the index stays on the dash, which
      // identifierGroups consumes.
      if (s[i] == '-' && i + 1 < s.size() && (isIdent(s[i + 1]) && !isDigit(s[i + 1]))) ++start;
    } else {
      return malformed();
    }
    if (!identifierGroups(s, i)) return malformed();
    v.preRelease = std::string(s.substr(start, i - start));
  }
  if (i < s.size() && s[i] == '+') {
    std::size_t start = ++i;
    if (i >= s.size() || !isIdent(s[i])) return malformed();
    if (!identifierGroups(s, i)) return malformed();
    v.metadata = std::string(s.substr(start, i - start));
  }
  if (i != s.size()) return malformed();
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  // Padding makes "6" equal to "6.0.0".
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  if (a.numbers == b.numbers) {
    bool aPre = !a.preRelease.empty(), bPre = !b.preRelease.empty();
    if (aPre == bPre) return 0;  // pre-release texts are not ordered against each other here
    return aPre ? -1 : 1;
  }
  std::size_t shared = std::min(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
  }
  const Version& longer = a.numbers.size() > b.numbers.size() ? a : b;
  bool extraNonZero = std::any_of(longer.numbers.begin() + static_cast<std::ptrdiff_t>(shared),
                                  longer.numbers.end(), [](std::int64_t n) { return n != 0; });
  if (!extraNonZero) return 0;
  return &longer == &a ? 1 : -1;
}

// Fixed text: the version error messages
std::expected<double, std::string> calcRecordOverhead(std::string_view build) {
  static const Version serverBuild60 = *ParseVersion("6.0.0");
  auto version = ParseVersion(build);
  if (!version) return std::unexpected(fmt::format("unable to parse version: {}", version.error()));
  // "6.0.0-rc1" sorts below 6.0.0 and gets 35.
  return CompareVersions(*version, serverBuild60) < 0 ? 35.0 : 39.0;
}

}  // namespace vek::client
