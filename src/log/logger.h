// The process-wide leveled logger: levels, entries, hooks, the text formatter and the exit
// function. One logger (`Default()`) is shared by every thread; each line reaches its stream
// with a single write, so lines from different threads interleave only as whole lines.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vek::log {

// Levels from most to least severe. A level is on when it is at least as severe as the
// logger's level, i.e. when its number is not greater.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Where a message was logged from (recorded only while caller reporting is on).
struct Caller {
  std::string function;  // as the compiler names it, e.g. "void vek::cmd::runLog()"
  std::string file;
  unsigned line = 0;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::optional<Caller> caller;
};

// An output stream. Write() writes all bytes with one write call where the stream allows it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<void, std::string> Write(std::string_view bytes) = 0;
  // The operating-system descriptor behind the stream, or -1 when it is not an open file.
  virtual int Fd() const { return -1; }
};

// Writes to a file descriptor it does not own (standard output, standard error, a pipe).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::expected<void, std::string> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Discards everything.
class DiscardWriter final : public Writer {
 public:
  std::expected<void, std::string> Write(std::string_view) override { return {}; }
};

// Turns an entry into the bytes of one line (ended by a line feed).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::expected<std::string, std::string> Format(const Entry& entry) const = 0;
};

// Plain `key=value` lines, or coloured lines on a terminal.
class TextFormatter final : public Formatter {
 public:
  // Rewrites a caller into the function text and the file text shown on the line.
  using CallerPrettyfier = std::function<std::pair<std::string, std::string>(const Caller&)>;

  struct Options {
    bool forceColors = false;   // the coloured line form
    bool disableQuote = false;  // plain form: values written as they are
    CallerPrettyfier callerPrettyfier;
  };

  explicit TextFormatter(Options options) : options_(std::move(options)) {}
  std::expected<std::string, std::string> Format(const Entry& entry) const override;

 private:
  std::string formatPlain(const Entry& entry, const std::string& func,
                          const std::string& file) const;
  std::string formatColoured(const Entry& entry, const std::string& func,
                             const std::string& file) const;
  Options options_;
};

// Binds a set of levels to one stream with its own formatter.
class FormatWriteHook {
 public:
  FormatWriteHook(std::shared_ptr<Writer> writer, std::vector<Level> levels,
                  std::shared_ptr<const Formatter> formatter = nullptr)
      : writer(std::move(writer)), logLevels(std::move(levels)), formatter(std::move(formatter)) {}

  // Formats the entry with `formatter` (or `fallback` when absent) and writes it with one
  // write. Returns the formatting or write error.
  std::expected<void, std::string> Fire(const Entry& entry, const log::Formatter& fallback) const;
  const std::vector<Level>& Levels() const { return logLevels; }

  std::shared_ptr<Writer> writer;
  std::vector<Level> logLevels;
  std::shared_ptr<const Formatter> formatter;  // may be null
};

// The leveled logger. Configuration calls and logging calls may come from any thread.
class Logger {
 public:
  Logger();

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }
  void SetReportCaller(bool on) { reportCaller_.store(on, std::memory_order_relaxed); }
  bool ReportCaller() const { return reportCaller_.load(std::memory_order_relaxed); }

  // The logger's own output and formatter, used for every entry besides the hooks.
  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  void AddHook(std::shared_ptr<FormatWriteHook> hook);
  // Removes every hook and restores the default output (standard error) and formatter.
  void Reset();
  // Called after a fatal entry has been written; the default ends the process with `code`.
  void SetExitFunc(std::function<void(int)> exitFunc);

  // Writes one entry if its level is on. A fatal entry then calls the exit function with 1;
  // a panic entry then throws `PanicError`.
  void Log(Level level, std::string message, const std::source_location& where);

 private:
  std::atomic<Level> level_{Level::kInfo};
  std::atomic<bool> reportCaller_{false};
  mutable std::shared_mutex mutex_;  // guards the fields below
  std::shared_ptr<Writer> out_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<FormatWriteHook>> hooks_;
  std::function<void(int)> exitFunc_;
};

// Thrown after a panic entry is written, so that the caller's boundary can recover.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The process-wide logger.
Logger& Default();

// `text` (client input the program repeats in a line of its own) with every control character
// written as an escape, so that it can neither end the line, nor forge fields, nor drive a
// terminal: C0 controls, DEL and NUL as \xNN (line feed, carriage return and tab as \n, \r,
// \t), C1 controls (U+0080 to U+009F) as \u00NN, the line and paragraph separators and the
// bidirectional formatting characters (U+2028 to U+202E, U+2066 to U+2069) as \uNNNN, a byte
// that is not UTF-8 as \xNN, and the backslash as \\. Other text is kept as it is.
std::string EscapeControls(std::string_view text);

// The time the process started, for the seconds counter of the coloured form.
std::chrono::steady_clock::time_point ProcessStart();

// A format string that also records where it was written.
template <class... Args>
struct Located {
  template <class S>
  consteval Located(const S& s, std::source_location where = std::source_location::current())
      : text(s), where(where) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

template <class... Args>
using LocatedFor = Located<std::type_identity_t<Args>...>;

template <class... Args>
void Write(Level level, LocatedFor<Args...> f, Args&&... args) {
  Logger& logger = Default();
  if (!logger.IsLevelEnabled(level)) return;
  logger.Log(level, fmt::format(f.text, std::forward<Args>(args)...), f.where);
}

template <class... Args>
void Panic(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kPanic, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Fatal(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kFatal, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Error(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kError, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Warn(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kWarning, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Info(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kInfo, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Debug(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kDebug, std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Trace(LocatedFor<Args...> f, Args&&... args) {
  Write<Args...>(Level::kTrace, std::move(f), std::forward<Args>(args)...);
}

}  // namespace vek::log
