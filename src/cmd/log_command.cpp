#include "cmd/log_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "client/util.h"
#include "cmd/log_tsdb.h"
#include "common/export/csv.h"
#include "common/export/openmetrics.h"
#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "common/loader.h"
#include "common/spool.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

constexpr std::int64_t kMinIndex = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

using FilterPtr = std::shared_ptr<const common::filters::Filter>;

}  // namespace

std::expected<void, std::string> parseStartEnd(std::int64_t& index,
                                               std::optional<common::EntryTime>& time,
                                               std::string_view text) {
  if (text.empty()) return {};
  if (auto number = client::parseDecimalInt64(text)) {
    index = *number;
    return {};
  }
  auto parsed = common::EntryTime::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  time = *parsed;
  return {};
}

namespace {

// The characters that change the layout, and those that end a string's scan.
constexpr auto kLayout = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\"{}[],:")) table[c] = true;
  return table;
}();

}  // namespace

// Fixed text: the layout of the JSON output
void AppendIndentedJson(std::string& out, std::string_view in, int depth) {
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  const std::size_t size = in.size();
  for (std::size_t i = 0; i < size; ++i) {
    // Everything up to the next structural character or string is copied as it is.
    std::size_t plain = i;
    while (plain < size && !kLayout[static_cast<unsigned char>(in[plain])]) ++plain;
    if (plain != i) {
      out.append(in.substr(i, plain - i));
      i = plain;
      if (i == size) break;
    }
    char c = in[i];
    switch (c) {
      case '"': {
        std::size_t end = i + 1;
        while (end < size && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
        out.append(in.substr(i, end - i + 1));
        i = end;
        break;
      }
      case '{':
      case '[':
        out += c;
        if (i + 1 < size && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      default:  // ':'
        out += ": ";
    }
  }
}

std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  AppendIndentedJson(out, in, 0);
  return out;
}

namespace {

// Bytes of the printed entries kept in memory before they go to a temporary file.
constexpr std::size_t kOutputMemory = std::size_t{32} << 20;

}  // namespace

bool writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Fixed text
      log::Error("write: {}", std::strerror(errno));
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Values of --format.
// Fixed text: the values of --format
constexpr std::string_view kJsonFormat = "json";
constexpr std::string_view kOpenMetricsFormat = "openmetrics";
constexpr std::string_view kCsvFormat = "csv";
constexpr std::string_view kTsdbFormat = "tsdb";

// Bytes of an export kept in memory before it goes to a temporary file.
constexpr std::size_t kExportMemory = common::Spool::kDefaultMemoryLimit;

// Writes the bytes of `spool` to standard output; false (logged) when that fails.
bool writeSpool(common::Spool& spool) {
  std::string chunk(256 * 1024, '\0');
  for (std::uint64_t at = 0;;) {
    long n = spool.Read(at, chunk);
    if (n < 0) {
      // Fixed text
      log::Error("read: {}", std::strerror(errno));
      return false;
    }
    if (n == 0) return true;
    if (!writeStdout(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return false;
    at += static_cast<std::uint64_t>(n);
  }
}

// The JSON document: {"count": n, "entries": [...]} indented by two blanks. The entries are
// indented one by one at their depth as they are kept and spooled, and the count, known at the
// end, is written before them.
// Fixed text: the JSON keys and layout of the output
int printJson(common::EntryStream& stream, const std::vector<FilterPtr>& filters) {
  common::Spool entries(kOutputMemory);
  std::string piece, compact;
  const std::int64_t kept =
      common::FilterEntriesTo(stream, filters, [&](const common::Entry& entry) {
        piece.assign(entries.Size() == 0 ? "\n    " : ",\n    ");
        compact.clear();
        common::AppendEntryJson(compact, entry);
        AppendIndentedJson(piece, compact, 2);
        entries.Append(piece);
        return true;
      });
  stream.Close();
  if (!writeStdout(fmt::format("{{\n  \"count\": {},\n  \"entries\": [", kept))) return 0;
  if (!writeSpool(entries)) return 0;
  writeStdout(kept == 0 ? "]\n}\n" : "\n  ]\n}\n");
  return 0;
}

// The OpenMetrics exposition, written once the whole store has been read, so that a store
// that cannot be read leaves standard output empty.
// Fixed text: the log messages and exit statuses
int printOpenMetrics(common::EntryStream& stream, const std::vector<FilterPtr>& filters,
                     std::vector<common::exports::Label> labels) {
  common::exports::OpenMetricsWriter writer(std::move(labels), kExportMemory);
  common::FilterEntriesTo(stream, filters, [&](const common::Entry& entry) {
    writer.Add(entry);
    return true;
  });
  stream.Close();
  if (stream.ReadFailed()) return 1;  // the loader has logged why
  bool written = true;
  const bool complete = writer.Write([&](std::string_view bytes) {
    return written = writeStdout(bytes);  // writeStdout logs its own failure
  });
  if (!complete) {
    if (written) log::Error("Failed to read the export back: {}", std::strerror(errno));
    return 1;
  }
  if (writer.LeftOut() != 0) {
    log::Error("Left out {} entries whose time did not increase within a series", writer.LeftOut());
  }
  return 0;
}

// The CSV form, spooled and written once the whole store has been read.
// Fixed text: the log messages and exit statuses
int printCsv(common::EntryStream& stream, const std::vector<FilterPtr>& filters) {
  common::Spool rows(kExportMemory);
  rows.Append(common::exports::EntryCsvHeader());
  std::string piece;
  common::FilterEntriesTo(stream, filters, [&](const common::Entry& entry) {
    piece.clear();
    common::exports::AppendEntryCsv(piece, entry);
    rows.Append(piece);
    return true;
  });
  stream.Close();
  if (stream.ReadFailed()) return 1;  // the loader has logged why
  if (rows.Failed()) {
    log::Error("Failed to write the export: its temporary file failed");
    return 1;
  }
  return writeSpool(rows) ? 0 : 1;
}

}  // namespace

// Fixed text: the log messages and exit statuses of `vek log`
int runLog(const LogFlags& flags) {
  // json keeps the command's status 0 after every error; the other formats are read by scripts,
  // which must not take a failure for an empty history.
  const std::string_view format = flags.format;
  if (format != kJsonFormat && format != kOpenMetricsFormat && format != kCsvFormat &&
      format != kTsdbFormat) {
    log::Error("Invalid value for --format: {}", flags.format);
    return 1;
  }
  const int failed = format == kJsonFormat ? 0 : 1;
  std::vector<common::exports::Label> labels;
  if (!flags.labels.empty()) {
    if (format != kOpenMetricsFormat && format != kTsdbFormat) {
      log::Error("--label needs --format openmetrics");
      return 1;
    }
    auto parsed = common::exports::ParseLabels(flags.labels);
    if (!parsed) {
      log::Error("Invalid value for --label: {}", parsed.error());
      return 1;
    }
    labels = std::move(*parsed);
  }

  if (format == kTsdbFormat && flags.output.empty()) {
    log::Error("--format tsdb needs --output DIR");
    return 1;
  }
  if (format != kTsdbFormat && !flags.output.empty()) {
    log::Error("--output needs --format tsdb");
    return 1;
  }

  std::int64_t startIndex = kMinIndex, endIndex = kMaxIndex;
  std::optional<common::EntryTime> startTime, endTime;
  if (!parseStartEnd(startIndex, startTime, flags.start)) {
    log::Error("Invalid value for --start: {}", flags.start);
    return failed;
  }
  if (!parseStartEnd(endIndex, endTime, flags.end)) {
    log::Error("Invalid value for --end: {}", flags.end);
    return failed;
  }
  bool indexGiven = startIndex != kMinIndex || endIndex != kMaxIndex;
  bool timeGiven = startTime.has_value() || endTime.has_value();
  if (indexGiven && timeGiven) {
    log::Error("Use of indexes and datetime is mutually exclusive");
    return failed;
  }

  std::vector<FilterPtr> filters;
  if (timeGiven) {
    auto range = common::filters::NewTimeRange(startTime, endTime);
    if (!range) {
      log::Error("{}", range.error());
      return failed;
    }
    filters.push_back(std::make_shared<common::filters::TimeRange>(std::move(*range)));
  } else {
    if (endIndex < startIndex) {
      log::Error("start index must come before end index");
      return failed;
    }
    filters.push_back(std::make_shared<common::filters::IndexRange>(startIndex, endIndex));
  }
  if (!flags.val.empty() && flags.key.empty()) {
    log::Error("Missing key");
    return failed;
  }
  if (!flags.key.empty()) {
    filters.push_back(std::make_shared<common::filters::JSONFilter>(
        flags.key, common::filters::FilterValue(flags.val), "=="));
  }

  auto stream = common::LoadEntries(flags.logFile);
  if (!stream) return failed;  // the loader has logged why
  if (format == kOpenMetricsFormat) return printOpenMetrics(*stream, filters, std::move(labels));
  if (format == kCsvFormat) return printCsv(*stream, filters);
  if (format == kTsdbFormat)
    return writeTsdbBlocks(*stream, filters, std::move(labels), flags.output);
  return printJson(*stream, filters);
}

}  // namespace vek::cmd
