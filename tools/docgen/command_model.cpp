/*
 * Copies the CLI11 objects of the program into plain structs that the completion and manual page
 * writers can walk. DescribeTree describes the root app and then its visible subcommands in name
 * order, both through describeCommand, which hands each visible option to describeOption. The help
 * topics are filled in last, because they need the finished list of command names. Flatten stands
 * apart from this: it is the shared whitespace clean-up for help texts.
 */
#include "command_model.h"

#include <algorithm>

#include "cmd/flags.h"
#include "vek/build_settings.h"

namespace vek::docgen {
namespace {

// Shown in help: named, not positional, and not in the hidden group.
bool visible(const CLI::Option* opt) { return !opt->get_group().empty() && opt->nonpositional(); }

OptionDoc describeOption(const CLI::Option* opt) {
  OptionDoc doc;
  doc.shorts = opt->get_snames();
  doc.name = opt->get_lnames().empty() ? std::string() : opt->get_lnames().front();
  doc.help = opt->get_description();
  // CLI11 expects zero items for a flag. Returning here leaves kind at kNone, so TakesValue() is
  // false and valueName stays empty.
  if (opt->get_items_expected_max() == 0) return doc;  // a switch

  doc.valueName = opt->get_type_name();
  doc.defaultText = opt->get_default_str();
  const std::string& value = doc.valueName;
  // The kind follows from the type name shown in help: an option is treated like the flag whose
  // Type() it shares.
  if (value == cmd::authModeFlag().Type()) {
    doc.kind = ValueKind::kWords;
    for (const auto& [mode, number] : cmd::authModeMap()) doc.words.push_back(mode);
  } else if (value == cmd::CertPathFlag().Type()) {
    doc.kind = ValueKind::kDirectory;
  } else if (value == cmd::CertFlag().Type() ||
             (doc.name.size() > 5 && doc.name.ends_with("-file"))) {
    // The suffix test needs something before "-file": "store-file" passes, a bare "-file" with its
    // five characters does not.
    doc.kind = ValueKind::kFile;
  } else {
    doc.kind = ValueKind::kText;
  }
  return doc;
}

CommandDoc describeCommand(const cmd::CommandTree& tree, const CLI::App* app) {
  CommandDoc doc;
  doc.name = app->get_name();
  doc.path = cmd::CommandPath(app);
  doc.shortText = tree.formatter->Short(app);
  doc.longText = app->get_description();
  for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return visible(o); })) {
    doc.options.push_back(describeOption(opt));
  }
  return doc;
}

}  // namespace

std::vector<std::string> OptionDoc::Spellings() const {
  std::vector<std::string> names;
  for (const auto& s : shorts) names.push_back("-" + s);
  if (!name.empty()) names.push_back("--" + name);
  return names;
}

std::vector<OptionDoc> TreeDoc::OptionsOf(const CommandDoc& command) const {
  std::vector<OptionDoc> options = command.options;
  if (&command == &root) return options;
  for (const OptionDoc& global : root.options) {
    // Long names alone decide this; short letters are not compared.
    bool shadowed = std::any_of(options.begin(), options.end(),
                                [&](const OptionDoc& own) { return own.name == global.name; });
    if (!shadowed) options.push_back(global);
  }
  return options;
}

std::vector<std::string> TreeDoc::CommandNames() const {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  return names;
}

TreeDoc DescribeTree(const cmd::CommandTree& tree) {
  TreeDoc doc;
  doc.version = std::string(build::kVersion);
  doc.root = describeCommand(tree, tree.root.get());
  std::vector<const CLI::App*> subs;
  // With a filter argument, even an empty one, CLI11 returns the declared subcommands; the
  // overload without arguments returns those seen in a parse, and nothing was parsed here.
  for (const CLI::App* sub : tree.root->get_subcommands({})) {
    if (!sub->get_group().empty()) subs.push_back(sub);
  }
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  for (const CLI::App* sub : subs) doc.commands.push_back(describeCommand(tree, sub));
  // The help command takes the names of the other commands as its arguments.
  for (CommandDoc& c : doc.commands) {
    if (c.name == "help") c.topics = doc.CommandNames();
  }
  return doc;
}

std::string Flatten(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing runs vanish: "  a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace vek::docgen
