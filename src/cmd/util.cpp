/*
 * Wraps help text word by word in one pass, tracking a running length that can trigger a line
 * break.
 */
#include "cmd/util.h"

namespace vek::cmd {

std::string wrapString(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(text.size() + text.size() / width + 1);
  std::size_t running = 0;
  bool first = true;
  while (true) {
    std::size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    if (!first) out += ' ';
    // With width 5, "aa bb cc" breaks before "cc": running is 6 after "aa bb".
    if (running + word.size() > width) {
      if (!first) out += '\n';
      running = 0;
    } else {
      running += word.size() + 1;
    }
    out += word;
    first = false;
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return out;
}

}  // namespace vek::cmd
