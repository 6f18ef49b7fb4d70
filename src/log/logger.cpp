#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vek::log {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// Colour numbers of the coloured form.
int levelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
  }
  return 37;
}

// Local time in RFC 3339 form with seconds and a numeric offset, or "Z" for UTC.
// Fixed text: the time format of log lines
std::string rfc3339(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

bool needsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Appends the byte `c` as it is, or as an escape when it is the backslash or a control
// character (below 0x20, or DEL).
// Fixed text: the escapes of log lines
void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

// Double-quoted with escapes for the quote, the backslash and control characters.
// Fixed text: the quoting of log values
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else {
      appendEscapedByte(out, c);
    }
  }
  out += '"';
  return out;
}

// Number of characters (UTF-8 code points) in the text.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Fixed text: the level names of log lines and of --log-level
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::chrono::steady_clock::time_point ProcessStart() { return kProcessStart; }

std::expected<void, std::string> FdWriter::Write(std::string_view bytes) {
  // A single write() for the whole line; loop only if the kernel accepted part of it.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Fixed text
      return std::unexpected(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> TextFormatter::Format(const Entry& entry) const {
  std::string func, file;
  if (entry.caller) {
    if (options_.callerPrettyfier) {
      std::tie(func, file) = options_.callerPrettyfier(*entry.caller);
    } else {
      func = entry.caller->function;
      file = fmt::format("{}:{}", entry.caller->file, entry.caller->line);
    }
  }
  return options_.forceColors ? formatColoured(entry, func, file) : formatPlain(entry, func, file);
}

std::string TextFormatter::formatPlain(const Entry& entry, const std::string& func,
                                       const std::string& file) const {
  std::string line;
  line.reserve(64 + entry.message.size());
  auto append = [&](std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (!options_.disableQuote && needsQuoting(value)) {
      line += quote(value);
    } else {
      line += value;
    }
  };
  // Fixed text: the keys of a plain log line
  append("time", rfc3339(entry.time));
  append("level", LevelName(entry.level));
  if (!entry.message.empty()) append("msg", entry.message);
  if (!func.empty()) append("func", func);
  if (!file.empty()) append("file", file);
  line += '\n';
  return line;
}

std::string TextFormatter::formatColoured(const Entry& entry, const std::string& func,
                                          const std::string& file) const {
  std::string name(LevelName(entry.level));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  name.resize(std::min<std::size_t>(name.size(), 4));

  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  kProcessStart)
                     .count();
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  // Fixed text: the layout of a coloured log line
  std::string line =
      fmt::format("\x1b[{}m{}\x1b[0m[{:04}]", levelColour(entry.level), name, elapsed);
  if (!func.empty() || !file.empty()) {
    line += file;
    line += ' ';
    line += func;
  }
  line += ' ';
  line += message;
  for (std::size_t n = characters(message); n < 44; ++n) line += ' ';
  line += " \n";
  return line;
}

std::expected<void, std::string> FormatWriteHook::Fire(const Entry& entry,
                                                       const Formatter& fallback) const {
  const Formatter& chosen = formatter ? *formatter : fallback;
  auto bytes = chosen.Format(entry);
  if (!bytes) return std::unexpected(bytes.error());
  return writer->Write(*bytes);
}

Logger::Logger() { Reset(); }

void Logger::Reset() {
  std::unique_lock lock(mutex_);
  out_ = std::make_shared<FdWriter>(STDERR_FILENO);
  formatter_ = std::make_shared<TextFormatter>(TextFormatter::Options{});
  hooks_.clear();
  exitFunc_ = [](int code) { std::exit(code); };
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::unique_lock lock(mutex_);
  out_ = std::move(out);
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::unique_lock lock(mutex_);
  formatter_ = std::move(formatter);
}

void Logger::AddHook(std::shared_ptr<FormatWriteHook> hook) {
  std::unique_lock lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetExitFunc(std::function<void(int)> exitFunc) {
  std::unique_lock lock(mutex_);
  exitFunc_ = std::move(exitFunc);
}

void Logger::Log(Level level, std::string message, const std::source_location& where) {
  if (!IsLevelEnabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::nullopt};
  if (ReportCaller()) {
    entry.caller = Caller{where.function_name(), where.file_name(), where.line()};
  }

  std::function<void(int)> exitFunc;
  {
    std::shared_lock lock(mutex_);
    for (const auto& hook : hooks_) {
      const auto& levels = hook->Levels();
      if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
      if (auto fired = hook->Fire(entry, *formatter_); !fired) {
        // Fixed text
        std::string failure = "Failed to fire hook: " + fired.error() + "\n";
        (void)!::write(STDERR_FILENO, failure.data(), failure.size());
      }
    }
    if (!dynamic_cast<DiscardWriter*>(out_.get())) {
      if (auto bytes = formatter_->Format(entry)) {
        (void)out_->Write(*bytes);
      }
    }
    exitFunc = exitFunc_;
  }

  if (level == Level::kFatal) {
    exitFunc(1);
  } else if (level == Level::kPanic) {
    throw PanicError(entry.message);
  }
}

// Fixed text: the escapes of client text in log lines
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      appendEscapedByte(out, c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    }
    bool wellFormed = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      wellFormed = (bytes[i + k] & 0xC0) == 0x80;
    }
    if (wellFormed && length == 3) {
      const unsigned b = bytes[i + 1];
      // Neither an overlong form nor a surrogate.
      wellFormed = !(c == 0xE0 && b < 0xA0) && !(c == 0xED && b >= 0xA0);
    } else if (wellFormed && length == 4) {
      const unsigned b = bytes[i + 1];
      wellFormed = !(c == 0xF0 && b < 0x90) && !(c == 0xF4 && b >= 0x90);
    }
    if (!wellFormed) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (length == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(bytes[i + 1]));  // a C1 control
    } else if (length == 3 && c == 0xE2 &&
               ((bytes[i + 1] == 0x80 && bytes[i + 2] >= 0xA8 && bytes[i + 2] <= 0xAE) ||
                (bytes[i + 1] == 0x81 && bytes[i + 2] >= 0xA6 && bytes[i + 2] <= 0xA9))) {
      // The line and paragraph separators (U+2028, U+2029), which some viewers take as line
      // ends, and the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
      // U+2066 to U+2069), which reorder what a terminal shows.
      const unsigned code = 0x2000u + ((bytes[i + 1] & 0x3Fu) << 6) + (bytes[i + 2] & 0x3Fu);
      out += fmt::format("\\u{:04x}", code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

Logger& Default() {
  static Logger logger;
  return logger;
}

}  // namespace vek::log
