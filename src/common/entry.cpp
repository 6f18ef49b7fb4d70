#include "common/entry.h"

#include <fmt/format.h>

namespace vek::common {
namespace {

using namespace std::chrono;

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendNumber(std::string& out, std::int64_t value) {
  fmt::format_int text(value);
  out.append(text.data(), text.size());
}

void appendInt(std::string& out, std::string_view key, std::int64_t value) {
  appendKey(out, key);
  appendNumber(out, value);
  out += ',';
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
std::size_t utf8Length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Room kept for the item that counts the errors left out.
constexpr std::size_t kLeftOutRoom = 96;

// Cuts a text longer than kMaxErrorTextBytes at a character boundary and says so.
void cutErrorText(std::string& text) {
  if (text.size() <= kMaxErrorTextBytes) return;
  std::size_t cut = kMaxErrorTextBytes;
  // Never in the middle of a UTF-8 sequence: back up over (at most three) continuation bytes.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::size_t dropped = text.size() - cut;
  text.resize(cut);
  // Fixed text
  fmt::format_to(std::back_inserter(text), " [cut: {} more bytes]", dropped);
}

// Keeps the first errors whose JSON form fits beside the rest of the entry within
// kMaxEntryBytes and replaces the others by one item that counts them.
void boundErrors(Entry& entry) {
  std::vector<std::string>& errors = *entry.Errors;
  if (errors.empty()) return;
  for (std::string& text : errors) cutErrorText(text);
  std::vector<std::string> all = std::move(errors);
  errors.clear();
  const std::size_t rest = EncodeEntry(entry).size();  // with "errors":[]

  std::string json;
  std::vector<std::size_t> sizes;  // JSON form of each text, with its separating comma
  sizes.reserve(all.size());
  std::size_t total = 0;
  for (const std::string& text : all) {
    json.clear();
    AppendJsonString(json, text);
    sizes.push_back(json.size() + (sizes.empty() ? 0 : 1));
    total += sizes.back();
  }
  std::size_t kept = all.size();
  if (rest + total > kMaxEntryBytes) {
    const std::size_t room =
        kMaxEntryBytes > rest + kLeftOutRoom ? kMaxEntryBytes - rest - kLeftOutRoom : 0;
    std::size_t used = 0;
    kept = 0;
    while (kept < all.size() && used + sizes[kept] <= room) used += sizes[kept++];
  }
  const std::size_t leftOut = all.size() - kept;
  all.resize(kept);
  errors = std::move(all);
  if (leftOut > 0) {
    // Fixed text
    errors.push_back(fmt::format("{} more errors left out: the entry would be too large", leftOut));
  }
}

}  // namespace

Entry NewEntry(NewEntryOptions options) {
  // To the nearest second, half-way rounding up.
  auto since = options.takenAt.time_since_epoch();
  auto whole = floor<seconds>(since);
  if (since - whole >= milliseconds{500}) whole += seconds{1};
  Entry entry;
  entry.Time =
      EntryTime::Local(system_clock::time_point{duration_cast<system_clock::duration>(whole)});
  entry.HoursSinceStart = options.hoursRunning;
  entry.ClusterName = std::move(options.cluster);
  entry.ClusterGeneration = options.generation;
  entry.ClusterStable = options.stable;
  entry.NodeCount = options.numNodes;
  // Fixed text: the levels of an entry
  entry.Level = options.errorTexts.empty() ? "info" : "error";
  entry.MasterObjects = options.numMasterObjects;
  entry.UniqueDataBytes = options.uniqueData;
  entry.Namespaces = std::move(options.perNamespace);
  entry.Errors = std::move(options.errorTexts);
  boundErrors(entry);
  return entry;
}

// Fixed text: the escapes of JSON strings in entries and answers
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      std::size_t n = utf8Length(text);
      if (n == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
          (static_cast<unsigned char>(text[2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(text[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(0, n));
      }
      text.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

MeasuredFigures MeasuredFiguresOf(const Entry& entry) {
  const bool noNamespace = !entry.Namespaces || entry.Namespaces->empty();
  // Fixed text: the level of an entry with errors
  const bool zeroFailure = (entry.Level == "error" || entry.NodeCount == 0) &&
                           entry.MasterObjects == 0 && entry.UniqueDataBytes == 0 && noNamespace;
  if (zeroFailure) return {};
  return {.totalMasterObjects = entry.MasterObjects,
          .totalUniqueDataBytes = entry.UniqueDataBytes,
          .measuredNamespaces = noNamespace ? nullptr : &*entry.Namespaces};
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(256 + (e.Namespaces ? e.Namespaces->size() * 64 : 0));
  AppendEntryJson(out, e);
  return out;
}

// Fixed text: the store's JSON keys
void AppendEntryJson(std::string& out, const Entry& e) {
  out += '{';
  appendKey(out, "time");
  // The time's text holds only digits, '-', ':', '.', 'T', '+' and 'Z': nothing to escape.
  out += '"';
  e.Time.AppendTo(out);
  out += "\",";
  appendInt(out, "hours_since_start", e.HoursSinceStart);
  appendKey(out, "cluster_name");
  AppendJsonString(out, e.ClusterName);
  out += ',';
  appendInt(out, "cluster_generation", e.ClusterGeneration);
  appendKey(out, "cluster_stable");
  out += e.ClusterStable ? "true," : "false,";
  appendInt(out, "node_count", e.NodeCount);
  appendKey(out, "level");
  AppendJsonString(out, e.Level);
  out += ',';
  appendInt(out, "master_objects", e.MasterObjects);
  appendInt(out, "unique_data_bytes", e.UniqueDataBytes);
  appendKey(out, "namespaces");
  if (!e.Namespaces) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [name, ns] : *e.Namespaces) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, name);
      out += ":{\"master_objects\":";
      appendNumber(out, ns.MasterObjects);
      out += ",\"unique_data_bytes\":";
      appendNumber(out, ns.UniqueDataBytes);
      out += '}';
    }
    out += '}';
  }
  out += ',';
  appendKey(out, "errors");
  if (!e.Errors) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < e.Errors->size(); ++i) {
      if (i != 0) out += ',';
      AppendJsonString(out, (*e.Errors)[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace vek::common
