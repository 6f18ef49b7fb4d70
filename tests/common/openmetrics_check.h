// A small checker of the OpenMetrics text format, as far as vek's exports use it (gauges with
// labels and timestamps): the line grammar, TYPE and HELP once per family before its samples,
// families and series not interleaved, timestamps increasing within a series, "# EOF" last.
// Used by the export tests and the export fuzz target.
#pragma once

#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vek::testing {

struct OpenMetricsSummary {
  std::size_t families = 0;
  std::size_t series = 0;
  std::size_t samples = 0;
};

namespace detail {

inline bool nameChar(char c, bool first, bool metric) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

inline bool name(std::string_view s, bool metric) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!nameChar(s[i], i == 0, metric)) return false;
  }
  return true;
}

// A real number of the format (digits with an optional sign, fraction and exponent).
inline bool number(std::string_view s, double& value) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool exp = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp = true;
    if (!exp) return false;
  }
  if (i != s.size()) return false;
  value = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Reads an escaped string up to its closing quote; false on a bad escape or a raw line feed.
inline bool escaped(std::string_view s, std::size_t& i) {
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\n') return false;
    if (s[i] == '\\') {
      if (++i >= s.size()) return false;
    }
    ++i;
  }
  return i < s.size();
}

}  // namespace detail

// Checks `text`; returns the reason of the first fault ("" when there is none) and fills
// `summary`.
inline std::string CheckOpenMetrics(std::string_view text, OpenMetricsSummary* summary = nullptr) {
  OpenMetricsSummary sum;
  std::set<std::string, std::less<>> families;      // TYPE seen
  std::set<std::string, std::less<>> closedSeries;  // series whose samples have ended
  std::string family, series;
  bool help = false, eof = false;
  double lastTs = 0;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return "line " + std::to_string(lineNo) + ": no line feed";
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::string at = "line " + std::to_string(lineNo) + ": ";
    if (eof) return at + "a line after # EOF";
    if (line == "# EOF") {
      eof = true;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos || !detail::name(rest.substr(0, sp), true))
        return at + "bad TYPE";
      if (rest.substr(sp + 1) != "gauge") return at + "not a gauge";
      if (!families.emplace(rest.substr(0, sp)).second) return at + "family seen before";
      if (!series.empty()) closedSeries.insert(series);
      family = std::string(rest.substr(0, sp));
      series.clear();
      help = false;
      ++sum.families;
      continue;
    }
    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos || rest.substr(0, sp) != family || help || !series.empty())
        return at + "HELP out of place";
      help = true;
      continue;
    }
    if (line.starts_with('#')) return at + "unknown comment";
    // name{labels} value timestamp
    const std::size_t brace = line.find('{');
    if (brace == std::string_view::npos) return at + "no labels";
    if (line.substr(0, brace) != family) return at + "sample outside its family";
    std::size_t i = brace + 1;
    std::set<std::string, std::less<>> labelNames;
    while (i < line.size() && line[i] != '}') {
      const std::size_t eq = line.find('=', i);
      if (eq == std::string_view::npos || !detail::name(line.substr(i, eq - i), false))
        return at + "bad label name";
      if (!labelNames.emplace(line.substr(i, eq - i)).second) return at + "label given twice";
      i = eq + 1;
      if (i >= line.size() || line[i] != '"') return at + "label value not quoted";
      ++i;
      if (!detail::escaped(line, i)) return at + "bad label value";
      ++i;
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i >= line.size()) return at + "labels not closed";
    const std::string_view key = line.substr(0, i + 1);
    std::string_view rest = line.substr(i + 1);
    if (!rest.starts_with(' ')) return at + "no value";
    rest.remove_prefix(1);
    const std::size_t sp = rest.find(' ');
    double value = 0, ts = 0;
    if (sp == std::string_view::npos || !detail::number(rest.substr(0, sp), value) ||
        !detail::number(rest.substr(sp + 1), ts))
      return at + "bad value or timestamp";
    if (key != series) {
      if (closedSeries.contains(key)) return at + "series interleaved";
      if (!series.empty()) closedSeries.insert(series);
      series = std::string(key);
      ++sum.series;
    } else if (!(ts > lastTs)) {
      return at + "timestamp does not increase";
    }
    lastTs = ts;
    ++sum.samples;
  }
  if (!eof) return "no # EOF";
  if (summary) *summary = sum;
  return "";
}

}  // namespace vek::testing
