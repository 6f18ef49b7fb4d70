/*
 * Builds the manual page by filling the @NAME@ placeholders of a roff template. ManPage first
 * renders the configuration keys and the HTTP API from their JSON documents, and returns an error
 * before touching the template if either fails. The other fills come from the command tree, and
 * the caller's own values are added last. Prose goes through RoffText, which reflows and escapes
 * it, while names and values shown as typed go through code(). The section writers return finished
 * roff, so their results must not be escaped again.
 */
#include "man_page.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/conf.h"

namespace vek::docgen {
namespace {

using Json = nlohmann::ordered_json;

// Roff for text shown as typed (names, paths, values): every "-" a minus sign.
std::string code(std::string_view text) {
  // A backslash starts a roff escape, so it is written as \e, and a plain "-" may be set as a
  // hyphen, so it becomes \-. For example, "a-b\c" becomes "a\-b\ec".
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + code(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + code(text) + "\\fR"; }

// A value name, which may break after its commas when it does not fit the line.
std::string valueName(std::string_view text) {
  // The text is escaped first and the \: break points are added afterwards; in the other order
  // code() would turn their backslashes into visible ones.
  std::string out;
  for (char c : code(text)) {
    out += c;
    if (c == ',') out += "\\:";
  }
  return "\\fI" + out + "\\fR";
}

// "\fB\-f\fR, \fB\-\-store\-file\fR \fIstring\fR"
std::string optionHead(const OptionDoc& opt) {
  std::string head;
  for (const auto& name : opt.Spellings()) head += (head.empty() ? "" : ", ") + bold(name);
  if (opt.TakesValue() && !opt.valueName.empty()) head += " " + valueName(opt.valueName);
  return head;
}

void optionList(std::ostream& out, const std::vector<OptionDoc>& options) {
  for (const OptionDoc& opt : options) {
    // RoffText leaves no line break at its end, so the default below continues the same paragraph.
    out << ".TP\n" << optionHead(opt) << "\n" << RoffText(opt.help);
    if (opt.TakesValue() && !opt.defaultText.empty()) {
      out << " Default: " << code(opt.defaultText) << ".";
    }
    out << "\n";
  }
}

std::string synopsis(const TreeDoc& tree) {
  std::ostringstream out;
  std::string globals;
  for (const OptionDoc& opt : tree.root.options) {
    if (!opt.TakesValue()) continue;
    globals += " [" + bold("--" + opt.name) + " " + italic(opt.valueName) + "]";
  }
  bool first = true;
  for (const CommandDoc& command : tree.commands) {
    if (!first) out << ".br\n";
    first = false;
    // Each entry in globals was added with a leading blank. The first is dropped because roff
    // breaks the output line at a text line that starts with a blank.
    out << ".B vek\n" << globals.substr(1) << " " << bold(command.name);
    out << (command.topics.empty() ? " [\\fIoptions\\fR]" : " [\\fIcommand\\fR]") << "\n";
  }
  // The root's switches, such as its help option, get synopsis lines of their own without a
  // command name.
  for (const OptionDoc& opt : tree.root.options) {
    if (opt.TakesValue()) continue;
    out << ".br\n.B vek\n" << bold("--" + opt.name) << "\n";
  }
  return out.str();
}

std::string commands(const TreeDoc& tree) {
  std::ostringstream out;
  for (const CommandDoc& command : tree.commands) {
    out << ".SS \"" << code(command.path) << "\"\n" << RoffText(command.shortText) << "\n";
    // Compared after flattening, so that texts differing only in their line wrapping are not
    // printed twice.
    if (Flatten(command.longText) != Flatten(command.shortText)) {
      out << ".PP\n" << RoffText(command.longText) << "\n";
    }
    if (!command.topics.empty()) {
      out << ".PP\nShows the help of the named command, or of \\fBvek\\fR itself.\n";
    }
    out << ".PP\nOptions (besides the global options):\n";
    optionList(out, command.options);
  }
  return out.str();
}

// The option named `key` of the first command that has it, and the names of all those commands.
std::pair<const OptionDoc*, std::string> optionNamed(const TreeDoc& tree, std::string_view key) {
  // The returned pointer refers into `tree` and is null when no command has the option. The root's
  // global options are not searched.
  const OptionDoc* found = nullptr;
  std::string users;
  for (const CommandDoc& command : tree.commands) {
    for (const OptionDoc& opt : command.options) {
      if (opt.name != key) continue;
      if (found == nullptr) found = &opt;
      users += (users.empty() ? "" : ", ") + bold(command.name);
    }
  }
  return {found, users};
}

std::expected<std::string, std::string> configKeys(const TreeDoc& tree, std::string_view schema) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next test turns
  // into an error result.
  Json doc = Json::parse(schema, nullptr, false);
  if (doc.is_discarded() || !doc.contains("definitions")) {
    return std::unexpected("the configuration schema does not parse");
  }
  struct Section {
    const char* definition;
    const char* heading;
    // Tells whether vek reads a key of this section; null when it reads none of them.
    bool (*read)(std::string_view);
  };
  const Section sections[] = {
      {"cluster", "[cluster], [cluster_\\fIinstance\\fR]", cmd::isClusterConfig},
      {"vek", "[vek], [vek_\\fIinstance\\fR]", cmd::isVekConfig},
      {"include", "[include]", nullptr},
  };
  std::ostringstream out;
  for (const Section& section : sections) {
    // On a non-const object, operator[] adds a null for a missing key instead of failing, so an
    // absent section is caught by the is_object() test.
    const Json& properties = doc["definitions"][section.definition]["properties"];
    if (!properties.is_object()) {
      return std::unexpected(std::string("the schema has no section ") + section.definition);
    }
    out << ".SS \"" << section.heading << "\"\n";
    for (const auto& [key, rule] : properties.items()) {
      out << ".TP\n" << bold(key) << " (" << rule.value("type", "any") << ")\n";
      auto [opt, users] = optionNamed(tree, key);
      // A key is documented through the command option of the same name, so it needs both the
      // section's approval and a visible option. Otherwise it is listed as ignored.
      if (section.read != nullptr && section.read(key) && opt != nullptr) {
        out << RoffText(opt->help) << " Sets " << bold("--" + key) << " of " << users << ".\n";
      } else {
        out << "Accepted for the other tools of the database and ignored.\n";
      }
    }
  }
  return out.str();
}

std::string schemaName(const Json& response) {
  if (!response.contains("schema")) return "";
  const Json& schema = response["schema"];
  if (schema.contains("$ref")) {
    std::string ref = schema["$ref"];
    // Keeps what follows the last slash: "#/definitions/Status" gives "Status". Without a slash,
    // rfind returns npos, npos + 1 wraps to 0 and the whole text is kept.
    return ref.substr(ref.rfind('/') + 1);
  }
  return schema.value("type", "");
}

std::expected<std::string, std::string> httpApi(std::string_view document,
                                                const std::vector<std::string_view>& extraPaths) {
  Json doc = Json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.contains("paths")) {
    return std::unexpected("the API document does not parse");
  }
  for (std::string_view extra : extraPaths) {
    Json paths = Json::parse(extra, nullptr, false);
    if (paths.is_discarded() || !paths.is_object()) {
      return std::unexpected("a route description outside the API document does not parse");
    }
    // The merge is shallow: a path that is already present has its whole entry replaced, methods
    // included. New paths come after the existing ones, as ordered_json keeps insertion order.
    doc["paths"].update(paths);
  }
  std::string base = doc.value("basePath", "");
  std::ostringstream out;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      std::string verb = method;
      // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
      // to unsigned char.
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out << ".TP\n"
          << bold(verb + " " + base + path) << "\n"
          << RoffText(op.value("summary", "") + ". " + op.value("description", "")) << "\n";
      if (op.contains("parameters")) {
        // .RS and .RE indent the parameter list under its route; without the closing .RE the
        // following routes would stay indented.
        out << ".RS\n";
        for (const Json& p : op["parameters"]) {
          out << ".TP\n"
              << italic(p.value("name", "")) << " (" << p.value("type", "") << ")\n"
              << RoffText(p.value("description", ""));
          if (p.contains("default")) {
            const Json& d = p["default"];
            // dump() would put quotes around a string, so strings are taken as they are; a number
            // 10 or a boolean is printed by dump().
            out << " Default: " << code(d.is_string() ? d.get<std::string>() : d.dump()) << ".";
          }
          out << "\n";
        }
        out << ".RE\n";
      }
      std::string answers;
      for (const auto& [status, response] : op["responses"].items()) {
        std::string schema = schemaName(response);
        // Builds entries such as "200 OK (Status)", leaving out the parentheses when the response
        // has no schema name.
        answers += (answers.empty() ? "" : ", ") + status + " " +
                   response.value("description", "") + (schema.empty() ? "" : " (" + schema + ")");
      }
      out << ".IP\nResponses: " << RoffText(answers) << ".\n";
    }
  }
  return out.str();
}

}  // namespace

std::string RoffText(std::string_view text) {
  // Flattening first leaves a single line, so only the very first character can be mistaken for
  // the start of a roff request.
  std::string flat = Flatten(text);
  std::string out;
  std::size_t pos = 0;
  while (pos <= flat.size()) {
    // The last word has no blank after it, so its end is clamped to the text size. Then pos
    // becomes size + 1 and the loop ends; an empty text makes one pass with an empty word.
    std::size_t end = std::min(flat.find(' ', pos), flat.size());
    std::string_view word = std::string_view(flat).substr(pos, end - pos);
    // An option name, after any opening punctuation: its dashes are minus signs.
    std::size_t lead = word.find_first_not_of("(\"'");
    // In "(--store-file)" lead is 1 and points at a dash, so all dashes of the word are escaped.
    // "read-only" starts with a letter and keeps its ordinary hyphen.
    bool option = lead != std::string_view::npos && word[lead] == '-';
    // An address may break after its slashes: it is longer than some lines.
    bool address = word.find("://") != std::string_view::npos;
    for (char c : word) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-' && option) {
        out += "\\-";
      } else {
        out += c;
        if (c == '/' && address) out += "\\:";
      }
    }
    if (end < flat.size()) out += ' ';
    pos = end + 1;
  }
  // A line starting with "." or "'" is a request to roff and would not be printed as text; the
  // zero-width \& in front prevents that.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::expected<std::string, std::string> ManPage(const TreeDoc& tree, const ManSources& sources) {
  auto keys = configKeys(tree, sources.configSchema);
  if (!keys) return std::unexpected(keys.error());
  auto api = httpApi(sources.apiDocument, sources.extraPaths);
  if (!api) return std::unexpected(api.error());

  std::map<std::string, std::string> fills = {
      {"VERSION", code(tree.version)},
      {"NAME", RoffText(tree.root.shortText)},
      {"SYNOPSIS", synopsis(tree)},
      {"DESCRIPTION", RoffText(tree.root.longText)},
      {"COMMANDS", commands(tree)},
      {"CONFIG_KEYS", *keys},
      {"HTTP_API", *api},
  };
  {
    std::ostringstream globals;
    optionList(globals, tree.root.options);
    fills["GLOBAL_OPTIONS"] = globals.str();
  }
  // These come last, so a caller's value replaces a built-in fill of the same name. They are plain
  // text and are escaped here, unlike the fills above.
  for (const auto& [name, value] : sources.values) fills[name] = code(value);

  std::string out;
  std::string_view rest = sources.templateText;
  while (true) {
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) break;
    std::size_t end = rest.find('@', at + 1);
    // An "@" without a partner is ordinary text, and the rest of the template is copied unchanged
    // after the loop.
    if (end == std::string_view::npos) break;
    std::string name(rest.substr(at + 1, end - at - 1));
    auto fill = fills.find(name);
    // Whatever stands between two "@" is taken as a name, so "a@b c@d" in a template fails with
    // the unknown placeholder "b c".
    if (fill == fills.end()) return std::unexpected("unknown placeholder @" + name + "@");
    out += rest.substr(0, at);
    std::string value = fill->second;
    // A block placeholder stands on a line of its own; its value brings its own line breaks.
    bool block = (out.empty() || out.back() == '\n') && end + 1 < rest.size() &&
                 rest[end + 1] == '\n' && !value.empty() && value.back() == '\n';
    out += value;
    // For a block the template's own line break is skipped too, since the value already ends with
    // one and a second would leave an empty line, which roff shows as vertical space. Values go
    // straight to `out` and are not searched again, so an "@" inside one is kept.
    rest.remove_prefix(end + 1 + (block ? 1 : 0));
  }
  out += rest;
  return out;
}

}  // namespace vek::docgen
