// Option value types: set from text (command line or configuration file), shown as text, with
// a value name for help. Every option of the command tree is bound to one of these, so the
// configuration file sets options exactly as the command line does.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vek::cmd {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores the value. On failure returns the message and leaves the previous value.
  virtual std::expected<void, std::string> Set(std::string_view text) = 0;
  // The current value as text (shown as the default in help).
  virtual std::string String() const = 0;
  // The value name shown in help.
  virtual std::string Type() const = 0;
  // Whether Set now adds to the value rather than replacing it (a list that already holds
  // what the command line gave).
  virtual bool Adds() const { return false; }
};

// Text bound to a string.
class StringFlag final : public FlagValue {
 public:
  explicit StringFlag(std::string& target) : target_(target) {}
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override { return target_; }
  // Fixed text: the type name shown in help
  std::string Type() const override { return "string"; }

 private:
  std::string& target_;
};

// Texts of an option that may be given more than once: each occurrence adds one, in order.
class StringListFlag final : public FlagValue {
 public:
  explicit StringListFlag(std::vector<std::string>& target) : target_(target) {}
  std::expected<void, std::string> Set(std::string_view text) override;
  // The texts joined by commas ("" when there are none).
  std::string String() const override;
  // Fixed text: the type name shown in help
  std::string Type() const override { return "stringArray"; }
  bool Adds() const override { return true; }

 private:
  std::vector<std::string>& target_;
};

// A 64-bit integer written with C-style base detection (0x hexadecimal, 0b binary, 0o or a
// leading 0 octal), bound to an int.
class IntFlag final : public FlagValue {
 public:
  explicit IntFlag(int& target) : target_(target) {}
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override { return std::to_string(target_); }
  // Fixed text: the type name shown in help
  std::string Type() const override { return "int"; }

 private:
  int& target_;
};

// A switch; from text it takes 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
class BoolFlag final : public FlagValue {
 public:
  explicit BoolFlag(bool& target) : target_(target) {}
  std::expected<void, std::string> Set(std::string_view text) override;
  // Fixed text: the value and type name shown in help
  std::string String() const override { return target_ ? "true" : "false"; }
  std::string Type() const override { return ""; }

 private:
  bool& target_;
};

// Parses a signed integer with C-style base detection. Errors: "invalid syntax" or
// "value out of range".
std::expected<std::int64_t, std::string> ParseInt(std::string_view text);

// An option as the configuration step sees it: its long name, its value and the parser's
// option (which knows whether the command line gave it).
struct Binding {
  std::string name;
  FlagValue* value;
  bool isSwitch;
  const CLI::Option* option = nullptr;
};

// Options of one command in declaration order, with their values (owned here).
class OptionSet {
 public:
  // Adds an option taking a value. `names` as CLI11 takes them ("-h,--host"). Every
  // occurrence on the command line is passed to Set in order; a failure is a parse error.
  CLI::Option* Add(CLI::App& command, const std::string& names, std::unique_ptr<FlagValue> value,
                   const std::string& help);
  // Adds a switch bound to `target`.
  CLI::Option* AddSwitch(CLI::App& command, const std::string& names, bool& target,
                         const std::string& help);

  const std::vector<Binding>& Bindings() const { return bindings_; }

 private:
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<Binding> bindings_;
};

}  // namespace vek::cmd
