#include "brontavix/logger.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace brontavix {
namespace {

// Fixed text: the level names of the database client's log lines
const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kOff:
      break;
  }
  return "";
}

}  // namespace

Logger& Logger::Default() {
  static Logger logger;
  return logger;
}

void Logger::SetSink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

void Logger::Log(LogLevel level, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  // Fixed text: the time stamp of its log lines
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += message;
  line += '\n';
  if (sink_) {
    sink_(line);
    return;
  }
  // One write per line, so that lines of concurrent threads never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace brontavix
