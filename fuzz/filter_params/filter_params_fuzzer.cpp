// Fuzzes the parameter texts of the filters: the key/value filter's field lookup and value
// conversions (integer, boolean, RFC 3339 time) and the time range bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/filters/json.h"
#include "common/filters/time.h"
#include "fuzz_check.h"

namespace {

using namespace vek::common;
using namespace vek::common::filters;

// Both the entry and its time text are fixed, so the parse result is dereferenced unchecked;
// changing the literal to one that does not parse would break every run.
Entry sample() {
  Entry e;
  e.Time = *EntryTime::Parse("2021-07-02T15:26:29-07:00");
  e.HoursSinceStart = 152;
  e.ClusterName = "brontavix-west-1";
  e.ClusterGeneration = 11;
  e.ClusterStable = true;
  e.NodeCount = 3;
  e.Level = "info";
  e.MasterObjects = 99879;
  e.UniqueDataBytes = 349576;
  e.Namespaces = std::map<std::string, NamespaceEntry>{{"test", {1, 2}}};
  e.Errors = std::vector<std::string>{};
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Takes the text up to the next NUL and drops both from the input. Without a NUL it takes all
  // that is left, so later calls give empty strings: "a\0b" yields key "a", val "b" and an empty
  // op.
  auto cut = [&in]() {
    auto nul = in.find('\0');
    std::string_view part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return std::string(part);
  };
  // Declarators are initialized left to right, which fixes the order of the three parts.
  std::string key = cut(), val = cut(), op = cut();
  static const Entry entry = sample();

  JSONFilter equal(key, val, "==");
  JSONFilter differ(key, val, "!=");
  int a = equal.Apply(0, entry), b = differ.Apply(0, entry);
  Check(a == kKeep || a == kSkip);
  Check(b == kKeep || b == kSkip);
  // Both may skip the entry; only both keeping it is a contradiction.
  Check(!(a == kKeep && b == kKeep));  // a value cannot be equal and different
  int c = JSONFilter(key, val, op).Apply(7, entry);
  Check(c == kKeep || c == kSkip);
  if (!BOOL_OP(op)) Check(c == kSkip);

  if (auto i = ParseFilterInt(val)) {
    Check(!val.empty() && val.find_first_not_of("+-0123456789") == std::string::npos);
  }
  // "false" has five characters, so no longer text may convert.
  if (auto t = ParseFilterBool(val)) Check(val.size() <= 5);

  auto start = EntryTime::Parse(key);
  auto end = EntryTime::Parse(val);
  if (start && end) {
    auto range = NewTimeRange(*start, *end);
    // Equal bounds still make a range, and both ends belong to it.
    Check(range.has_value() == (CompareInstants(*start, *end) <= 0));
    if (range) {
      Entry at = entry;
      at.Time = *start;
      Check(range->Apply(0, at) == kKeep);
      at.Time = *end;
      Check(range->Apply(0, at) == kKeep);
    }
    // A parsed time survives its text form.
    auto again = EntryTime::Parse(start->Format());
    // Equal instants can differ in offset (15:26:29-07:00 is 22:26:29Z), so the offset is compared
    // separately.
    Check(again && CompareInstants(*again, *start) == 0 &&
          again->offsetSeconds == start->offsetSeconds);
  }
  return 0;
}
