// vek_docgen — writes vek's shell completions and manual page from the program's own command
// tree, configuration schema and API document, at build time.
//
//   vek_docgen [--bash FILE] [--zsh FILE] [--man TEMPLATE FILE] [--set NAME=VALUE]...
//
// --set gives the manual page template a further placeholder. Ends with status 0, or 1 after a
// message on standard error when an argument, a template or an output file is wrong.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cmd/conf_schema.h"
#include "cmd/root.h"
#include "command_model.h"
#include "completion.h"
#include "docs/docs.h"
#include "man_page.h"
#include "server/route_table.h"

namespace {

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) std::cerr << "vek_docgen: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

int usage(const std::string& why) {
  std::cerr << "vek_docgen: " << why << "\n"
            << "usage: vek_docgen [--bash FILE] [--zsh FILE] [--man TEMPLATE FILE] "
               "[--set NAME=VALUE]...\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bashOut, zshOut, manTemplate, manOut;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--bash" && (value = next())) {
      bashOut = value;
    } else if (arg == "--zsh" && (value = next())) {
      zshOut = value;
    } else if (arg == "--man" && i + 2 < argc) {
      manTemplate = argv[++i];
      manOut = argv[++i];
    } else if (arg == "--set" && (value = next())) {
      std::string pair = value;
      auto eq = pair.find('=');
      if (eq == std::string::npos) return usage("--set needs NAME=VALUE");
      values[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else {
      return usage("unexpected argument " + arg);
    }
  }

  std::unique_ptr<vek::cmd::CommandTree> commandTree = vek::cmd::NewTree();
  vek::docgen::TreeDoc tree = vek::docgen::DescribeTree(*commandTree);

  if (!bashOut.empty() && !writeFile(bashOut, vek::docgen::BashCompletion(tree))) return 1;
  if (!zshOut.empty() && !writeFile(zshOut, vek::docgen::ZshCompletion(tree))) return 1;
  if (!manOut.empty()) {
    std::ifstream in(manTemplate, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::cerr << "vek_docgen: cannot read " << manTemplate << "\n";
      return 1;
    }
    std::string templateText = text.str();
    std::string document = vek::docs::SwaggerDocument(vek::docs::SwaggerInfo{});
    vek::docgen::ManSources sources{templateText, vek::cmd::ConfigSchema(), document,
                                    std::move(values)};
    for (const vek::server::Route& route : vek::server::Routes()) {
      if (route.doc) sources.extraPaths.push_back(route.doc());
    }
    auto page = vek::docgen::ManPage(tree, sources);
    if (!page) {
      std::cerr << "vek_docgen: " << manTemplate << ": " << page.error() << "\n";
      return 1;
    }
    if (!writeFile(manOut, *page)) return 1;
  }
  return 0;
}
