// The generated manual page: rendered by groff and man without a warning, and showing every
// command, option and help text of the program, every route of the API and every key of the
// configuration schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cmd/conf_schema.h"
#include "cmd/root.h"
#include "docs/docs.h"
#include "packaging/tools.h"
#include "server/route_table.h"
#include "support/process.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPage = kDocsDir / "vek.1";
const fs::path kCompressedPage = kDocsDir / "vek.1.gz";

std::string flatten(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The page as plain ASCII text, with lines long enough that no paragraph is broken or hyphenated.
const std::string& plainText() {
  static const std::string text = [] {
    RunResult r = RunProgram(
        Tool("groff"), {"-man", "-Tascii", "-P-cbou", "-rLL=5000n", "-rHY=0", kPage.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }();
  return text;
}

TEST(ManPage, GroffReportsNoWarning) {
  ASSERT_FALSE(Tool("groff").empty()) << "groff is missing: run scripts/install-deps.sh";
  for (const char* device : {"-Tutf8", "-Tascii"}) {
    RunResult r = RunProgram(Tool("groff"), {"-ww", "-man", device, "-z", kPage.string()});
    EXPECT_EQ(r.status, 0) << device;
    EXPECT_EQ(r.err, "") << device;
  }
}

// As the installed page is read: compressed, through man -l, with every groff warning on.
TEST(ManPage, ManReadsTheCompressedPageWithoutWarnings) {
  ASSERT_FALSE(Tool("man").empty()) << "man-db is missing: run scripts/install-deps.sh";
  RunResult r =
      RunProgram(Tool("man"), {"--warnings=w", "-P", "cat", "-l", kCompressedPage.string()},
                 {.env = {{"MANWIDTH", "80"}, {"LANG", "C.UTF-8"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::set<std::string> headings;
  for (const std::string& line : Lines(r.out)) {
    if (!line.empty() && std::isupper(static_cast<unsigned char>(line.front()))) {
      headings.insert(line);
    }
  }
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "CONFIGURATION FILE",
        "EXIT STATUS", "ENVIRONMENT", "FILES", "HTTP API", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_TRUE(headings.count(section)) << section << " in\n" << r.out;
  }
}

// Everything the help shows is in the page, with the same texts.
TEST(ManPage, ShowsEveryCommandOptionAndHelpText) {
  std::string page = flatten(plainText());
  auto tree = cmd::NewTree();
  auto visible = [](const CLI::Option* o) { return !o->get_group().empty() && o->nonpositional(); };
  std::vector<const CLI::App*> commands = {tree->root.get()};
  for (const CLI::App* sub : tree->root->get_subcommands({})) {
    if (!sub->get_group().empty()) commands.push_back(sub);
  }
  ASSERT_EQ(commands.size(), 6u);  // the root, data, help, log, report, start
  for (const CLI::App* command : commands) {
    if (command != tree->root.get()) {
      EXPECT_NE(page.find("vek " + command->get_name()), std::string::npos) << command->get_name();
    }
    EXPECT_NE(page.find(flatten(tree->formatter->Short(command))), std::string::npos);
    EXPECT_NE(page.find(flatten(command->get_description())), std::string::npos)
        << command->get_description();
    for (const CLI::Option* opt : command->get_options(visible)) {
      EXPECT_NE(page.find("--" + opt->get_lnames().front()), std::string::npos);
      EXPECT_NE(page.find(flatten(opt->get_description())), std::string::npos)
          << command->get_name() << " " << opt->get_lnames().front();
    }
  }
}

// The page names no option that the program does not have (the hidden --freq included).
TEST(ManPage, NamesOnlyOptionsTheHelpShows) {
  std::set<std::string> known = {"--now"};  // of systemctl, in the examples
  for (const char* command : {"", "data", "log", "report", "start"}) {
    for (const auto& name : HelpOptions(command)) known.insert(name);
  }
  static const std::regex option(R"((^|[^a-z0-9-])(--[a-z][a-z0-9-]*))");
  const std::string& page = plainText();
  for (auto it = std::sregex_iterator(page.begin(), page.end(), option);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(known.count((*it)[2])) << (*it)[2];
  }
  EXPECT_EQ(page.find("--freq"), std::string::npos);
}

// Every route of the route table is in the page: the Swagger document's routes and those with a
// description of their own as "GET <path>" with every parameter, the others by their path.
TEST(ManPage, ShowsEveryRouteOfTheTableAndEveryConfigurationKey) {
  std::string page = flatten(plainText());
  auto api = nlohmann::json::parse(docs::SwaggerDocument({}));
  ASSERT_FALSE(api["paths"].empty());
  nlohmann::json described = nlohmann::json::object();
  std::set<std::string> inDocument;
  for (const server::Route& route : server::Routes()) {
    const std::string path(route.path);
    SCOPED_TRACE(path);
    ASSERT_TRUE(path.starts_with("/v1/") || !route.inSwaggerDocument);
    const std::string relative = path.starts_with("/v1/") ? path.substr(3) : path;
    EXPECT_EQ(api["paths"].contains(relative), route.inSwaggerDocument);
    if (route.inSwaggerDocument) {
      described[relative] = api["paths"][relative];
      inDocument.insert(relative);
    }
    if (route.doc) {
      auto own = nlohmann::json::parse(route.doc());
      ASSERT_EQ(own.size(), 1u);
      EXPECT_EQ(own.begin().key(), relative);
      described[relative] = own.begin().value();
    }
    if (!route.inSwaggerDocument && !route.doc) {
      EXPECT_NE(page.find(server::DocumentedPath(route)), std::string::npos);
    }
  }
  // The document has no route the table lacks.
  for (const auto& [path, methods] : api["paths"].items())
    EXPECT_TRUE(inDocument.contains(path)) << path;
  for (const auto& [path, methods] : described.items()) {
    EXPECT_NE(page.find("GET /v1" + path + " "), std::string::npos) << path;
    for (const auto& p : methods["get"].value("parameters", nlohmann::json::array())) {
      EXPECT_NE(page.find(flatten(p["description"].get<std::string>())), std::string::npos);
    }
  }
  auto schema = nlohmann::json::parse(cmd::ConfigSchema());
  for (const char* section : {"cluster", "vek", "include"}) {
    for (const auto& [key, rule] : schema["definitions"][section]["properties"].items()) {
      EXPECT_NE(page.find(key + " (" + rule["type"].get<std::string>() + ")"), std::string::npos)
          << key;
    }
  }
}

}  // namespace
}  // namespace vek::testing
