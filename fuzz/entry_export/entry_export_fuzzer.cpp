// Fuzzes the exports and the usage report over entries decoded from the input (one JSON entry
// per line; the first byte picks the report's period). Every accepted entry must come out again:
// the OpenMetrics exposition passes the format checker with one sample per figure that was
// measured (not -1, not a failed measurement's zeros; stability only with a node) less the
// samples left out for a time that did not increase, the CSV form parses back into
// one record of eleven fields per entry and namespace, and the report's rows keep their
// invariants.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry.h"
#include "common/export/csv.h"
#include "common/export/openmetrics.h"
#include "common/openmetrics_check.h"
#include "common/report.h"
#include "fuzz_check.h"
#include "quiet_log.h"

namespace {

using namespace vek::common;

// The records of an RFC 4180 text (CRLF line ends, quoted fields), each as its field count;
// nothing when the text is not well formed.
std::optional<std::vector<std::size_t>> csvRecords(std::string_view text) {
  std::vector<std::size_t> records;
  std::size_t fields = 1;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
            continue;
          }
          ++i;
          break;
        }
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\r') return std::nullopt;
      continue;
    }
    if (text[i] == ',') {
      ++fields;
    } else if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return std::nullopt;
      records.push_back(fields);
      fields = 1;
      ++i;
    } else if (text[i] == '\n') {
      return std::nullopt;  // a bare line feed outside quotes
    }
    ++i;
  }
  if (fields != 1) return std::nullopt;  // the last record lacks its CRLF
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto period = static_cast<report::Period>(data[0] % 4);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Entry> entries;
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    auto decoded = DecodeEntry(in.substr(0, nl));
    if (decoded) entries.push_back(std::move(*decoded));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }

  exports::OpenMetricsWriter writer(std::vector<exports::Label>{{"job", "fuzz\"\n\\"}}, 4096);
  std::string csv(exports::EntryCsvHeader());
  std::size_t figures = 0, rows = 1;
  report::Builder builder(period, std::nullopt, std::nullopt);
  for (const Entry& e : entries) {
    writer.Add(e);
    exports::AppendEntryCsv(csv, e);
    builder.Add(e);
    rows += 1 + (e.Namespaces ? e.Namespaces->size() : 0);
    figures += 2;                // the error count and the time always have a sample
    figures += e.NodeCount > 0;  // stability only when a node was asked
    // A failed measurement (zero totals and no namespace, at level "error" or without nodes, as
    // older versions stored it) has no figure samples, like one recorded with -1.
    const bool noNamespace = !e.Namespaces || e.Namespaces->empty();
    const bool failed = (e.Level == "error" || e.NodeCount == 0) && e.UniqueDataBytes == 0 &&
                        e.MasterObjects == 0 && noNamespace;
    for (std::int64_t v : {e.NodeCount, e.ClusterGeneration}) figures += v != -1;
    if (!failed) {
      for (std::int64_t v : {e.UniqueDataBytes, e.MasterObjects}) figures += v != -1;
    }
    if (e.Namespaces) {
      for (const auto& [name, ns] : *e.Namespaces) {
        figures += (ns.UniqueDataBytes != -1) + (ns.MasterObjects != -1);
      }
    }
  }

  std::string text;
  Check(writer.Write([&](std::string_view bytes) {
    text += bytes;
    return true;
  }));
  vek::testing::OpenMetricsSummary summary;
  Check(vek::testing::CheckOpenMetrics(text, &summary).empty());
  Check(summary.samples <= figures);
  Check(writer.LeftOut() != 0 || summary.samples == figures);

  auto records = csvRecords(csv);
  Check(records.has_value() && records->size() == rows);
  for (std::size_t fields : *records) Check(fields == 11);

  std::int64_t total = 0;
  for (const report::Row& r : builder.Finish()) {
    total += r.entries;
    Check(r.start < r.end && r.errorEntries <= r.entries);
    Check(r.hoursMeasured <= r.hours && r.hoursMeasured <= r.entries);
    for (const report::Figure* f : {&r.uniqueDataBytes, &r.masterObjects}) {
      if (f->Any()) Check(f->Mean() <= f->Peak() && f->Last() <= f->Peak());
    }
  }
  Check(total == static_cast<std::int64_t>(entries.size()));
  return 0;
}
