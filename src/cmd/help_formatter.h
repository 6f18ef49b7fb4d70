// The help layout of every command: long text, usage, subcommands, options, inherited options.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>

namespace vek::cmd {

// Formats help from CLI11's command objects. The one-line text of each command (shown in the
// parent's command list) is kept here; the command's own description is its long text.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  void SetShort(const CLI::App* command, std::string text) { short_[command] = std::move(text); }
  // The one-line text set for `command`; empty when none was set.
  std::string Short(const CLI::App* command) const {
    auto found = short_.find(command);
    return found == short_.end() ? std::string() : found->second;
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

  // "Usage:" and the command line form of `app`.
  std::string Usage(const CLI::App* app) const;

 private:
  std::map<const CLI::App*, std::string> short_;
};

// The full command path, e.g. "vek start".
std::string CommandPath(const CLI::App* app);

}  // namespace vek::cmd
