// The client library's own logger: separate from the program's, silent unless lowered.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace brontavix {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kOff = 4 };

// Writes lines "<date> <time> <LEVEL> <message>" to standard output, each with one write. Its
// level starts at kOff, above every message, so it writes nothing until SetLevel lowers it.
// Every member is safe to call from any thread.
class Logger {
 public:
  // The process-wide library logger.
  static Logger& Default();

  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel Level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const { return level >= Level() && level != LogLevel::kOff; }

  // Replaces where lines go (standard output by default); for tests. Not to be called while
  // other threads log.
  void SetSink(std::function<void(std::string_view line)> sink);

  // Logs `message` at `level` when enabled.
  void Log(LogLevel level, std::string_view message);
  // Logs the text `make()` returns at `level`; `make` runs only when the level is enabled, so
  // disabled lines cost nothing to format.
  template <class F>
  void LogLazy(LogLevel level, F&& make) {
    if (Enabled(level)) Log(level, make());
  }

 private:
  std::atomic<LogLevel> level_{LogLevel::kOff};
  std::function<void(std::string_view)> sink_;
};

}  // namespace brontavix
