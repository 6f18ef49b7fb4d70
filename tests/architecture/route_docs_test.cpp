// Every route of the route table has a route test, and README.md and ARCHITECTURE.md name every
// route with its kind, and no route the table does not have: each says, in one sentence per
// kind, "Quick routes, answered at once on the request threads: `/path`, ..." and "Blocking
// routes, answered on the load threads: `/path`, ...".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/route_table.h"

namespace vek::server {
namespace {

constexpr std::string_view kQuickSentence =
    "Quick routes, answered at once on the request threads:";
constexpr std::string_view kBlockingSentence = "Blocking routes, answered on the load threads:";

// The document with every run of blanks and line breaks made one blank.
std::string readFlat(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  for (char c : text.str()) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The backticked names of each sentence that starts with `lead`, up to the sentence's full stop
// (outside backticks). Empty when no sentence starts so.
std::vector<std::set<std::string>> namedAfter(const std::string& text, std::string_view lead) {
  std::vector<std::set<std::string>> sentences;
  for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    std::set<std::string> names;
    bool quoted = false;
    std::string name;
    for (std::size_t i = at + lead.size(); i < text.size(); ++i) {
      const char c = text[i];
      if (c == '`') {
        if (quoted) names.insert(name);
        name.clear();
        quoted = !quoted;
      } else if (quoted) {
        name += c;
      } else if (c == '.') {
        break;
      }
    }
    sentences.push_back(std::move(names));
  }
  return sentences;
}

TEST(RouteTable, ReadmeAndArchitectureNameEveryRouteAndItsKind) {
  std::set<std::string> quick, blocking;
  for (const Route& route : Routes()) {
    (route.kind == RouteKind::kBlocking ? blocking : quick).insert(DocumentedPath(route));
  }
  ASSERT_FALSE(quick.empty());
  ASSERT_FALSE(blocking.empty());
  for (const char* document : {"README.md", "ARCHITECTURE.md"}) {
    SCOPED_TRACE(document);
    const std::string text = readFlat(document);
    ASSERT_FALSE(text.empty());
    const std::pair<std::string_view, const std::set<std::string>*> kinds[] = {
        {kQuickSentence, &quick}, {kBlockingSentence, &blocking}};
    for (const auto& [lead, want] : kinds) {
      const auto sentences = namedAfter(text, lead);
      ASSERT_FALSE(sentences.empty()) << "no sentence starting \"" << lead << "\"";
      for (const auto& named : sentences) EXPECT_EQ(named, *want) << lead;
    }
  }
}

// Every route is asked by a route test: some file of tests/server/ writes a request target that
// starts with its path.
TEST(RouteTable, EveryRouteIsAskedByARouteTest) {
  std::string tests;
  for (const auto& file :
       std::filesystem::directory_iterator(std::string(VEK_SOURCE_DIR) + "/tests/server")) {
    if (file.path().extension() != ".cpp") continue;
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    tests += text.str();
  }
  ASSERT_FALSE(tests.empty());
  for (const Route& route : Routes()) {
    EXPECT_NE(tests.find("\"" + DocumentedPath(route)), std::string::npos)
        << route.path << ": no test in tests/server/ asks for it";
  }
}

TEST(RouteTable, PathsAreUniqueAndEveryRouteHasAHandler) {
  std::set<std::string> seen;
  for (const Route& route : Routes()) {
    EXPECT_TRUE(seen.insert(std::string(route.method) + " " + std::string(route.path)).second)
        << route.path;
    EXPECT_EQ(route.method, "GET") << route.path;
    EXPECT_NE(route.make, nullptr) << route.path;
    EXPECT_FALSE(route.inSwaggerDocument && route.doc) << route.path;
  }
}

}  // namespace
}  // namespace vek::server
