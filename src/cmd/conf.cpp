#include "cmd/conf.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "cmd/conf_schema.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

using nlohmann::json;

// Fixed text: the configuration file's keys
constexpr std::string_view kClusterConfigs[] = {
    "host",       "port",       "user",         "password",    "auth",
    "tls-name",   "tls-enable", "tls-certfile", "tls-keyfile", "tls-keyfile-password",
    "tls-cafile", "tls-capath", "tls-protocols"};
constexpr std::string_view kVekConfigs[] = {"agent-port", "store-file", "agent-address",
                                            "web-config-file"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Deeper documents are refused: converting and validating them recurses once per level.
constexpr int kMaxDepth = 128;

// TOML to JSON: tables become objects, arrays arrays, numbers, booleans and strings stay;
// dates and times become their TOML text. Fails on a number JSON cannot carry and on nesting
// deeper than kMaxDepth.
// Fixed text: the error messages
std::expected<json, std::string> toJson(const toml::node& node, int depth = 0) {
  if (depth > kMaxDepth) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
  }
  if (const auto* table = node.as_table()) {
    json obj = json::object();
    for (const auto& [key, value] : *table) {
      auto converted = toJson(value, depth + 1);
      if (!converted) return converted;
      obj[std::string(key.str())] = std::move(*converted);
    }
    return obj;
  }
  if (const auto* array = node.as_array()) {
    json arr = json::array();
    for (const auto& value : *array) {
      auto converted = toJson(value, depth + 1);
      if (!converted) return converted;
      arr.push_back(std::move(*converted));
    }
    return arr;
  }
  if (const auto* v = node.as_integer()) return json(v->get());
  if (const auto* v = node.as_boolean()) return json(v->get());
  if (const auto* v = node.as_string()) return json(v->get());
  if (const auto* v = node.as_floating_point()) {
    if (!std::isfinite(v->get())) {
      return std::unexpected(fmt::format("json: unsupported value: {}", v->get()));
    }
    return json(v->get());
  }
  std::ostringstream text;
  node.visit([&text](const auto& n) { text << n; });
  return json(text.str());
}

// The same document with every object key in lower case, for case-insensitive lookups. Two
// keys of one object that differ only in case are refused: which one was meant is unknowable.
// Fixed text
std::expected<json, std::string> lowerKeys(const json& doc, const std::string& path) {
  if (doc.is_object()) {
    json out = json::object();
    std::map<std::string, std::string> seen;
    for (const auto& [key, value] : doc.items()) {
      std::string low = lower(key);
      std::string here = path.empty() ? key : path + "." + key;
      if (auto [it, fresh] = seen.emplace(low, here); !fresh) {
        return std::unexpected(
            fmt::format("{}: key differs only in case from {}", here, it->second));
      }
      auto converted = lowerKeys(value, here);
      if (!converted) return converted;
      out[low] = std::move(*converted);
    }
    return out;
  }
  return doc;
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(lower(key));
  return it == obj.end() ? nullptr : &*it;
}

// The text an option is set from: integers in decimal, booleans as true/false, strings as
// they are.
// Fixed text: the values' text and the error message
std::expected<std::string, std::string> valueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  return std::unexpected(fmt::format("unsupported value type {}", value.type_name()));
}

// Why a configuration file could not be read: the system's error number and the text.
struct ReadFailure {
  int code = 0;
  std::string text;
};

// Fixed text: the error messages
std::expected<std::string, ReadFailure> readConfig(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(
        ReadFailure{EISDIR, fmt::format("read {}: {}", path, std::strerror(EISDIR))});
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int code = errno != 0 ? errno : EIO;
    return std::unexpected(
        ReadFailure{code, fmt::format("open {}: {}", path, std::strerror(code))});
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The text on one line: every line break, with the indentation after it, becomes one blank.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' ||
                                   text[i + 1] == '\t' || text[i + 1] == ' ')) {
      ++i;
    }
    if (!out.empty() && out.back() != ' ' && i + 1 < text.size()) out += ' ';
  }
  return out;
}

std::expected<toml::table, std::string> parseToml(const std::string& path,
                                                  std::string_view content) {
  try {
    return toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream text;
    text << e;
    // The parser's text spans lines; a log line must not.
    return std::unexpected(oneLine(text.str()));
  }
}

// "cluster.port" from valijson's context ("<root>", "[cluster]", "[port]").
// Fixed text: the path form in messages
std::string violationPath(const std::vector<std::string>& context) {
  std::string path;
  for (const auto& part : context) {
    if (part == "<root>") continue;
    std::string name = part;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!path.empty()) path += '.';
    path += name;
  }
  return path.empty() ? "(root)" : path;
}

// Options whose value from the file changes nothing: the file and its instance have been
// chosen, help and version handled, before the file is read.
// Fixed text: option names
constexpr std::string_view kWithoutEffect[] = {"config-file", "instance", "help", "version"};

// Options whose value is a secret (or may hold one, as the key's PEM text): their value is never
// written to a log.
// Fixed text: option names
constexpr std::string_view kSecrets[] = {"password", "tls-keyfile", "tls-keyfile-password"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Says that the file's `key` replaced the value the command line gave option `name`. Written
// whatever the command's log level: the offline commands log only errors, and their users are
// the ones who must know which store they read. The configuration is applied before the
// command starts a thread, so lowering the level for this one line races with nothing.
// Fixed text
void warnOverridden(std::string_view name, std::string_view key, std::string_view value) {
  log::Logger& logger = log::Default();
  const log::Level level = logger.GetLevel();
  if (!logger.IsLevelEnabled(log::Level::kWarning)) logger.SetLevel(log::Level::kWarning);
  const std::string shown = listed(name, kSecrets) ? std::string("(not shown)")
                                                   : "\"" + log::EscapeControls(value) + "\"";
  log::Warn(
      "--{} given on the command line is overridden by {} in the configuration file: using {}",
      name, key, shown);
  logger.SetLevel(level);
}

}  // namespace

bool isClusterConfig(std::string_view name) {
  return std::find(std::begin(kClusterConfigs), std::end(kClusterConfigs), name) !=
         std::end(kClusterConfigs);
}

bool isVekConfig(std::string_view name) {
  return std::find(std::begin(kVekConfigs), std::end(kVekConfigs), name) != std::end(kVekConfigs);
}

// Fixed text: the section names of the configuration file
std::expected<std::string, std::string> getAlias(std::string_view key, std::string_view instance) {
  std::string suffix = instance.empty() ? "" : fmt::format("_{}", instance);
  if (isClusterConfig(key)) return fmt::format("cluster{}.{}", suffix, key);
  if (isVekConfig(key)) return fmt::format("vek{}.{}", suffix, key);
  return std::unexpected(fmt::format("unable to find alias for key {}", key));
}

// Fixed text: the log messages and exit statuses
int validateConf(const std::string& path, std::string_view content) {
  auto parsed = parseToml(path, content);
  if (!parsed) {
    log::Error("Unable to load config file for validation: {}", parsed.error());
    return kConfigErrorStatus;
  }
  auto doc = toJson(*parsed);
  if (!doc) {
    log::Error("Unable to marshal toml map to json: {}", doc.error());
    return kConfigErrorStatus;
  }

  std::vector<std::string> violations;
  try {
    static const json schemaDoc = json::parse(ConfigSchema());
    valijson::Schema schema;
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schemaAdapter(schemaDoc);
    parser.populateSchema(schemaAdapter, schema);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(*doc);
    validator.validate(schema, target, &results);
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      violations.push_back(fmt::format("{}: {}", violationPath(error.context), error.description));
    }
  } catch (const std::exception& e) {
    log::Error("Unable to validate config schema: {}", e.what());
    return kConfigErrorStatus;
  }
  // Keys are matched without regard to case, so two keys that differ only in case would make
  // one of them silently win; refuse the file instead.
  if (auto lowered = lowerKeys(*doc, ""); !lowered) violations.push_back(lowered.error());

  if (!violations.empty()) {
    log::Error("Invalid config file");
    for (const auto& v : violations) log::Error("- {}", v);
    return kConfigErrorStatus;
  }
  return 0;
}

int initConfig(CommandTree& tree, CLI::App& command) {
  return initConfig(tree, command,
                    (std::filesystem::path(kDefaultConfigDir) / kDefaultConfigName).string());
}

// Fixed text: the log messages and exit statuses
int initConfig(CommandTree& tree, CLI::App& command, const std::string& defaultFile) {
  const std::string& cfgFile = tree.rootFlags.cfgFile;
  const std::string path = cfgFile.empty() ? defaultFile : cfgFile;
  auto content = readConfig(path);
  if (!content) {
    if (!cfgFile.empty()) {
      log::Error("Failed to read config file: {}", content.error().text);
      return kConfigErrorStatus;
    }
    // The default file is optional. One that is there but cannot be read (a file kept from
    // users other than root) must not lock those users out: they go on without it.
    const int code = content.error().code;
    if (code != ENOENT && code != ENOTDIR) {
      log::Warn("Unable to read config file, going on without it: {}", content.error().text);
    }
    return 0;
  }
  // Reading includes parsing: a file that is not TOML cannot be read as a configuration. A
  // default file that can be read but is broken is reported like a named one, not ignored.
  auto parsed = parseToml(path, *content);
  if (!parsed) {
    log::Error("Failed to read config file: {}", parsed.error());
    return kConfigErrorStatus;
  }
  log::Info("Using config file: {}", path);

  if (int status = validateConf(path, *content); status != 0) return status;
  // Validation has converted and checked the same tree, so neither step below can fail.
  auto doc = lowerKeys(*toJson(*parsed), "");
  const json& config = *doc;

  std::vector<Binding> bindings = tree.options[&command].Bindings();
  if (command.get_parent() != nullptr) {
    const auto& inherited = tree.options[command.get_parent()].Bindings();
    bindings.insert(bindings.end(), inherited.begin(), inherited.end());
  }
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const Binding& a, const Binding& b) { return a.name < b.name; });

  // A copy: an `instance` key in the file sets the option but must not change which sections
  // the options after it are read from.
  const std::string instance = tree.rootFlags.cfgInstance;
  for (const Binding& binding : bindings) {
    // A top-level key named like the option comes first: for options with a section key it
    // takes the place of that key.
    const json* value = member(config, binding.name);
    std::string key = binding.name;  // where the value was found, for the override warning
    auto alias = getAlias(binding.name, instance);
    if (!alias) {
      log::Debug("{}", alias.error());
    } else if (value == nullptr) {
      std::string_view aliasKey = *alias;
      std::size_t dot = aliasKey.find('.');
      value = member(config, aliasKey.substr(0, dot));
      if (value != nullptr) value = member(*value, aliasKey.substr(dot + 1));
      key = *alias;
    }
    if (value == nullptr) continue;

    // A value the command line gave and the file replaces with another: the file wins, as it
    // always has, but no longer silently. A list the file only adds to loses nothing.
    const bool given = binding.option != nullptr && binding.option->count() > 0 &&
                       !binding.value->Adds() && !listed(binding.name, kWithoutEffect);
    const std::string before = given ? binding.value->String() : std::string();
    auto text = valueText(*value);
    auto set = text ? binding.value->Set(*text)
                    : std::expected<void, std::string>(std::unexpected(text.error()));
    if (!set) {
      log::Error("Failed to parse flag {}: {}\n", binding.name, set.error());
      return kConfigErrorStatus;
    }
    if (given && binding.value->String() != before) warnOverridden(binding.name, key, *text);
  }
  return 0;
}

}  // namespace vek::cmd
