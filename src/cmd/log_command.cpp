#include "cmd/log_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "client/util.h"
#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "common/loader.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

constexpr std::int64_t kMinIndex = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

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

std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        std::size_t end = i + 1;
        while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
        out.append(in.substr(i, end - i + 1));
        i = end;
        break;
      }
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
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
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int runLog(const LogFlags& flags) {
  std::int64_t startIndex = kMinIndex, endIndex = kMaxIndex;
  std::optional<common::EntryTime> startTime, endTime;
  if (!parseStartEnd(startIndex, startTime, flags.start)) {
    log::Error("Invalid value for --start: {}", flags.start);
    return 0;
  }
  if (!parseStartEnd(endIndex, endTime, flags.end)) {
    log::Error("Invalid value for --end: {}", flags.end);
    return 0;
  }
  bool indexGiven = startIndex != kMinIndex || endIndex != kMaxIndex;
  bool timeGiven = startTime.has_value() || endTime.has_value();
  if (indexGiven && timeGiven) {
    log::Error("Use of indexes and datetime is mutually exclusive");
    return 0;
  }

  std::vector<std::shared_ptr<const common::filters::Filter>> filters;
  if (timeGiven) {
    auto range = common::filters::NewTimeRange(startTime, endTime);
    if (!range) {
      log::Error("{}", range.error());
      return 0;
    }
    filters.push_back(std::make_shared<common::filters::TimeRange>(std::move(*range)));
  } else {
    if (endIndex < startIndex) {
      log::Error("start index must come before end index");
      return 0;
    }
    filters.push_back(std::make_shared<common::filters::IndexRange>(startIndex, endIndex));
  }
  if (!flags.val.empty() && flags.key.empty()) {
    log::Error("Missing key");
    return 0;
  }
  if (!flags.key.empty()) {
    filters.push_back(std::make_shared<common::filters::JSONFilter>(
        flags.key, common::filters::FilterValue(flags.val), "=="));
  }

  auto stream = common::LoadEntries(flags.logFile);
  if (!stream) return 0;  // the loader has logged why
  std::vector<common::Entry> kept = common::FilterEntries(*stream, filters);

  std::string compact = fmt::format("{{\"count\":{},\"entries\":[", kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) compact += ',';
    compact += common::EncodeEntry(kept[i]);
  }
  compact += "]}";
  std::string out = IndentJson(compact) + "\n";
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) {
      log::Error("write: {}", std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vek::cmd
