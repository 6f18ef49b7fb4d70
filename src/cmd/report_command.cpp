#include "cmd/report_command.h"

#include <chrono>
#include <optional>
#include <string>

#include "cmd/log_command.h"
#include "common/filters/time.h"
#include "common/loader.h"
#include "common/report.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

// Values of --format.
// Fixed text: the values of --format
constexpr std::string_view kTableFormat = "table";
constexpr std::string_view kCsvFormat = "csv";
constexpr std::string_view kJsonFormat = "json";

// An RFC 3339 time from --start or --end (empty: no bound), or the error logged as `log` does.
// Fixed text
bool parseTime(std::optional<common::EntryTime>& time, std::string_view option,
               const std::string& text) {
  if (text.empty()) return true;
  auto parsed = common::EntryTime::Parse(text);
  if (!parsed) {
    log::Error("Invalid value for {}: {}", option, text);
    return false;
  }
  time = *parsed;
  return true;
}

}  // namespace

// Fixed text: the log messages and exit statuses of `vek report`
int runReport(const ReportFlags& flags) {
  const auto period = common::report::ParsePeriod(flags.by);
  if (!period) {
    log::Error("Invalid value for --by: {}", flags.by);
    return 1;
  }
  const std::string_view format = flags.format;
  if (format != kTableFormat && format != kCsvFormat && format != kJsonFormat) {
    log::Error("Invalid value for --format: {}", flags.format);
    return 1;
  }
  std::optional<common::EntryTime> start, end;
  if (!parseTime(start, "--start", flags.start) || !parseTime(end, "--end", flags.end)) return 1;
  if (auto range = common::filters::NewTimeRange(start, end); !range) {
    log::Error("{}", range.error());
    return 1;
  }

  auto stream = common::LoadEntries(flags.logFile);
  if (!stream) return 1;  // the loader has logged why
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto rows = common::report::Build(*stream, *period, start, end, now);
  stream->Close();
  if (stream->ReadFailed()) return 1;  // the loader has logged why

  std::string out;
  if (format == kJsonFormat) {
    out = IndentJson(common::report::Json(rows));
    out += '\n';
  } else if (format == kCsvFormat) {
    out = common::report::Csv(rows);
  } else {
    out = common::report::Table(rows, *period, flags.namespaces);
  }
  return writeStdout(out) ? 0 : 1;
}

}  // namespace vek::cmd
