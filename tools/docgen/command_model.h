// A plain description of vek's command tree, taken from the CLI11 objects the program itself
// parses with: the commands, their texts and their visible options. The shell completions and
// the manual page are written from it, so they cannot drift from the help output.
#pragma once

#include <string>
#include <vector>

#include "cmd/root.h"

namespace vek::docgen {

// What the value of an option is, for completion.
enum class ValueKind {
  kNone,       // a switch: no value
  kText,       // free text or a number: nothing to complete
  kFile,       // a file name
  kDirectory,  // a directory name
  kWords,      // one of `words`
};

struct OptionDoc {
  std::vector<std::string> shorts;  // letters, without "-"
  std::string name;                 // long name, without "--"
  std::string valueName;            // as shown in help; empty for a switch
  std::string help;                 // the help text, with its line breaks
  std::string defaultText;          // the default as shown in help; empty when none is shown
  ValueKind kind = ValueKind::kNone;
  std::vector<std::string> words;  // the values, for kWords

  bool TakesValue() const { return kind != ValueKind::kNone; }
  // "-f" and "--store-file", short names first.
  std::vector<std::string> Spellings() const;
};

struct CommandDoc {
  std::string name;       // "start"; "vek" for the root
  std::string path;       // "vek start"
  std::string shortText;  // the one-line text of the command list
  std::string longText;   // the description shown by the command's help
  // The command's own visible options in declaration order, its help option included. For the
  // root these are the global options.
  std::vector<OptionDoc> options;
  // Command names taken as arguments (the help command's topics); empty otherwise.
  std::vector<std::string> topics;
};

struct TreeDoc {
  CommandDoc root;
  std::vector<CommandDoc> commands;  // the visible subcommands, sorted by name
  std::string version;

  // The options accepted after `command`: its own, then the root's global options that it
  // does not have itself (the root's help option is shadowed by the command's).
  std::vector<OptionDoc> OptionsOf(const CommandDoc& command) const;
  // Every command name, sorted.
  std::vector<std::string> CommandNames() const;
};

// Describes the tree as its help output shows it: hidden options and commands are left out.
TreeDoc DescribeTree(const cmd::CommandTree& tree);

// The text with every run of blanks, tabs and line breaks turned into one blank and no blank
// at either end: help texts are wrapped for a terminal, the targets wrap them again.
std::string Flatten(std::string_view text);

}  // namespace vek::docgen
