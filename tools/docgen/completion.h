// Shell completion scripts written from the description of the command tree.
#pragma once

#include <string>

#include "command_model.h"

namespace vek::docgen {

// A bash completion script for `vek` that registers itself with `complete -F _vek vek`. It
// completes command names, the options of the command being typed (its own and the global
// ones, long and short), the values of options with a fixed set of values, and file or
// directory names for options that take one. Works with or without the bash-completion
// package (which loads it on demand from its completions directory).
std::string BashCompletion(const TreeDoc& tree);

// A zsh completion function file (`_vek`, "#compdef vek") for the same commands, options and
// values, with the help texts as descriptions.
std::string ZshCompletion(const TreeDoc& tree);

}  // namespace vek::docgen
