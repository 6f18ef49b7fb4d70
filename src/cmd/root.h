// The command tree: `vek` with `data`, `log`, `report` and `start`, its options and the entry
// point.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/flag_value.h"
#include "cmd/flags.h"
#include "cmd/help_formatter.h"

namespace vek::cmd {

// Fixed text: the default paths
inline constexpr std::string_view kDefaultStorePath = "/var/log/brontavix/vek.store";
inline constexpr std::string_view kDefaultConfigDir = "/etc/brontavix";
inline constexpr std::string_view kDefaultConfigName = "bxtools.conf";

// Options of the root command, inherited by every subcommand.
struct RootFlags {
  std::string cfgFile;
  std::string cfgInstance;
  bool version = false;
};

// Options of `start`.
struct StartFlags {
  std::string dataStorePath{kDefaultStorePath};
  // Fixed text: the default agent port
  int agentPort = 8080;
  std::string agentAddress;   // "" for every interface
  std::string webConfigFile;  // "" for plain HTTP without authentication
  int logFrequency = 0;       // seconds; 0 means every full hour
  bool serverOnly = false;
  bool noDataStore = false;
  bool noEncryption = false;
};

// Options of `log`.
struct LogFlags {
  std::string logFile{kDefaultStorePath};
  std::string start;
  std::string end;
  std::string key;
  std::string val;
  // Fixed text: the default
  std::string format{"json"};       // json, openmetrics or csv
  std::vector<std::string> labels;  // NAME=VALUE, for openmetrics and tsdb
  std::string output;               // the blocks' directory, for tsdb
};

// Options of `report`.
struct ReportFlags {
  std::string logFile{kDefaultStorePath};
  std::string start;
  std::string end;
  // Fixed text: the defaults
  std::string by{"month"};
  std::string format{"table"};  // table, csv or json
  bool namespaces = false;
};

// A command's run function; returns the exit status of the process.
using RunFunc = std::function<int(CLI::App& command)>;

// The whole tree with its option storage. Built once per process; not copyable.
struct CommandTree {
  CommandTree() = default;
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  std::unique_ptr<CLI::App> root;
  std::shared_ptr<HelpFormatter> formatter;
  std::map<const CLI::App*, RunFunc> run;
  // The options of each command, in declaration order, for the configuration file.
  std::map<const CLI::App*, OptionSet> options;
  RootFlags rootFlags;
  StartFlags startFlags;
  LogFlags logFlags;
  ReportFlags reportFlags;
  BrontavixFlags connection;  // options of `start` and `data`
};

// Builds the root command with its options and texts; the subcommands are added by
// NewTree. Never fails.
std::unique_ptr<CommandTree> NewRootCmd();
// Each builds one subcommand on `tree.root` and returns it (owned by the root).
CLI::App* NewDataCmd(CommandTree& tree);
CLI::App* NewLogCmd(CommandTree& tree);
CLI::App* NewReportCmd(CommandTree& tree);
CLI::App* NewStartCmd(CommandTree& tree);
// The root with `data`, `log`, `report`, `start` and the built-in `help` command.
std::unique_ptr<CommandTree> NewTree();

// Parses the command line into the tree and returns the command to run. Help, version and
// rejected command lines are handled here: their output is written and the exit status
// returned as the error (0 or 1).
std::expected<CLI::App*, int> ParseArgs(CommandTree& tree, int argc, const char* const* argv);

// Runs the command tree on the arguments and returns the exit status: 0 for a normal end,
// help or version; 1 when the command line is rejected ("Error:" and the message on standard
// error); otherwise what the command's run function returns.
int Execute(int argc, const char* const* argv);

}  // namespace vek::cmd
