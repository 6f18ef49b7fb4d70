#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/util.h"

namespace vek::cmd {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

constexpr const char* kAuthHelp =
    "The authentication mode used by the server. INTERNAL uses standard user/pass. EXTERNAL "
    "uses external methods (like LDAP) which are configured on the server. EXTERNAL requires "
    "TLS. PKI allows TLS authentication and authorization based on a certificate. No user name "
    "needs to be configured.";

TEST(WrapString, AuthHelpBreaksBeforeTheDocumentedWords) {
  std::string wrapped = wrapString(kAuthHelp, 65);
  auto lines = splitLines(wrapped);
  ASSERT_EQ(lines.size(), 5u) << wrapped;
  std::vector<std::size_t> lengths;
  for (const auto& l : lines) lengths.push_back(l.size());
  EXPECT_EQ(lengths, (std::vector<std::size_t>{58, 73, 64, 79, 14}));
  const char* firstWords[] = {"The", "standard", "configured", "authentication", "be"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(firstWords[i], 0), 0u) << lines[i];
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].back(), ' ') << "line " << i;
    }
  }
  // Nothing but line breaks is added: removing them gives the text back.
  std::string joined;
  for (char c : wrapped) {
    if (c != '\n') joined += c;
  }
  EXPECT_EQ(joined, kAuthHelp);
}

TEST(WrapString, Cases) {
  const std::string longWord(70, 'x');
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"", 65, ""},
      {"Display help information", 65, "Display help information"},
      {std::string(65, 'a'), 65, std::string(65, 'a')},
      // A first word longer than the width gets no line break in front of it; the next word
      // is not counted against it, as the running length restarts without the moved word.
      {longWord + " next", 65, longWord + " next"},
      // Each kept word adds its length plus one: 5 + 4 is not past 9, so "bbbb" stays.
      {"aaaa bbbb cccc", 9, "aaaa bbbb \ncccc"},
      // Consecutive blanks give empty words, which are kept.
      {"a  b", 65, "a  b"},
      {"aaaa  bbbb", 5, "aaaa  \nbbbb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapString(c.text, c.width), c.want) << "text: '" << c.text << "'";
  }
}

}  // namespace
}  // namespace vek::cmd
