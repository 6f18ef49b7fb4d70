// JSONFilter: keeps the entries whose field, named by field or JSON key, equals (or differs
// from) a value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/entry.h"
#include "common/filters/filter.h"

namespace vek::common::filters {

// A value to compare an entry field with. The program always gives text, which is converted
// to the type of the field it is compared with.
using FilterValue = std::variant<std::string, std::int64_t, bool, EntryTime>;

// The comparison of an operation: "==" holds when the values are equal, "!=" when they are not.
using Comparison = bool (*)(bool equal);
// Maps "==" and "!=" to their comparison; fails with "boolean operation not supported".
std::expected<Comparison, std::string> BOOL_OP(std::string_view op);

// Text conversions of JSONFilter, exposed for their tests: a signed decimal 64-bit integer
// (an optional sign, digits only); the boolean spellings 1 t T TRUE true True and
// 0 f F FALSE false False.
std::expected<std::int64_t, std::string> ParseFilterInt(std::string_view text);
std::expected<bool, std::string> ParseFilterBool(std::string_view text);

class JSONFilter final : public Filter {
 public:
  // `key` is an Entry field name (ClusterName) or its JSON key (cluster_name), case-sensitive.
  // The field is looked up and a text `val` converted once, here.
  JSONFilter(std::string key, FilterValue val, std::string op);

  // kKeep when the comparison holds, otherwise kSkip (also for a text that does not convert
  // to the field's type, an unsupported operation, or a key that names no field). A string
  // never equals the namespace map or the error list. Never kStop.
  int Apply(std::int64_t index, const Entry& entry) const override;

  const std::string& Key() const { return key_; }
  const FilterValue& Val() const { return val_; }
  const std::string& Op() const { return op_; }

 private:
  std::string key_;
  FilterValue val_;
  std::string op_;
  int field_ = -1;                                  // index into the field table, -1: none
  std::expected<FilterValue, std::string> target_;  // `val_` converted to the field's type
  std::expected<Comparison, std::string> compare_;
};

}  // namespace vek::common::filters
