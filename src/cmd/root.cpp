#include "cmd/root.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/commands.h"
#include "cmd/conf.h"
#include "cmd/logging.h"
#include "cmd/util.h"
#include "vek/build_settings.h"

namespace vek::cmd {
namespace {

// Fixed text: the root command's help texts
constexpr std::string_view kRootShort =
    "An agent for monitoring the unique data usage of your Brontavix database.";
constexpr std::string_view kRootLong =
    "An agent for monitoring and querying the unique data usage of your\nBrontavix database. "
    "The agent is started using the 'start' command. The agent \nwhen started puts entries in "
    "a store file. The agent listens on the --agent-port\nfor requests to query and filter "
    "unique data entries.  For convenience, there is \nan additional 'log' command which "
    "allows you to query and filter the entries file \ncreated by the agent offline. "
    "Additionally, the 'data' command allows you to see your \ncurrent unique data usage.";

std::string wrap(std::string_view text) { return wrapString(text, kHelpWidth); }

// The command that runs: the deepest one selected on the command line.
CLI::App* selectedCommand(CLI::App* root) {
  CLI::App* command = root;
  while (true) {
    auto subs = command->get_subcommands();
    if (subs.empty()) return command;
    command = subs.front();
  }
}

// Runs before every command: logging first, then the configuration file.
int preRun(CommandTree& tree, CLI::App& command) {
  turnOnDebugLogging(command.get_name());
  return initConfig(tree, command);
}

// Fixed text: the help command's name, texts and exit status
CLI::App* newHelpCmd(CommandTree& tree) {
  CLI::App* help = tree.root->add_subcommand("help", "Help about any command");
  tree.formatter->SetShort(help, "Help about any command");
  auto topics = std::make_shared<std::vector<std::string>>();
  help->add_option("command", *topics)->group("");
  tree.run[help] = [&tree, topics](CLI::App&) {
    CLI::App* target = tree.root.get();
    for (const auto& name : *topics) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : target->get_subcommands({})) {
        if (sub->get_name() == name) next = sub;
      }
      if (next == nullptr) {
        std::cout << "Unknown help topic [`" << name << "`]\n"
                  << tree.formatter->Usage(tree.root.get());
        return 0;
      }
      target = next;
    }
    std::cout << tree.formatter->make_help(target, "", CLI::AppFormatMode::Normal);
    return 0;
  };
  return help;
}

}  // namespace

// Fixed text: the root command's name, option names and help texts
std::unique_ptr<CommandTree> NewRootCmd() {
  auto tree = std::make_unique<CommandTree>();
  tree->root = std::make_unique<CLI::App>(std::string(kRootLong), "vek");
  CLI::App& root = *tree->root;
  tree->formatter = std::make_shared<HelpFormatter>();
  tree->formatter->SetShort(&root, std::string(kRootShort));
  root.formatter(tree->formatter);

  OptionSet& options = tree->options[&root];
  options.Add(
      root, "--config-file", std::make_unique<StringFlag>(tree->rootFlags.cfgFile),
      wrap(fmt::format("Config file (default is {}/{})", kDefaultConfigDir, kDefaultConfigName)));
  options.Add(root, "--instance", std::make_unique<StringFlag>(tree->rootFlags.cfgInstance),
              wrap("For support of the brontavix tools toml schema. Sections with the "
                   "instance are read. e.g in the case where instance 'a' is specified "
                   "sections 'cluster_a', 'vek_a' are read."));
  // Set on the root before any subcommand exists: subcommands copy the help flag and the
  // fallthrough setting (so root options may follow a subcommand) when they are created.
  root.set_help_flag("-u,--help", wrap("Display help information"));
  root.fallthrough();
  root.require_subcommand(0, 1);
  // Where no option owns the letter h, -h asks for help too.
  root.add_flag_callback("-h", [] { throw CLI::CallForHelp(); })->group("");
  options.AddSwitch(root, "-V,--version", tree->rootFlags.version, "Version for vek.");
  return tree;
}

std::unique_ptr<CommandTree> NewTree() {
  auto tree = NewRootCmd();
  NewDataCmd(*tree);
  NewLogCmd(*tree);
  NewReportCmd(*tree);
  NewStartCmd(*tree);
  newHelpCmd(*tree);
  return tree;
}

// Fixed text: the error output, the version output and the exit statuses
std::expected<CLI::App*, int> ParseArgs(CommandTree& tree, int argc, const char* const* argv) {
  CLI::App& root = *tree.root;
  // "-P=secret" means the value "secret", as "--password=secret" does; the parser would keep
  // the "=" as part of the value.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view arg = argv[i];
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') {
      args.emplace_back(arg.substr(3));
      args.emplace_back(arg.substr(0, 2));
    } else {
      args.emplace_back(arg);
    }
  }
  try {
    root.parse(args);  // takes the arguments in reverse order
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return std::unexpected(0);
    CLI::App* command = selectedCommand(&root);
    std::cerr << "Error: " << e.what() << "\n" << tree.formatter->Usage(command);
    // The original commands repeat the error after the usage, and scripts may count on it;
    // `report`, which came later, says it once.
    if (command->get_name() != "report") std::cerr << "Error: " << e.what() << "\n";
    return std::unexpected(1);
  }

  CLI::App* command = selectedCommand(&root);
  if (command == &root) {
    // The version option is acted on only for the root command.
    if (tree.rootFlags.version) {
      std::cout << "Brontavix Vek\n" << fmt::format("Version {}", build::kVersion) << "\n";
    } else {
      std::cout << root.help();
    }
    return std::unexpected(0);
  }
  return command;
}

// Fixed text: the exit status
int Execute(int argc, const char* const* argv) {
  std::unique_ptr<CommandTree> tree = NewTree();
  auto command = ParseArgs(*tree, argc, argv);
  if (!command) return command.error();
  if (int status = preRun(*tree, **command); status != 0) return status;
  auto run = tree->run.find(*command);
  if (run == tree->run.end()) return 0;
  return run->second(**command);
}

}  // namespace vek::cmd
