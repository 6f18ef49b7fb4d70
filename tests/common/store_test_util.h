// Helpers of the store tests: a log capture, entries, and temporary directories.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/entry.h"
#include "log/logger.h"

namespace vek::common::testing {

// Collects every log line as "<level>|<message>" while it lives; restores the logger after.
class LogCapture {
 public:
  // Reads the current level before changing it, so that the destructor can put it back. The
  // capture works on the one default logger, so it also sees lines logged by the code under test,
  // and two captures should not be alive at once.
  explicit LogCapture(log::Level level = log::Level::kInfo) {
    auto& logger = log::Default();
    oldLevel_ = logger.GetLevel();
    logger.SetLevel(level);
    logger.SetFormatter(std::make_shared<LineFormatter>());
    logger.SetOutput(sink_);
  }
  ~LogCapture() {
    // The old level is set after Reset, so it holds whatever level Reset leaves behind.
    log::Default().Reset();
    log::Default().SetLevel(oldLevel_);
  }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // Lines that start with "<level>|<prefix>".
  std::vector<std::string> Matching(std::string_view level, std::string_view prefix) const {
    std::vector<std::string> out;
    // Matching("warning", "Cannot make") keeps lines that start with "warning|Cannot make"; an
    // empty prefix keeps each line of that level.
    std::string head = std::string(level) + "|" + std::string(prefix);
    for (auto& l : Lines()) {
      if (l.starts_with(head)) out.push_back(l);
    }
    return out;
  }

 private:
  struct LineFormatter final : log::Formatter {
    std::expected<std::string, std::string> Format(const log::Entry& e) const override {
      return std::string(log::LevelName(e.level)) + "|" + e.message + "\n";
    }
  };
  struct Sink final : log::Writer {
    std::expected<void, std::string> Write(std::string_view bytes) override {
      std::lock_guard lock(mutex);
      // Drops the one newline that LineFormatter adds, so tests compare bare messages; a newline
      // inside a message stays.
      if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
      lines.emplace_back(bytes);
      return {};
    }
    std::vector<std::string> Lines() {
      std::lock_guard lock(mutex);
      // Returns a copy made under the lock, so a caller can walk it while other threads go on
      // logging.
      return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  log::Level oldLevel_;
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable copy of the path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw when removal fails, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& Root() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An entry measured at `utcSeconds` (seconds since the epoch) in a zone `offset` seconds east.
inline Entry MakeEntry(std::int64_t utcSeconds, std::int64_t nodes = 3, std::string level = "info",
                       std::int32_t offset = 0) {
  Entry e;
  e.Time.instant = std::chrono::sys_seconds{std::chrono::seconds{utcSeconds}};
  e.Time.offsetSeconds = offset;
  e.HoursSinceStart = 1;
  e.ClusterName = "brontavix-west-1";
  e.ClusterGeneration = 11;
  e.ClusterStable = true;
  e.NodeCount = nodes;
  e.Level = std::move(level);
  e.MasterObjects = 99879;
  e.UniqueDataBytes = 349576;
  e.Namespaces = std::map<std::string, NamespaceEntry>{{"test", {99879, 349576}}};
  // Reads e.Level because the parameter has been moved from by now. Only an "error" entry gets an
  // error text.
  e.Errors =
      e.Level == "error" ? std::vector<std::string>{"node down"} : std::vector<std::string>{};
  return e;
}

}  // namespace vek::common::testing
