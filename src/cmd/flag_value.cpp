/*
 * Turns option text into typed values and registers options with CLI11. The value types write
 * through references to variables owned elsewhere, which must outlive them. OptionSet owns the
 * value objects and records a binding for each option, so the parser callback and a reader of the
 * bindings reach the same object. The set must therefore live until parsing is over.
 */
#include "cmd/flag_value.h"

#include <fmt/format.h>

#include <limits>

namespace vek::cmd {

// Fixed text: the parse error messages
std::expected<std::int64_t, std::string> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test keeps a lone "0" decimal. "0x1F" gives 31, "010" gives 8, and "08" fails later
  // because 8 is not an octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches "", "+" and a bare "0x", whose prefix has used up the text.
  if (s.empty()) return std::unexpected("invalid syntax");
  // Accumulate as a negative number so that the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected("invalid syntax");
    }
    if (digit >= base) return std::unexpected("invalid syntax");
    // Tested before multiplying, since signed overflow is undefined. In base 10 with value
    // -922337203685477580, digit 8 lands exactly on kMin and passes, while digit 9 overflows. The
    // loop runs on, so a later bad character still reports invalid syntax.
    if (value < (kMin + digit) / base) {
      overflow = true;
    } else {
      value = value * base - digit;
    }
  }
  // kMin has no positive counterpart, so "9223372036854775808" needs a minus sign; negating it
  // below would overflow.
  if (overflow || (!negative && value == kMin)) return std::unexpected("value out of range");
  return negative ? value : -value;
}

std::expected<void, std::string> StringFlag::Set(std::string_view text) {
  target_ = std::string(text);
  return {};
}

std::expected<void, std::string> StringListFlag::Set(std::string_view text) {
  target_.emplace_back(text);
  return {};
}

std::string StringListFlag::String() const {
  std::string out;
  for (const auto& text : target_) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// Fixed text: the error messages
std::expected<void, std::string> IntFlag::Set(std::string_view text) {
  auto value = ParseInt(text);
  if (!value) return std::unexpected(fmt::format("parsing \"{}\": {}", text, value.error()));
  if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::unexpected(fmt::format("parsing \"{}\": value out of range", text));
  }
  target_ = static_cast<int>(*value);
  return {};
}

// Fixed text: the boolean spellings and the error message
std::expected<void, std::string> BoolFlag::Set(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      target_ = true;
      return {};
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      target_ = false;
      return {};
    }
  }
  return std::unexpected(fmt::format("parsing \"{}\": invalid syntax", text));
}

CLI::Option* OptionSet::Add(CLI::App& command, const std::string& names,
                            std::unique_ptr<FlagValue> value, const std::string& help) {
  // Stays valid when values_ grows, because the vector moves the unique_ptr and not the object.
  FlagValue* v = value.get();
  values_.push_back(std::move(value));
  // The long name is known only once the option exists, so the callback shares a string that is
  // filled after registration.
  auto shown = std::make_shared<std::string>();
  CLI::Option* opt = command.add_option_function<std::vector<std::string>>(
      names,
      [v, shown](const std::vector<std::string>& given) {
        for (const auto& text : given) {
          if (auto set = v->Set(text); !set) {
            // The value itself is not repeated: it may be a secret.
            // Fixed text
            throw CLI::ValidationError(
                fmt::format("invalid argument for {}: {}", *shown, set.error()));
          }
        }
      },
      help);
  *shown = "--" + opt->get_lnames().front();
  // One value per occurrence; every occurrence is kept, in order.
  opt->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name(v->Type())
      ->default_str(v->String());
  bindings_.push_back({opt->get_lnames().front(), v, false, opt});
  return opt;
}

CLI::Option* OptionSet::AddSwitch(CLI::App& command, const std::string& names, bool& target,
                                  const std::string& help) {
  auto value = std::make_unique<BoolFlag>(target);
  FlagValue* v = value.get();
  values_.push_back(std::move(value));
  // CLI11 writes the target itself here; the BoolFlag lets text set the same bool through the
  // binding.
  CLI::Option* opt = command.add_flag(names, target, help);
  bindings_.push_back({opt->get_lnames().front(), v, true, opt});
  return opt;
}

}  // namespace vek::cmd
