// The three forms of a report: JSON, CSV and an aligned table.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/export/csv.h"
#include "common/report.h"
#include "log/logger.h"

namespace vek::common::report {
namespace {

// Keys of the JSON form, also the names of the CSV columns.
// Fixed text: the JSON keys and CSV headers of reports
constexpr std::string_view kPeriods = "periods";
constexpr std::string_view kStart = "start";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kClusterName = "cluster_name";
constexpr std::string_view kEntries = "entries";
constexpr std::string_view kErrorEntries = "error_entries";
constexpr std::string_view kHours = "hours";
constexpr std::string_view kHoursMeasured = "hours_measured";
constexpr std::string_view kUniqueDataBytes = "unique_data_bytes";
constexpr std::string_view kMasterObjects = "master_objects";
constexpr std::string_view kNamespaces = "namespaces";
// Column name of the CSV form only; the JSON form keys its namespaces by name under kNamespaces
// instead.
constexpr std::string_view kNamespace = "namespace";
// The four parts of a figure. JSON nests them under the figure's key, while CSV joins them to it,
// as in unique_data_bytes_peak.
constexpr std::string_view kPeak = "peak";
constexpr std::string_view kPeakTime = "peak_time";
constexpr std::string_view kMean = "mean";
constexpr std::string_view kLast = "last";

// Zero nanoseconds and a zero offset make a period boundary print in UTC with whole seconds.
std::string rfc3339(std::chrono::sys_seconds t) { return EntryTime{t, 0, 0}.Format(); }

// Appends `"key":{...}` without a comma on either side; the caller separates members. The key is
// written unescaped, so it must be fixed text that needs no escaping. In these format strings a
// doubled brace prints one.
void appendFigureJson(std::string& out, std::string_view key, const Figure& f) {
  fmt::format_to(std::back_inserter(out), "\"{}\":{{", key);
  if (!f.Any()) {
    // All four members stay present with null, so a consumer finds the same keys in each figure
    // and can tell "no value" from a real 0.
    fmt::format_to(std::back_inserter(out), "\"{}\":null,\"{}\":null,\"{}\":null,\"{}\":null}}",
                   kPeak, kPeakTime, kMean, kLast);
    return;
  }
  fmt::format_to(std::back_inserter(out), "\"{}\":{},\"{}\":\"{}\",\"{}\":{},\"{}\":{}}}", kPeak,
                 f.Peak(), kPeakTime, f.PeakTime().Format(), kMean, f.Mean(), kLast, f.Last());
}

// Puts the comma before each field, so the text already in the line must not end with one.
// Integers and timestamps need no CSV quoting.
void appendFigureCsv(std::string& out, const Figure& f) {
  if (!f.Any()) {
    // Four empty fields, one for each part, keep the later columns in place.
    out += ",,,,";
    return;
  }
  fmt::format_to(std::back_inserter(out), ",{},{},{},{}", f.Peak(), f.PeakTime().Format(), f.Mean(),
                 f.Last());
}

// A table: rows of cells, numbers aligned right.
class TextTable {
 public:
  // The header becomes the first row, so it takes part in the width calculation like any other.
  // `right` has one flag per column and sets the number of columns: no row may have more cells
  // than it has flags.
  explicit TextTable(std::vector<std::string> header, std::vector<bool> right)
      : right_(std::move(right)) {
    rows_.push_back(std::move(header));
  }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Goes over the rows twice, since no line can be padded until the widest cell of each column is
  // known.
  void AppendTo(std::string& out) const {
    std::vector<std::size_t> width(right_.size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i != 0) line += "  ";
        // Cannot go below zero, as the width is the largest cell size of the column. Under the
        // heading ENTRIES (7), the cell 42 gets a pad of 5, placed before it when the column is
        // aligned right.
        const std::size_t pad = width[i] - row[i].size();
        if (right_[i]) line.append(pad, ' ');
        line += row[i];
        if (!right_[i]) line.append(pad, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// Fixed text
constexpr std::string_view kNone = "-";

// A cluster or namespace name as a table cell: control characters, a line feed included, are
// shown escaped as the log shows them, so a name can neither reach the terminal as a control
// sequence nor break the table's lines.
std::string nameCell(std::string_view name) { return log::EscapeControls(name); }

// Gives the cells in the order peak, peak time if asked for, mean, last. The number of cells
// depends only on `withTime`, never on the figure, so callers can match it to their headings.
std::vector<std::string> figureCells(const Figure& f, bool bytes, bool withTime) {
  const auto value = [&](std::int64_t v) { return bytes ? BinarySize(v) : fmt::format("{}", v); };
  std::vector<std::string> cells;
  if (!f.Any()) {
    // As many dashes as there would be values, so that the following cells stay under their
    // headings.
    cells.assign(withTime ? 4 : 3, std::string(kNone));
    return cells;
  }
  cells.push_back(value(f.Peak()));
  if (withTime) cells.push_back(f.PeakTime().Format());
  cells.push_back(value(f.Mean()));
  cells.push_back(value(f.Last()));
  return cells;
}

}  // namespace

// Fixed text: the size units of the report table
std::string BinarySize(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Negative values also take this path and are shown in plain bytes.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The value is already in KiB here, so unit 0 is KiB. 1536 bytes start at 1.5 and give 1.50 KiB;
  // 1048576 start at 1024, are divided once more and give 1.00 MiB. The bound on `unit` keeps the
  // index inside the table, whose last unit holds the largest 64-bit value as 8.00 EiB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

// Fixed text: the JSON layout of a report
std::string Json(const std::vector<Row>& rows) {
  // Without rows the loop adds nothing and the result is {"periods":[]}.
  std::string out = fmt::format("{{\"{}\":[", kPeriods);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i != 0) out += ',';
    // Ends after the colon of the cluster name, because the name is arbitrary text and is left to
    // AppendJsonString, quotes included.
    fmt::format_to(std::back_inserter(out), "{{\"{}\":\"{}\",\"{}\":\"{}\",\"{}\":", kStart,
                   rfc3339(r.start), kEnd, rfc3339(r.end), kClusterName);
    AppendJsonString(out, r.clusterName);
    fmt::format_to(std::back_inserter(out), ",\"{}\":{},\"{}\":{},\"{}\":{},\"{}\":{},", kEntries,
                   r.entries, kErrorEntries, r.errorEntries, kHours, r.hours, kHoursMeasured,
                   r.hoursMeasured);
    appendFigureJson(out, kUniqueDataBytes, r.uniqueDataBytes);
    out += ',';
    appendFigureJson(out, kMasterObjects, r.masterObjects);
    fmt::format_to(std::back_inserter(out), ",\"{}\":{{", kNamespaces);
    // A map gives no index to test, so a flag keeps the comma away from the first namespace.
    bool first = true;
    for (const auto& [name, ns] : r.namespaces) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, name);
      out += ":{";
      appendFigureJson(out, kUniqueDataBytes, ns.uniqueDataBytes);
      out += ',';
      appendFigureJson(out, kMasterObjects, ns.masterObjects);
      out += '}';
    }
    // A plain string, not a format string: both braces are printed, closing the namespaces object
    // and then the row.
    out += "}}";
  }
  out += "]}";
  return out;
}

// Fixed text: the CSV header and rows of a report
std::string Csv(const std::vector<Row>& rows) {
  // These eight names, followed by the eight made below, must keep the order in which `line`
  // writes its fields.
  std::string out = fmt::format("{},{},{},{},{},{},{},{}", kStart, kEnd, kClusterName, kNamespace,
                                kEntries, kErrorEntries, kHours, kHoursMeasured);
  for (std::string_view figure : {kUniqueDataBytes, kMasterObjects}) {
    for (std::string_view part : {kPeak, kPeakTime, kMean, kLast}) {
      fmt::format_to(std::back_inserter(out), ",{}_{}", figure, part);
    }
  }
  out += "\r\n";
  for (const Row& r : rows) {
    // Writes one line of 16 fields. Entry and hour counts come from the row in both kinds of line,
    // so a namespace line repeats its cluster's counts; adding that column up over all lines would
    // count entries more than once.
    const auto line = [&](std::string_view ns, const Figure& bytes, const Figure& objects) {
      fmt::format_to(std::back_inserter(out), "{},{},", rfc3339(r.start), rfc3339(r.end));
      exports::AppendCsvField(out, r.clusterName);
      out += ',';
      exports::AppendCsvField(out, ns);
      fmt::format_to(std::back_inserter(out), ",{},{},{},{}", r.entries, r.errorEntries, r.hours,
                     r.hoursMeasured);
      appendFigureCsv(out, bytes);
      appendFigureCsv(out, objects);
      out += "\r\n";
    };
    // The cluster line comes first, recognisable by its empty namespace field.
    line("", r.uniqueDataBytes, r.masterObjects);
    for (const auto& [name, ns] : r.namespaces) {
      line(name, ns.uniqueDataBytes, ns.masterObjects);
    }
  }
  return out;
}

std::string Table(const std::vector<Row>& rows, Period period, bool namespaces) {
  // Fixed text: the column headings of the report table
  std::string out;
  // Thirteen headings and thirteen flags, matched below by six cells of the row itself, four for
  // unique bytes and three for objects. A new column needs a change in all three places.
  TextTable main({"PERIOD", "CLUSTER", "ENTRIES", "ERRORS", "HOURS", "MEASURED", "UNIQUE PEAK",
                  "UNIQUE PEAK AT", "UNIQUE MEAN", "UNIQUE LAST", "OBJECTS PEAK", "OBJECTS MEAN",
                  "OBJECTS LAST"},
                 {false, false, true, true, true, true, true, false, true, true, true, true, true});
  for (const Row& r : rows) {
    std::vector<std::string> cells{
        PeriodLabel(period, r.start), nameCell(r.clusterName),
        fmt::format("{}", r.entries), fmt::format("{}", r.errorEntries),
        fmt::format("{}", r.hours),   fmt::format("{}", r.hoursMeasured)};
    // Bytes are shown as sizes with the time of the peak; objects are plain numbers without it,
    // which is why the two calls differ.
    for (auto& c : figureCells(r.uniqueDataBytes, true, true)) cells.push_back(std::move(c));
    for (auto& c : figureCells(r.masterObjects, false, false)) cells.push_back(std::move(c));
    main.Add(std::move(cells));
  }
  main.AppendTo(out);
  if (!namespaces) return out;
  // Ten columns: three names, then four and three figure cells as in the main table.
  TextTable block({"PERIOD", "CLUSTER", "NAMESPACE", "UNIQUE PEAK", "UNIQUE PEAK AT", "UNIQUE MEAN",
                   "UNIQUE LAST", "OBJECTS PEAK", "OBJECTS MEAN", "OBJECTS LAST"},
                  {false, false, false, true, false, true, true, true, true, true});
  for (const Row& r : rows) {
    // A row without namespaces adds no line here. The headings are printed even when no row has
    // any.
    for (const auto& [name, ns] : r.namespaces) {
      std::vector<std::string> cells{PeriodLabel(period, r.start), nameCell(r.clusterName),
                                     nameCell(name)};
      for (auto& c : figureCells(ns.uniqueDataBytes, true, true)) cells.push_back(std::move(c));
      for (auto& c : figureCells(ns.masterObjects, false, false)) cells.push_back(std::move(c));
      block.Add(std::move(cells));
    }
  }
  out += '\n';
  block.AppendTo(out);
  return out;
}

}  // namespace vek::common::report
