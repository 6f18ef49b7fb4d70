// One measurement of the cluster and its JSON form (the agent state behind hours_since_start is in
// state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::common {

// A point in time with the zone offset it was observed in (seconds east of UTC).
// Seconds and nanoseconds are kept apart: a nanosecond count alone cannot reach year 1.
struct EntryTime {
  std::chrono::sys_seconds instant{};  // whole seconds, UTC
  std::int32_t nanos = 0;              // fraction of the second, 0..999999999
  std::int32_t offsetSeconds = 0;
  bool operator==(const EntryTime&) const = default;

  // The zero time of a decoded entry without `time`: 0001-01-01T00:00:00Z.
  static EntryTime Zero();
  // `time` in the host's local zone at that instant.
  static EntryTime Local(std::chrono::system_clock::time_point time);
  // RFC 3339: date "T" time, fraction only when not zero (trailing zeros removed), then "Z" or
  // the offset as +hh:mm / -hh:mm.
  std::string Format() const;
  // Appends Format()'s text to `out`.
  void AppendTo(std::string& out) const;
  // Parses RFC 3339 with optional fractional seconds; fails with the reason.
  static std::expected<EntryTime, std::string> Parse(std::string_view text);
};

struct NamespaceEntry {
  std::int64_t MasterObjects = 0;
  std::int64_t UniqueDataBytes = 0;
  bool operator==(const NamespaceEntry&) const = default;
};

// One measurement. Built once and then only read, so it may be shared between threads.
struct Entry {
  EntryTime Time = EntryTime::Zero();
  std::int64_t HoursSinceStart = 0;
  std::string ClusterName;
  std::int64_t ClusterGeneration = 0;
  bool ClusterStable = false;
  std::int64_t NodeCount = 0;
  std::string Level;
  std::int64_t MasterObjects = 0;
  std::int64_t UniqueDataBytes = 0;
  // Sorted by name in byte order. Absent only in entries decoded from a line without it.
  std::optional<std::map<std::string, NamespaceEntry>> Namespaces;
  // Absent only in entries decoded from a line without it.
  std::optional<std::vector<std::string>> Errors;
  bool operator==(const Entry&) const = default;
};

// Largest JSON form of an entry that NewEntry builds. A store line carries the hexadecimal
// cipher text of the JSON form, about twice its size, and the store's readers skip lines over
// 4 MiB; this bound keeps every line written well within that.
inline constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
// Longest error text an entry keeps whole; a longer one is cut and marked as cut.
inline constexpr std::size_t kMaxErrorTextBytes = 16 * 1024;

// What NewEntry builds an entry from, in the order of its arguments (time, clusterName,
// clusterGeneration, clusterStable, numNodes, hoursSinceStart, numMasterObjects, uniqueData,
// namespaces, errors). Name the fields (designated initializers) so that the four adjacent
// integers cannot be swapped unseen.
struct NewEntryOptions {
  std::chrono::system_clock::time_point takenAt;
  std::string cluster;  // the cluster's name
  std::int64_t generation = 0;
  bool stable = false;
  std::int64_t numNodes = 0;
  std::int64_t hoursRunning = 0;  // whole hours since the agent started
  std::int64_t numMasterObjects = 0;
  std::int64_t uniqueData = 0;
  std::map<std::string, NamespaceEntry> perNamespace;  // taken over unchanged, may be empty
  std::vector<std::string> errorTexts;                 // in order
};

// Builds an entry: the time rounded to the nearest second (halves up) in the local zone,
// level "error" when there are errors, else "info". Cannot fail. The errors are bounded so that
// the JSON form stays within kMaxEntryBytes: a text over kMaxErrorTextBytes is cut (at a
// character boundary) and marked, and when the texts still do not fit, the first ones are kept
// and one last item says how many were left out.
Entry NewEntry(NewEntryOptions options);

// The cluster name an entry has when the name query failed.
// Fixed text
inline constexpr std::string_view kUnknownClusterName = "N/A";

// The figures of an entry that readers may compute with: the cluster's totals, each -1 when it
// was not measured, and the namespaces (null when none was measured).
struct MeasuredFigures {
  std::int64_t totalMasterObjects = -1;
  std::int64_t totalUniqueDataBytes = -1;
  // Points into the entry.
  const std::map<std::string, NamespaceEntry>* measuredNamespaces = nullptr;
  // Whether the cluster's totals were measured (at least one of them is not -1).
  bool Measured() const { return totalMasterObjects != -1 || totalUniqueDataBytes != -1; }
};

// The one rule by which every reader that computes with figures (metrics, reports, series,
// exports) tells a measured entry from a failed measurement. A failed measurement is recorded
// with both totals -1 and no namespace. Stores written by earlier versions recorded it with both
// totals 0 and no namespace, either at level "error" (a node did not answer) or with a node count
// of 0 (the cluster had gone away); both are read as failed too. A cluster that really holds
// nothing is measured on its nodes without errors, so its zeros stay figures. Entries are shown
// as stored everywhere else (entry routes, `vek log` JSON and CSV).
MeasuredFigures MeasuredFiguresOf(const Entry& entry);

// The compact JSON form: the eleven keys in field order, no blanks, no line break.
std::string EncodeEntry(const Entry& entry);
// Appends the same to `out`.
void AppendEntryJson(std::string& out, const Entry& entry);
// Appends the JSON form of `text` as a string, escaped for safe embedding: RFC 8259 plus
// <, >, &, U+2028 and U+2029 as \u escapes; invalid UTF-8 bytes become \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Reads the JSON form. Unknown keys are ignored, missing or null ones leave the zero value;
// a value of the wrong type, a `time` that is not RFC 3339, or text that is not one JSON
// object fails with the reason.
std::expected<Entry, std::string> DecodeEntry(std::string_view json);

}  // namespace vek::common
