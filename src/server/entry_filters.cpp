// Index range, time range and key/value filters, and the filter run.
#include "server/entry_filters.h"

#include <charconv>
#include <string_view>
#include <tuple>
#include <variant>

namespace vek::server {
namespace {

using common::Entry;
using common::EntryTime;

// Builds filters over entries and runs a stream through them. IndexRange, NewTimeRange and
// JSONFilter capture their bounds or wanted value once and return a function that judges one entry
// at a time; FilterEntries asks them in turn. Key/value matching looks the key up in kFields,
// converts the text to that field's type and compares it with what fieldValue reads from the
// entry. Times are compared by their instant and nanos alone.
auto instantOf(const EntryTime& t) { return std::tuple(t.instant, t.nanos); }

std::optional<std::int64_t> parseInt(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand: "+5" gives 5.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops at the "a" and fails, as does a number beyond 64
  // bits.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parseBool(std::string_view text) {
  // Only these exact spellings count; "yes" or "tRUE" gives nothing rather than false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

enum class Kind { kNone, kInt, kBool, kTime, kString, kOther };

struct Field {
  std::string_view name;
  std::string_view json;
  Kind kind;
};

// The row number is the case label in fieldValue: ClusterStable is row 4 and case 4. Inserting or
// moving a row means renumbering there.
constexpr Field kFields[] = {
    {"Time", "time", Kind::kTime},
    {"HoursSinceStart", "hours_since_start", Kind::kInt},
    {"ClusterName", "cluster_name", Kind::kString},
    {"ClusterGeneration", "cluster_generation", Kind::kInt},
    {"ClusterStable", "cluster_stable", Kind::kBool},
    {"NodeCount", "node_count", Kind::kInt},
    {"Level", "level", Kind::kString},
    {"MasterObjects", "master_objects", Kind::kInt},
    {"UniqueDataBytes", "unique_data_bytes", Kind::kInt},
    {"Namespaces", "namespaces", Kind::kOther},
    {"Errors", "errors", Kind::kOther},
};

std::variant<std::monostate, std::int64_t, bool, EntryTime, std::string> fieldValue(
    std::size_t i, const Entry& e) {
  switch (i) {
    case 0:
      return e.Time;
    case 1:
      return e.HoursSinceStart;
    case 2:
      return e.ClusterName;
    case 3:
      return e.ClusterGeneration;
    case 4:
      return e.ClusterStable;
    case 5:
      return e.NodeCount;
    case 6:
      return e.Level;
    case 7:
      return e.MasterObjects;
    case 8:
      return e.UniqueDataBytes;
    default:
      return std::monostate{};
  }
}

}  // namespace

Filter IndexRange(std::int64_t start, std::int64_t end) {
  return [start, end](std::int64_t index, const Entry&) {
    // Indexes only grow during a run, so the first one past the end can stop it. With 2 to 4,
    // indexes 0 and 1 are skipped, 2 to 4 kept, and 5 stops.
    if (index > end) return -1;
    if (index < start) return 1;
    return 0;
  };
}

std::expected<Filter, std::string> NewTimeRange(std::optional<EntryTime> start,
                                                std::optional<EntryTime> end) {
  if (start && end && instantOf(*start) > instantOf(*end)) {
    return std::unexpected("start time must come before end time");
  }
  return Filter([start, end](std::int64_t, const Entry& e) {
    if (start && instantOf(e.Time) < instantOf(*start)) return 1;
    // Stopping here relies on the stream being oldest first; a later entry with an earlier time
    // would not be read.
    if (end && instantOf(e.Time) > instantOf(*end)) return -1;
    return 0;
  });
}

Filter JSONFilter(std::string key, std::string val) {
  std::optional<std::size_t> field;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].name == key || kFields[i].json == key) {
      field = i;
      break;
    }
  }
  // Converted once; a conversion error skips every entry.
  std::variant<std::monostate, std::int64_t, bool, EntryTime, std::string> want;
  bool valid = true;
  Kind kind = field ? kFields[*field].kind : Kind::kNone;
  switch (kind) {
    case Kind::kInt:
      if (auto v = parseInt(val))
        want = *v;
      else
        valid = false;
      break;
    case Kind::kBool:
      if (auto v = parseBool(val))
        want = *v;
      else
        valid = false;
      break;
    case Kind::kTime:
      if (auto v = EntryTime::Parse(val))
        want = *v;
      else
        valid = false;
      break;
    case Kind::kString:
      want = val;
      break;
    case Kind::kNone:
    case Kind::kOther:
      valid = false;  // absent fields, the map and the list never equal a string
      break;
  }
  return [field, want = std::move(want), valid, kind](std::int64_t, const Entry& e) {
    // This must come first: for an unknown key, field is empty and must not be dereferenced.
    if (!valid) return 1;
    auto have = fieldValue(*field, e);
    if (kind == Kind::kTime) {
      return instantOf(std::get<EntryTime>(have)) == instantOf(std::get<EntryTime>(want)) ? 0 : 1;
    }
    // Variants holding different types are unequal, so want must hold the same type that
    // fieldValue returns for the row.
    return have == want ? 0 : 1;
  };
}

std::vector<Entry> FilterEntries(EntryStream& stream, const std::vector<Filter>& filters) {
  std::vector<Entry> kept;
  std::int64_t index = 0;
  while (auto entry = stream.Next()) {
    int decision = 0;
    for (const auto& f : filters) {
      decision = f(index, *entry);
      if (decision != 0) break;
    }
    if (decision == -1) break;
    if (decision == 0) kept.push_back(std::move(*entry));
    // Skipped entries are counted too, so the index is the position in the stream, not among the
    // kept ones.
    ++index;
  }
  return kept;
}

}  // namespace vek::server
