#include "common/filters/json.h"

#include <array>
#include <charconv>

#include "common/filters/time.h"

namespace vek::common::filters {
namespace {

enum class Kind { kTime, kInt, kText, kBool, kOther };

struct Field {
  std::string_view name;
  std::string_view key;
  Kind kind;
};

// The fields of Entry in their order; the first whose name or key matches is tested.
// Fixed text: the filter field names and the store's JSON keys
constexpr std::array<Field, 11> kFields{{
    {"Time", "time", Kind::kTime},
    {"HoursSinceStart", "hours_since_start", Kind::kInt},
    {"ClusterName", "cluster_name", Kind::kText},
    {"ClusterGeneration", "cluster_generation", Kind::kInt},
    {"ClusterStable", "cluster_stable", Kind::kBool},
    {"NodeCount", "node_count", Kind::kInt},
    {"Level", "level", Kind::kText},
    {"MasterObjects", "master_objects", Kind::kInt},
    {"UniqueDataBytes", "unique_data_bytes", Kind::kInt},
    {"Namespaces", "namespaces", Kind::kOther},
    {"Errors", "errors", Kind::kOther},
}};

bool equalInt(std::int64_t field, const FilterValue& v) {
  const auto* i = std::get_if<std::int64_t>(&v);
  return i != nullptr && *i == field;
}

bool equalText(const std::string& field, const FilterValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && *s == field;
}

// Whether field number `field` of `e` equals `v` (already converted to the field's type).
bool equalField(int field, const Entry& e, const FilterValue& v) {
  switch (field) {
    case 0: {
      const auto* t = std::get_if<EntryTime>(&v);
      return t != nullptr && CompareInstants(e.Time, *t) == 0;
    }
    case 1:
      return equalInt(e.HoursSinceStart, v);
    case 2:
      return equalText(e.ClusterName, v);
    case 3:
      return equalInt(e.ClusterGeneration, v);
    case 4: {
      const auto* b = std::get_if<bool>(&v);
      return b != nullptr && *b == e.ClusterStable;
    }
    case 5:
      return equalInt(e.NodeCount, v);
    case 6:
      return equalText(e.Level, v);
    case 7:
      return equalInt(e.MasterObjects, v);
    case 8:
      return equalInt(e.UniqueDataBytes, v);
    default:
      // The namespace map and the error list equal no value a filter can hold; an absent
      // field equals nothing.
      return false;
  }
}

bool holds(bool equal) { return equal; }
bool differs(bool equal) { return !equal; }

}  // namespace

// Fixed text: the operators and the error message
std::expected<Comparison, std::string> BOOL_OP(std::string_view op) {
  if (op == "==") return &holds;
  if (op == "!=") return &differs;
  return std::unexpected("boolean operation not supported");
}

// Fixed text: the error messages
std::expected<std::int64_t, std::string> ParseFilterInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading '-' itself; after a '+' no second sign is allowed.
  if (digits.empty() || (digits.size() != text.size() && digits.front() == '-')) {
    return std::unexpected("invalid integer \"" + std::string(text) + "\"");
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected("integer out of range \"" + std::string(text) + "\"");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("invalid integer \"" + std::string(text) + "\"");
  }
  return value;
}

// Fixed text: the boolean spellings and the error message
std::expected<bool, std::string> ParseFilterBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::unexpected("invalid boolean \"" + std::string(text) + "\"");
}

JSONFilter::JSONFilter(std::string key, FilterValue val, std::string op)
    : key_(std::move(key)), val_(std::move(val)), op_(std::move(op)), compare_(BOOL_OP(op_)) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].name == key_ || kFields[i].key == key_) {
      field_ = static_cast<int>(i);
      break;
    }
  }
  target_ = val_;
  const auto* text = std::get_if<std::string>(&val_);
  if (field_ < 0 || text == nullptr) return;
  switch (kFields[static_cast<std::size_t>(field_)].kind) {
    case Kind::kInt: {
      auto v = ParseFilterInt(*text);
      target_ = v ? std::expected<FilterValue, std::string>(*v) : std::unexpected(v.error());
      break;
    }
    case Kind::kBool: {
      auto v = ParseFilterBool(*text);
      target_ = v ? std::expected<FilterValue, std::string>(*v) : std::unexpected(v.error());
      break;
    }
    case Kind::kTime: {
      auto v = EntryTime::Parse(*text);
      target_ = v ? std::expected<FilterValue, std::string>(*v) : std::unexpected(v.error());
      break;
    }
    case Kind::kText:
    case Kind::kOther:
      break;
  }
}

int JSONFilter::Apply(std::int64_t, const Entry& entry) const {
  if (!target_ || !compare_) return kSkip;
  bool equal = field_ >= 0 && equalField(field_, entry, *target_);
  return (*compare_)(equal) ? kKeep : kSkip;
}

}  // namespace vek::common::filters
