#include "cmd/help_formatter.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace vek::cmd {
namespace {

constexpr std::size_t kMaxHeadWidth = 36;

bool visible(const CLI::Option* opt) { return !opt->get_group().empty() && opt->nonpositional(); }

// "  -h, --host host[:tls-name][:port][,...]" with the names in declaration order.
// Fixed text: an option's head in help
std::string optionHead(const CLI::Option* opt) {
  std::string head = "  ";
  const auto& shorts = opt->get_snames();
  head += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  head += "--" + opt->get_lnames().front();
  if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) {
    head += " " + opt->get_type_name();
  }
  return head;
}

// Description lines after the first are indented to the description column.
void appendIndented(std::ostream& out, std::string_view text, std::size_t column) {
  for (char c : text) {
    out.put(c);
    if (c == '\n') out << std::string(column, ' ');
  }
}

// Fixed text: the default's form in help
std::string optionTable(const std::vector<const CLI::Option*>& options) {
  std::size_t width = 0;
  std::vector<std::string> heads;
  for (const auto* opt : options) {
    heads.push_back(optionHead(opt));
    width = std::max(width, heads.back().size());
  }
  // Long value names (the secret and certificate forms) would push every description far to
  // the right; those options get their description on the next line instead.
  std::size_t column = std::min(width, kMaxHeadWidth) + 3;
  std::ostringstream out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    out << heads[i];
    if (heads[i].size() + 3 > column) {
      out << "\n" << std::string(column, ' ');
    } else {
      out << std::string(column - heads[i].size(), ' ');
    }
    appendIndented(out, options[i]->get_description(), column);
    const std::string& def = options[i]->get_default_str();
    if (!def.empty() && options[i]->get_type_size() != 0) out << " (default " << def << ")";
    out << "\n";
  }
  return out.str();
}

}  // namespace

std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Fixed text: the usage lines
std::string HelpFormatter::Usage(const CLI::App* app) const {
  std::string path = CommandPath(app);
  std::string usage = "Usage:\n";
  if (app->get_subcommands({}).empty()) {
    usage += "  " + path + " [flags]\n";
  } else {
    usage += "  " + path + " [flags]\n  " + path + " [command]\n";
  }
  return usage;
}

// Fixed text: the headings and layout of help
std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::ostringstream out;
  out << app->get_description() << "\n\n" << Usage(app);

  std::vector<const CLI::App*> subs;
  for (const CLI::App* sub : app->get_subcommands({})) {
    if (!sub->get_group().empty()) subs.push_back(sub);
  }
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  if (!subs.empty()) {
    out << "\nAvailable Commands:\n";
    std::size_t width = 0;
    for (const auto* sub : subs) width = std::max(width, sub->get_name().size());
    for (const auto* sub : subs) {
      auto found = short_.find(sub);
      std::string text = found == short_.end() ? sub->get_description() : found->second;
      out << "  " << sub->get_name() << std::string(width + 2 - sub->get_name().size(), ' ') << text
          << "\n";
    }
  }

  auto own = app->get_options([](const CLI::Option* opt) { return visible(opt); });
  if (!own.empty()) out << "\nFlags:\n" << optionTable(own);

  // Inherited options: the root's persistent options, minus those the command has itself.
  std::vector<const CLI::Option*> inherited;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    for (const auto* opt : p->get_options([](const CLI::Option* o) { return visible(o); })) {
      if (opt == p->get_help_ptr()) continue;
      inherited.push_back(opt);
    }
  }
  if (!inherited.empty()) out << "\nGlobal Flags:\n" << optionTable(inherited);

  if (!subs.empty()) {
    out << "\nUse \"" << CommandPath(app) << " [command] --help\" for more information about a "
        << "command.\n";
  }
  return out.str();
}

}  // namespace vek::cmd
