// Small helpers of the command module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::cmd {

// Width at which option help texts are wrapped.
inline constexpr std::size_t kHelpWidth = 65;

// Inserts line breaks into a help text. The text is split at every single blank (runs of
// blanks give empty words). A word that would take the running length past `width` starts a
// new line: a line break goes in front of it (unless it is the first word) and the running
// length restarts at 0 without counting that word, so a line may exceed `width` by the length
// of its first word. Words are joined again with single blanks, so a broken line keeps its
// trailing blank.
std::string wrapString(std::string_view text, std::size_t width);

}  // namespace vek::cmd
