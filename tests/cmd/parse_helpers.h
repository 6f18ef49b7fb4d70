// Parses a command line with the program's real command tree, in process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/root.h"

namespace vek::cmd::testing {

struct Parsed {
  std::unique_ptr<CommandTree> tree;
  CLI::App* command = nullptr;  // null when parsing ended the process
  int status = 0;               // the exit status when it did
};

inline Parsed ParseCommandLine(const std::vector<std::string>& args) {
  Parsed p;
  p.tree = NewTree();
  std::vector<const char*> argv{"vek"};
  for (const auto& a : args) argv.push_back(a.c_str());
  auto command = ParseArgs(*p.tree, static_cast<int>(argv.size()), argv.data());
  if (command) {
    p.command = *command;
  } else {
    p.status = command.error();
  }
  return p;
}

}  // namespace vek::cmd::testing
