#include "common/export/csv.h"

#include <fmt/format.h>

namespace vek::common::exports {
namespace {

// Columns of the entries' CSV form; the figures are the cluster's or the namespace's.
// Fixed text: the CSV header of the export
constexpr std::string_view kHeader =
    "time,cluster_name,namespace,hours_since_start,cluster_generation,cluster_stable,"
    "node_count,level,master_objects,unique_data_bytes,errors\r\n";

// Fixed text: the CSV row form
void appendRow(std::string& out, const Entry& entry, const std::string& time, std::string_view ns,
               std::int64_t masterObjects, std::int64_t uniqueDataBytes, std::string_view errors) {
  out += time;
  out += ',';
  AppendCsvField(out, entry.ClusterName);
  out += ',';
  AppendCsvField(out, ns);
  fmt::format_to(std::back_inserter(out), ",{},{},{},{},", entry.HoursSinceStart,
                 entry.ClusterGeneration, entry.ClusterStable ? "true" : "false", entry.NodeCount);
  AppendCsvField(out, entry.Level);
  fmt::format_to(std::back_inserter(out), ",{},{},", masterObjects, uniqueDataBytes);
  AppendCsvField(out, errors);
  out += "\r\n";
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string_view EntryCsvHeader() { return kHeader; }

void AppendEntryCsv(std::string& out, const Entry& entry) {
  const std::string time = entry.Time.Format();
  // The texts as one JSON array, so that every list reads back as itself: joined by a
  // separator, ["a\nb"] and ["a","b"], or [""] and [], would give the same cell.
  // Fixed text: the errors cell
  std::string errors;
  if (entry.Errors && !entry.Errors->empty()) {
    errors += '[';
    for (const auto& text : *entry.Errors) {
      if (errors.size() > 1) errors += ',';
      AppendJsonString(errors, text);
    }
    errors += ']';
  }
  appendRow(out, entry, time, "", entry.MasterObjects, entry.UniqueDataBytes, errors);
  if (!entry.Namespaces) return;
  for (const auto& [name, ns] : *entry.Namespaces) {
    appendRow(out, entry, time, name, ns.MasterObjects, ns.UniqueDataBytes, "");
  }
}

}  // namespace vek::common::exports
