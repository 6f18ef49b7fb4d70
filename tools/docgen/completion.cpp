#include "completion.h"

#include <sstream>

namespace vek::docgen {
namespace {

// A word for a single-quoted shell string.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "-f | --store-file" for a case pattern.
std::string casePattern(const OptionDoc& opt) {
  std::string out;
  for (const auto& s : opt.Spellings()) out += (out.empty() ? "" : " | ") + s;
  return out;
}

// The `case $prev` arms that complete the value of each option that takes one.
void bashValueArms(std::ostream& out, const std::vector<OptionDoc>& options,
                   std::string_view indent) {
  for (const OptionDoc& opt : options) {
    if (!opt.TakesValue()) continue;
    out << indent << casePattern(opt) << ")\n" << indent << "    ";
    switch (opt.kind) {
      case ValueKind::kWords:
        out << "_vek_reply_words " << shellQuoted(joined(opt.words)) << " \"$cur\"";
        break;
      case ValueKind::kFile:
        out << "_vek_reply_files -f \"$cur\"";
        break;
      case ValueKind::kDirectory:
        out << "_vek_reply_files -d \"$cur\"";
        break;
      case ValueKind::kText:
      case ValueKind::kNone:
        out << ":";  // a value, but nothing to offer
        break;
    }
    out << "\n" << indent << "    return\n" << indent << "    ;;\n";
  }
}

std::string optionWords(const std::vector<OptionDoc>& options) {
  std::vector<std::string> words;
  for (const OptionDoc& opt : options) {
    for (const auto& s : opt.Spellings()) words.push_back(s);
  }
  return joined(words);
}

// Text for an _arguments description: brackets, colons and backslashes have a meaning there.
std::string zshText(std::string_view text) {
  std::string out;
  for (char c : Flatten(text)) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One _arguments entry, e.g. '*'{-f+,--store-file=}'[Specify ...]:store-file:_files'.
std::string zshSpec(const OptionDoc& opt) {
  std::vector<std::string> names;
  for (const auto& s : opt.shorts) names.push_back("-" + s + (opt.TakesValue() ? "+" : ""));
  if (!opt.name.empty()) names.push_back("--" + opt.name + (opt.TakesValue() ? "=" : ""));

  // Options that take a value may be given more than once.
  std::string out = opt.TakesValue() ? "'*'" : "";
  if (names.size() == 1) {
    out += names.front();
  } else {
    out += "{";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    out += "}";
  }
  std::string rest = "[" + zshText(opt.help) + "]";
  if (opt.TakesValue()) {
    rest += ":" + opt.name + ":";
    switch (opt.kind) {
      case ValueKind::kWords:
        rest += "(" + joined(opt.words) + ")";
        break;
      case ValueKind::kFile:
        rest += "_files";
        break;
      case ValueKind::kDirectory:
        rest += "_files -/";
        break;
      case ValueKind::kText:
      case ValueKind::kNone:
        rest += " ";
        break;
    }
  }
  return out + shellQuoted(rest);
}

void zshArguments(std::ostream& out, const std::vector<OptionDoc>& options,
                  std::string_view indent) {
  for (const OptionDoc& opt : options) out << " \\\n" << indent << zshSpec(opt);
}

}  // namespace

std::string BashCompletion(const TreeDoc& tree) {
  std::ostringstream out;
  out << "# bash completion for vek                                   -*- shell-script -*-\n"
      << "# Generated from the command tree of vek " << tree.version
      << " by vek_docgen; do not edit.\n\n";

  out << R"SH(# _vek_reply_words WORDS CUR: the words of WORDS that start with CUR.
_vek_reply_words()
{
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

# _vek_reply_files -f|-d CUR: file or directory names that start with CUR.
_vek_reply_files()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen "$1" -- "$2"))
}

_vek()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= cmd= word i
    local -a args=()
    COMPREPLY=()
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # Bash splits "--option=value" at "=": what follows the "=" is the option's value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The words before the cursor, with "--option=value" glued together again.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == = && ${#args[@]} -gt 0 ]]; then
            args[${#args[@]} - 1]+==
            if ((i + 1 < COMP_CWORD)); then
                ((i++))
                args[${#args[@]} - 1]+=${COMP_WORDS[i]}
            fi
        else
            args+=("$word")
        fi
    done

    # The command: the first word that is neither an option nor an option's value.
    for ((i = 0; i < ${#args[@]}; i++)); do
        case ${args[i]} in
)SH";
  std::string rootValued;
  for (const OptionDoc& opt : tree.root.options) {
    if (opt.TakesValue()) rootValued += (rootValued.empty() ? "" : " | ") + casePattern(opt);
  }
  if (!rootValued.empty()) out << "            " << rootValued << ") ((i++)) ;;\n";
  out << R"SH(            -*) ;;
            *)
                cmd=${args[i]}
                break
                ;;
        esac
    done

    case $cmd in
        '')
            case $prev in
)SH";
  bashValueArms(out, tree.root.options, "                ");
  out << "            esac\n"
      << "            if [[ $cur == -* ]]; then\n"
      << "                _vek_reply_words " << shellQuoted(optionWords(tree.root.options))
      << " \"$cur\"\n"
      << "            else\n"
      << "                _vek_reply_words " << shellQuoted(joined(tree.CommandNames()))
      << " \"$cur\"\n"
      << "            fi\n"
      << "            ;;\n";

  for (const CommandDoc& command : tree.commands) {
    std::vector<OptionDoc> options = tree.OptionsOf(command);
    out << "        " << command.name << ")\n"
        << "            case $prev in\n";
    bashValueArms(out, options, "                ");
    out << "            esac\n";
    if (command.topics.empty()) {
      out << "            _vek_reply_words " << shellQuoted(optionWords(options)) << " \"$cur\"\n";
    } else {
      out << "            if [[ $cur == -* ]]; then\n"
          << "                _vek_reply_words " << shellQuoted(optionWords(options))
          << " \"$cur\"\n"
          << "            else\n"
          << "                _vek_reply_words " << shellQuoted(joined(command.topics))
          << " \"$cur\"\n"
          << "            fi\n";
    }
    out << "            ;;\n";
  }
  out << "    esac\n"
      << "} &&\n"
      << "    complete -F _vek vek\n";
  return out.str();
}

std::string ZshCompletion(const TreeDoc& tree) {
  std::ostringstream out;
  out << "#compdef vek\n"
      << "# zsh completion for vek. Generated from the command tree of vek " << tree.version
      << " by vek_docgen; do not edit.\n\n"
      << "local curcontext=$curcontext state state_descr line ret=1\n"
      << "typeset -A opt_args\n"
      << "local -a commands=(\n";
  for (const CommandDoc& command : tree.commands) {
    out << "  " << shellQuoted(command.name + ":" + Flatten(command.shortText)) << "\n";
  }
  out << ")\n\n_arguments -C";
  zshArguments(out, tree.root.options, "  ");
  out << " \\\n  '1: :->command' \\\n  '*:: :->args' && ret=0\n\n"
      << "case $state in\n"
      << "  (command)\n"
      << "    _describe -t commands 'vek command' commands && ret=0\n"
      << "    ;;\n"
      << "  (args)\n"
      << "    curcontext=${curcontext%:*:*}:vek-$words[1]:\n"
      << "    case $words[1] in\n";
  for (const CommandDoc& command : tree.commands) {
    out << "      (" << command.name << ")\n        _arguments";
    zshArguments(out, tree.OptionsOf(command), "          ");
    if (!command.topics.empty()) {
      out << " \\\n          " << shellQuoted("*:command:(" + joined(command.topics) + ")");
    }
    out << " && ret=0\n        ;;\n";
  }
  out << "    esac\n"
      << "    ;;\n"
      << "esac\n\n"
      << "return ret\n";
  return out.str();
}

}  // namespace vek::docgen
