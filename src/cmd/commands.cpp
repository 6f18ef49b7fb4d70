/*
 * Defines the data, log, report and start subcommands and the functions that run them. Each
 * builder registers a command under the tree's root, ties its options to flag storage in the tree
 * and files a closure in tree.run under the command's pointer. The run functions later read those
 * flags, so parsing and any configuration file must be done by then. The closures hold the tree by
 * reference, so it has to outlive them and stay at its address. Start and data also share one set
 * of connection flags.
 */
#include "cmd/commands.h"

#include "cmd/flags.h"
#include "cmd/log_command.h"
#include "cmd/measure.h"
#include "cmd/report_command.h"
#include "cmd/start.h"
#include "cmd/util.h"
#include "log/logger.h"
#include "vek/build_settings.h"

namespace vek::cmd {
namespace {

std::string wrap(std::string_view text) { return wrapString(text, kHelpWidth); }

// Positional arguments are accepted and ignored by every working command.
void ignoreArguments(CLI::App& command) {
  // The option keeps a reference to this vector, so a local variable would dangle once the
  // function returns; the heap copy is shared with the callback below.
  auto sink = std::make_shared<std::vector<std::string>>();
  // A positional vector soaks up stray words that would otherwise be a parse error, and the empty
  // group name keeps it out of the help.
  command.add_option("args", *sink)->group("");
  // Setting another callback on the command would replace this one and free the vector while the
  // option still refers to it. The command's work is therefore reached through tree.run.
  command.callback([sink] {});  // keeps the storage alive as long as the command
}

CLI::App* newCommand(CommandTree& tree, std::string name, std::string shortText,
                     std::string longText) {
  // The root app owns the new command. The pointer returned here is only borrowed, and it doubles
  // as the key into tree.options and tree.run, so it must not be used after the root is gone.
  CLI::App* command = tree.root->add_subcommand(std::move(name), std::move(longText));
  tree.formatter->SetShort(command, std::move(shortText));
  ignoreArguments(*command);
  return command;
}

}  // namespace

// Fixed text: the name and help texts of `vek data`
CLI::App* NewDataCmd(CommandTree& tree) {
  CLI::App* data = newCommand(
      tree, "data", "Gets the current data point. Does not log an entry.",
      "Calculates the value of a single entry and prints the entry to \n\t\tstderr. The entry is "
      "not logged.");
  // Fills the same tree.connection as `start` does, which lets connectionSettings serve both
  // commands.
  addBrontavixFlags(*data, tree.options[data], tree.connection);
  tree.run[data] = [&tree](CLI::App& command) { return runData(tree, command); };
  return data;
}

// Fixed text: the option names and help texts of `vek log`
CLI::App* NewLogCmd(CommandTree& tree) {
  CLI::App* log = newCommand(
      tree, "log", "For offline processing of the vek.store file.",
      "Filters entries in a specified entries file created by the unique data \n\tagent. "
      "Filtering is available by start and end index, start and end times, and \n\tkey=value "
      "matching.");
  // The same structure that the two-argument runLog passes on, so a new option needs a field there
  // to reach the log code.
  LogFlags& flags = tree.logFlags;
  OptionSet& options = tree.options[log];
  options.Add(*log, "-f,--store-file", std::make_unique<StringFlag>(flags.logFile),
              wrap("Log file that stores the unique data entries."));
  options.Add(*log, "-s,--start", std::make_unique<StringFlag>(flags.start),
              wrap("First iso-8601 or index to return."));
  options.Add(*log, "-e,--end", std::make_unique<StringFlag>(flags.end),
              wrap("Last iso-8601 or index to return."));
  options.Add(*log, "-k,--key", std::make_unique<StringFlag>(flags.key),
              wrap("Entry key to match to search for a specified --val."));
  options.Add(*log, "-v,--val", std::make_unique<StringFlag>(flags.val),
              wrap("Value to match to corresponding key."));
  options.Add(*log, "--format", std::make_unique<StringFlag>(flags.format),
              wrap("Output format: json, openmetrics (every entry's figures as samples with "
                   "their times, the metrics of /metrics, for promtool tsdb "
                   "create-blocks-from openmetrics) or csv (one row per entry and namespace)."));
  options.Add(*log, "--label", std::make_unique<StringListFlag>(flags.labels),
              wrap("Label NAME=VALUE added to every series of --format openmetrics, such as "
                   "job=vek; may be given more than once."));
  options.Add(*log, "--output", std::make_unique<StringFlag>(flags.output),
              wrap("Directory for --format tsdb, which writes the samples of --format "
                   "openmetrics (with its --label) as Prometheus TSDB blocks there instead of "
                   "printing them, leaving out the time of blocks already there."));
  // No option of `log` owns the letter h, so -h asks for help here as on the root.
  log->add_flag_callback("-h", [] { throw CLI::CallForHelp(); })->group("");
  // The command pointer is the key, so the entry belongs to this very command object and not to
  // its name.
  tree.run[log] = [&tree](CLI::App& command) { return runLog(tree, command); };
  return log;
}

// Fixed text: the option names and help texts of `vek report`
CLI::App* NewReportCmd(CommandTree& tree) {
  CLI::App* report = newCommand(
      tree, "report", "Usage by period from the vek.store file.",
      "Sums up the entries of a store file per UTC day, ISO week, month or year and\ncluster "
      "name: entries, hours measured, and the peak (with its time), mean and last\nvalue of "
      "the unique data bytes and master objects of the cluster and of each namespace.");
  ReportFlags& flags = tree.reportFlags;
  OptionSet& options = tree.options[report];
  options.Add(*report, "-f,--store-file", std::make_unique<StringFlag>(flags.logFile),
              wrap("Log file that stores the unique data entries."));
  options.Add(*report, "-s,--start", std::make_unique<StringFlag>(flags.start),
              wrap("First iso-8601 time to include."));
  options.Add(*report, "-e,--end", std::make_unique<StringFlag>(flags.end),
              wrap("Last iso-8601 time to include."));
  options.Add(*report, "--by", std::make_unique<StringFlag>(flags.by),
              wrap("Length of the periods, on the UTC calendar: day, week (ISO weeks), month or "
                   "year."));
  options.Add(*report, "--format", std::make_unique<StringFlag>(flags.format),
              wrap("Output format: table (sizes in binary units), csv or json (raw integers)."));
  // A switch takes no value on the command line: naming it is enough to set the bool.
  options.AddSwitch(*report, "--namespaces", flags.namespaces,
                    wrap("Add a block with each namespace's figures to the table."));
  report->add_flag_callback("-h", [] { throw CLI::CallForHelp(); })->group("");
  tree.run[report] = [&tree](CLI::App& command) { return runReport(tree, command); };
  return report;
}

// Fixed text: the option names and help texts of `vek start` ("entires" kept)
CLI::App* NewStartCmd(CommandTree& tree) {
  CLI::App* start = newCommand(
      tree, "start", "Start the agent.",
      "Starts the agent, stores entries in the provided --store-file \n(default: "
      "/var/log/brontavix/vek.store), and listens on --agent-port (default: 8080) for \nrequests "
      "to query entries.");
  StartFlags& flags = tree.startFlags;
  OptionSet& options = tree.options[start];
  // The help texts of this command go in as written, without the wrap call that `log` and `report`
  // use.
  options.Add(*start, "-f,--store-file", std::make_unique<StringFlag>(flags.dataStorePath),
              "Specify custom log file.");
  options.Add(*start, "-a,--agent-port", std::make_unique<IntFlag>(flags.agentPort),
              "Port number for agent to listen on.");
  options.Add(*start, "--agent-address", std::make_unique<StringFlag>(flags.agentAddress),
              "IP address for agent to listen on (default: every interface).");
  options.Add(*start, "--web-config-file", std::make_unique<StringFlag>(flags.webConfigFile),
              "Web configuration file (YAML) with the TLS and basic authentication settings of "
              "the agent's HTTP server.");
  // Add hands back the option, so the empty group can be set on it directly: --freq is left out of
  // the help but still parsed.
  options
      .Add(*start, "--freq", std::make_unique<IntFlag>(flags.logFrequency),
           "FOR TESTING. How often to log entires in seconds. Default: every hour")
      ->group("");
  // Compares text, so any value other than exactly "false", an empty one included, leaves these
  // three switches out. They are then unknown on the command line, a configuration file cannot set
  // them either because initConfig walks registered bindings only, and their fields keep the
  // defaults of StartFlags. Note that -e means --end in `log` and `report` but --no-encryption
  // here.
  if (build::Production() == "false") {
    options.AddSwitch(*start, "-o,--server-only", flags.serverOnly,
                      "Don't store entries in the store file.  Only listen for requests.");
    options.AddSwitch(*start, "-n,--no-datastore", flags.noDataStore,
                      "Don't store entries in the store file. Send entries to stdout instead.");
    options.AddSwitch(*start, "-e,--no-encryption", flags.noEncryption,
                      "Don't encrypt output to log file.");
  }
  addBrontavixFlags(*start, options, tree.connection);
  tree.run[start] = [&tree](CLI::App& command) { return runStart(tree, command); };
  return start;
}

namespace {

// The connection settings of `start` and `data`: the options applied to a record whose seed
// list is the built-in one.
// Fixed text: the default seed
client::BrontavixConfig connectionSettings(const CommandTree& tree) {
  client::BrontavixConfig settings;
  settings.Seeds = {
      std::make_shared<client::HostTLSPort>(client::HostTLSPort{"127.0.0.1", "", 3000})};
  setBrontavixConf(settings, tree.connection);
  return settings;
}

}  // namespace

// Fixed text: the log messages
int runStart(CommandTree& tree, CLI::App&) {
  // Built first so that the lines logged below show the settings after the options were applied,
  // not the raw flags.
  client::BrontavixConfig settings = connectionSettings(tree);
  log::Info("Version: {}", build::kVersion);
  log::Info("Seed Node(s): {}", client::String(settings.Seeds));
  // Without a user name the line is dropped rather than logged with an empty value.
  if (!settings.User.empty()) log::Info("User: {}", settings.User);
  const StartFlags& f = tree.startFlags;
  StartOptions options;
  // The flags are negative and the store options positive, so both are inverted: --no-datastore
  // gives enabled = false, and with neither switch set both are true. Designated initializers must
  // follow the order in which the members are declared, so reordering those means reordering
  // these.
  options.store = {
      .path = f.dataStorePath, .enabled = !f.noDataStore, .encrypted = !f.noEncryption};
  options.serverOnly = f.serverOnly;
  options.agentPort = f.agentPort;
  options.agentAddress = f.agentAddress;
  options.webConfigFile = f.webConfigFile;
  options.logFrequency = f.logFrequency;
  // The scheduler's result becomes the exit status of the process.
  return startScheduler(settings, options);
}

// Fixed text: the messages and exit statuses of `vek data`
int runData(CommandTree& tree, CLI::App&) {
  // Takes the same connection options as `start`, but the cycle below gets a disabled store with
  // an empty path, so no store file has to be named.
  client::BrontavixConfig settings = connectionSettings(tree);
  auto created = client::NewClient(settings);
  if (!created) {
    // The error is a pointer that may be null even on failure, so it is tested before Error() is
    // called and a fixed text stands in.
    log::Fatal("Failed to generate client : {}",
               created.error() ? created.error()->Error() : "unknown error");
    return 1;
  }
  // The client is left open: the process ends right after the cycle.
  LogUniqueData(**created, {.path = "", .enabled = false, .encrypted = false});
  // Reached whenever a client could be created and the cycle returned; the outcome of the cycle
  // itself has no part in the status.
  return 0;
}

// Adapts the signature kept in tree.run to the overload that takes only the flags; the command
// object is not needed.
int runLog(CommandTree& tree, CLI::App&) { return runLog(tree.logFlags); }

// Forwards like runLog above: the report code sees its own flags and nothing else of the tree.
int runReport(CommandTree& tree, CLI::App&) { return runReport(tree.reportFlags); }

}  // namespace vek::cmd
