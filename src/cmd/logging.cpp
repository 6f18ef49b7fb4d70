/*
 * Sets up the default logger so that its messages leave through two hooks, one for standard error
 * and one for standard output. The command name and the debug choice decide the level and the
 * formatters. In debug mode each line also names its caller, shortened by the text helpers here.
 * Formatters are set on the hooks before the logger gets them.
 */
#include "cmd/logging.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/debug_flag.h"
#include "log/logger.h"
#include "log/terminal.h"

namespace vek::cmd {
namespace {

void removeAll(std::string& text, std::string_view what) {
  // An empty search text matches at every position and erases nothing, so the loop would never
  // end. An unknown working directory arrives here as empty text.
  if (what.empty()) return;
  // The search resumes where the text was cut, so a match formed across the cut stays: removing
  // "ab" from "aabb" leaves "ab".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// The qualified function name without return type and parameters, e.g. "vek::cmd::runLog".
std::string bareFunctionName(std::string_view full) {
  // The parameters go first because they may hold blanks; then the last blank ends the return
  // type. "int vek::cmd::runLog(const LogFlags& flags)" gives "vek::cmd::runLog". Without a
  // parenthesis the whole text is searched.
  std::size_t paren = full.find('(');
  std::string_view head = full.substr(0, paren);
  std::size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head.remove_prefix(space + 1);
  return std::string(head);
}

// Fixed text: the caller form of debug log lines
log::TextFormatter::CallerPrettyfier callerRewriter(std::string workingDir) {
  return [workingDir = std::move(workingDir)](const log::Caller& caller) {
    std::string function = bareFunctionName(caller.function);
    removeAll(function, "vek::");
    std::string file = caller.file;
    removeAll(file, workingDir);
    return std::make_pair(function + "()", file + ":" + std::to_string(caller.line));
  };
}

}  // namespace

void turnOnDebugLogging(std::string_view commandName) {
  configureLogging(commandName, common::DebugFlag);
}

// Each call adds two more hooks to the shared default logger, so a repeated call would print
// messages twice.
void configureLogging(std::string_view commandName, bool debug) {
  log::Logger& logger = log::Default();
  logger.SetOutput(std::make_shared<log::DiscardWriter>());

  auto stderrHook = std::make_shared<log::FormatWriteHook>(
      std::make_shared<log::FdWriter>(STDERR_FILENO),
      std::vector<log::Level>{log::Level::kPanic, log::Level::kFatal, log::Level::kError,
                              log::Level::kWarning});
  auto stdoutHook = std::make_shared<log::FormatWriteHook>(
      std::make_shared<log::FdWriter>(STDOUT_FILENO),
      std::vector<log::Level>{log::Level::kInfo, log::Level::kDebug});
  // Each stream is tested by itself, since one may be redirected while the other is still a
  // terminal.
  bool stdOutIsTerm = log::CheckIfTerminal(*stdoutHook->writer);
  bool stdErrIsTerm = log::CheckIfTerminal(*stderrHook->writer);

  if (debug) {
    logger.SetLevel(log::Level::kDebug);
    logger.SetReportCaller(true);
    std::error_code ec;
    std::string workingDir = std::filesystem::current_path(ec).string();
    // Without a known directory, file paths are logged unshortened.
    if (ec) workingDir.clear();
    stdoutHook->formatter = std::make_shared<log::TextFormatter>(
        log::TextFormatter::Options{.forceColors = stdOutIsTerm,
                                    .disableQuote = false,
                                    .callerPrettyfier = callerRewriter(workingDir)});
    stderrHook->formatter = std::make_shared<log::TextFormatter>(
        log::TextFormatter::Options{.forceColors = stdErrIsTerm,
                                    .disableQuote = true,
                                    .callerPrettyfier = callerRewriter(workingDir)});
  } else {
    // The offline commands print their result on standard output: only errors are logged.
    // Fixed text: command names
    const bool offline = commandName == "log" || commandName == "report";
    // At error level the warnings are dropped too, although the standard error hook accepts them.
    logger.SetLevel(offline ? log::Level::kError : log::Level::kInfo);
    stdoutHook->formatter = std::make_shared<log::TextFormatter>(log::TextFormatter::Options{
        .forceColors = stdOutIsTerm, .disableQuote = true, .callerPrettyfier = {}});
    stderrHook->formatter = std::make_shared<log::TextFormatter>(log::TextFormatter::Options{
        .forceColors = stdErrIsTerm, .disableQuote = true, .callerPrettyfier = {}});
  }
  // Hooks are added only once their formatters are in place, so no thread sees one without.
  logger.AddHook(stderrHook);
  logger.AddHook(stdoutHook);
}

}  // namespace vek::cmd
