/*
 * Parses the cluster connection options and carries the result into the client configuration.
 * addBrontavixFlags binds the options to a BrontavixFlags record; during parsing the Set methods
 * split host lists, resolve secrets and certificates from the environment, base64 or files, and
 * reduce protocol lists to a range. setBrontavixConf then copies the record into the settings, so
 * it must run after the option text has been applied. Seeds are shared by pointer between the two,
 * so defaults filled in there change both.
 */
#include "cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include "cmd/decode64.h"
#include "cmd/util.h"
#include "common/file_readers.h"

namespace vek::cmd {
namespace {

std::string wrap(std::string_view text) { return wrapString(text, kHelpWidth); }

// Keeps empty pieces: "a,,b" gives three items and "" gives one empty item. The pieces are views
// into `text` and must not outlive it.
std::vector<std::string_view> splitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Fixed text: the default seed
std::shared_ptr<client::HostTLSPort> builtInSeed() {
  // A new object on each call, because setBrontavixConf writes through the seed pointers and a
  // common one would carry changes between flag records.
  return std::make_shared<client::HostTLSPort>(client::HostTLSPort{"127.0.0.1", "", 3000});
}

// all_of is true for no characters, so without the empty check "db1:" would count as having a
// port.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "." of the host expressions matches anything but a line feed.
bool anyButLineFeed(std::string_view text) { return text.find('\n') == std::string_view::npos; }

// Views into the matched text, which must outlive them. An empty view stands for a part that is
// absent or blank.
struct HostParts {
  std::string_view host, tlsName, port;
};

// Matches the six host expressions in order, without a regular-expression engine (whose
// recursion depth grows with the text):
//   1 ^\[(host.*)\]:(tlsName.*):(port\d+)$   4 ^(host[^:]*):(tlsName.*):(port\d+)$
//   2 ^\[(host.*)\]:(port\d+)$               5 ^(host[^:]*):(port\d+)$
//   3 ^\[(host.*)\]$                         6 ^(host[^:]*)$
// Both ".*" are greedy: the bracketed host ends at the last "]" that still lets the rest
// match, and the TLS name runs to the last ":".
std::optional<HostParts> matchHost(std::string_view s) {
  // A port can only follow the last colon, so this one search serves the forms that have one:
  // "db1:tls1:4000" has port "4000".
  std::size_t last = s.rfind(':');
  bool hasPort = last != std::string_view::npos && allDigits(s.substr(last + 1));
  std::string_view port = hasPort ? s.substr(last + 1) : std::string_view();
  if (!s.empty() && s.front() == '[') {
    // q is unsigned and starts at last - 2, so a smaller `last` would start it at 0 or wrap
    // around.
    if (hasPort && last >= 3) {
      // Goes right to left so that the last fitting bracket wins. In "[::1]:tls:3000" last is 9
      // and q stops at 4, giving host "::1" and TLS name "tls".
      for (std::size_t q = last - 2; q >= 1; --q) {
        if (s[q] != ']' || s[q + 1] != ':') continue;
        std::string_view host = s.substr(1, q - 1), tlsName = s.substr(q + 2, last - q - 2);
        if (anyButLineFeed(host) && anyButLineFeed(tlsName)) return HostParts{host, tlsName, port};
      }
    }
    // "[::1]:3000" has its last colon at 5 and the bracket at 4, so the host is the 3 characters
    // after the opening bracket.
    if (hasPort && last >= 2 && s[last - 1] == ']') {
      std::string_view host = s.substr(1, last - 2);
      if (anyButLineFeed(host)) return HostParts{host, {}, port};
    }
    if (s.size() >= 2 && s.back() == ']') {
      std::string_view host = s.substr(1, s.size() - 2);
      if (anyButLineFeed(host)) return HostParts{host, {}, {}};
    }
  }
  // A text with an opening bracket that fits none of the forms above is still tried here, so
  // "[abc" becomes a host name as it stands.
  std::size_t first = s.find(':');
  if (first == std::string_view::npos) return HostParts{s, {}, {}};
  // Past this point a colon is present, and forms 4 and 5 both need a port, so "db1:tls1" matches
  // nothing.
  if (!hasPort) return std::nullopt;
  // With several colons the host ends at the first, so "fe80::1" reads as host "fe80" and port 1;
  // an IPv6 address needs brackets.
  if (first == last) return HostParts{s.substr(0, first), {}, port};
  std::string_view tlsName = s.substr(first + 1, last - first - 1);
  if (!anyButLineFeed(tlsName)) return std::nullopt;
  return HostParts{s.substr(0, first), tlsName, port};
}

}  // namespace

// ---- HostTLSPortSliceFlag ----

HostTLSPortSliceFlag::HostTLSPortSliceFlag() : Seeds{builtInSeed()} {}

// Fixed text: the error messages
std::expected<client::HostTLSPort, std::string> parseHostTLSPort(std::string_view text) {
  auto parts = matchHost(text);
  if (!parts) return std::unexpected("does not match any expected formats");
  client::HostTLSPort host;
  host.Host = std::string(parts->host);
  host.TLSName = std::string(parts->tlsName);
  if (!parts->port.empty()) {
    auto port = ParseInt(parts->port);
    // Digits alone can still fail, for instance when the number does not fit 64 bits.
    if (!port) {
      return std::unexpected(fmt::format("failed to parse {} : parsing \"{}\": {}", "port",
                                         parts->port, port.error()));
    }
    host.Port = *port;
  }
  return host;
}

std::expected<void, std::string> HostTLSPortSliceFlag::Append(std::string_view item) {
  auto host = parseHostTLSPort(item);
  if (!host) return std::unexpected(host.error());
  Seeds.push_back(std::make_shared<client::HostTLSPort>(std::move(*host)));
  return {};
}

std::expected<void, std::string> HostTLSPortSliceFlag::Replace(
    const std::vector<std::string_view>& items) {
  Seeds.clear();
  for (auto item : items) {
    if (auto appended = Append(item); !appended) return appended;
  }
  return {};
}

std::expected<void, std::string> HostTLSPortSliceFlag::Set(std::string_view text) {
  auto items = splitAll(text, ',');
  // The mark is cleared before Replace, so a first value that fails also ends the default state.
  // For "-h a -h b,c" the first call drops the built-in seed and stores a; the second adds b and
  // c.
  if (default_) {
    default_ = false;
    return Replace(items);
  }
  for (auto item : items) {
    if (auto appended = Append(item); !appended) return appended;
  }
  return {};
}

// Fixed text: the default shown in help
std::string HostTLSPortSliceFlag::String() const {
  // The default text is fixed and not derived from Seeds, so a change to builtInSeed has to be
  // repeated here.
  return default_ ? "127.0.0.1" : client::String(Seeds);
}

std::vector<std::string> HostTLSPortSliceFlag::GetSlice() const {
  std::vector<std::string> texts;
  for (const auto& seed : Seeds) texts.push_back(seed->String());
  return texts;
}

// ---- secrets and certificates ----

// Fixed text: the value prefixes
std::expected<std::string, std::string> certFlagFormatParser(std::string_view text,
                                                             const std::vector<ValueForm>& forms) {
  // Only the first colon separates, so "file:/etc/a:b" keeps "/etc/a:b" as its path.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string();
  std::string_view prefix = text.substr(0, colon);
  std::string rest(text.substr(colon + 1));
  auto allowed = [&](ValueForm f) {
    return std::find(forms.begin(), forms.end(), f) != forms.end();
  };
  // getenv returns null for an unset variable, which must not reach std::string; unset and empty
  // both come out as empty text.
  auto env = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value == nullptr ? "" : value);
  };
  // A known prefix missing from `forms` falls through to the empty result like plain text, so
  // CertFlag goes on to treat "env:X" as a file name.
  if (allowed(ValueForm::kEnv) && prefix == "env") return env(rest);
  if (allowed(ValueForm::kEnvB64) && prefix == "env-b64") return decode64(env(rest));
  if (allowed(ValueForm::kB64) && prefix == "b64") return decode64(rest);
  if (allowed(ValueForm::kFile) && prefix == "file") return common::ReadFromFile(rest, true);
  return std::string();
}

std::expected<void, std::string> PasswordFlag::Set(std::string_view text) {
  auto resolved = certFlagFormatParser(
      text, {ValueForm::kEnv, ValueForm::kEnvB64, ValueForm::kB64, ValueForm::kFile});
  if (!resolved) return std::unexpected(resolved.error());
  // A clear password may contain a colon: "ab:cd" has no known prefix, resolves to empty and is
  // kept whole.
  value = resolved->empty() ? std::string(text) : std::move(*resolved);
  return {};
}

std::expected<void, std::string> CertFlag::Set(std::string_view text) {
  auto resolved =
      certFlagFormatParser(text, {ValueForm::kEnvB64, ValueForm::kB64, ValueForm::kFile});
  if (!resolved) return std::unexpected(resolved.error());
  // Empty means nothing was resolved, and the whole text is then read as a file name, so
  // "/etc/ca.pem" works without a prefix. `value` changes only on success.
  if (!resolved->empty()) {
    value = std::move(*resolved);
    return {};
  }
  auto content = common::ReadFromFile(std::string(text), true);
  if (!content) return std::unexpected(content.error());
  value = std::move(*content);
  return {};
}

std::expected<void, std::string> CertPathFlag::Set(std::string_view text) {
  // Read into a local first, so an error keeps the earlier documents; success replaces them rather
  // than adding.
  auto documents = common::ReadFromPath(std::string(text), true);
  if (!documents) return std::unexpected(documents.error());
  value = std::move(*documents);
  return {};
}

// Fixed text: the list form shown in help
std::string CertPathFlag::String() const {
  if (value.empty()) return "";
  std::string joined;
  for (const auto& doc : value) {
    if (!joined.empty()) joined += ", ";
    joined += doc;
  }
  return "[" + joined + "]";
}

// ---- authentication mode ----

// Fixed text: the auth mode names
const std::map<std::string, int, std::less<>>& authModeMap() {
  // Built on first use. std::less<> allows lookup by string_view without a temporary string.
  // setBrontavixConf hands these numbers to the client as AuthMode, so they cannot be renumbered
  // here alone.
  static const std::map<std::string, int, std::less<>> modes{
      {"INTERNAL", 0}, {"EXTERNAL", 1}, {"PKI", 2}};
  return modes;
}

// Fixed text
std::expected<void, std::string> authModeFlag::Set(std::string_view text) {
  std::string upper(text);
  // The cast is needed because toupper is undefined for negative values other than EOF. "pki"
  // becomes "PKI", matching the upper-case map keys.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = authModeMap().find(upper);
  if (found == authModeMap().end()) return std::unexpected("unrecognized auth mode");
  value = found->second;
  return {};
}

std::string authModeFlag::String() const {
  for (const auto& [name, number] : authModeMap()) {
    if (number == value) return name;
  }
  return "";
}

// ---- TLS protocol range ----

// Fixed text: the protocol names and the error messages
std::expected<void, std::string> tlsProtocolsFlag::Set(std::string_view text) {
  using client::kTLSv1_0, client::kTLSv1_1, client::kTLSv1_2;
  if (text.empty()) {
    min = max = kTLSv1_2;
    return {};
  }
  // Starts empty rather than from the current range, so "+TLSv1.2" gives that version alone.
  std::set<client::TLSProtocol> versions;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) break;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view token = text.substr(at, end - at);
    at = end;

    char sign = 0;
    std::string_view name = token;
    // A token has at least one character, so front() is defined. A lone "+" leaves an empty name
    // and ends as an unknown version.
    if (name.front() == '+' || name.front() == '-') {
      sign = name.front();
      name.remove_prefix(1);
    }
    std::set<client::TLSProtocol> these;
    if (name == "all") {
      these = {kTLSv1_0, kTLSv1_1, kTLSv1_2};
    } else if (name == "TLSv1") {
      these = {kTLSv1_0};
    } else if (name == "TLSv1.1") {
      these = {kTLSv1_1};
    } else if (name == "TLSv1.2") {
      these = {kTLSv1_2};
    } else if (name == "SSLv2") {
      return std::unexpected("SSLv2 not supported (RFC 6176)");
    } else if (name == "SSLv3") {
      return std::unexpected("SSLv3 not supported");
    } else {
      return std::unexpected(fmt::format("unknown protocol version {}", name));
    }
    // A signed token edits the set; a bare one may only fill an empty set. "all -TLSv1" leaves
    // TLSv1.1 and TLSv1.2, while "TLSv1 TLSv1.2" fails at the second token.
    if (sign == '+') {
      versions.insert(these.begin(), these.end());
    } else if (sign == '-') {
      for (auto v : these) versions.erase(v);
    } else if (!versions.empty()) {
      return std::unexpected(fmt::format(
          "TLS protocol {} overrides already set parameters. Check if a +/- prefix is missing",
          token));
    } else {
      versions = these;
    }
  }
  // min and max can express only an unbroken run, so "TLSv1 +TLSv1.2", which lacks the middle
  // version, is refused below.
  if (versions.size() == 3) {
    min = kTLSv1_0;
    max = kTLSv1_2;
  } else if (versions.count(kTLSv1_0) && versions.count(kTLSv1_2)) {
    return std::unexpected("you may only specify a range of protocols");
  } else if (!versions.empty()) {
    // One version or two neighbours remain. The set is ordered, so its ends are the range as long
    // as the constants rise with the version.
    min = *versions.begin();
    max = *versions.rbegin();
  }
  return {};
}

// Fixed text
std::string tlsProtocolsFlag::String() const {
  if (min == max) return client::TLSProtocolString(min);
  if (min == client::kTLSv1_0 && max == client::kTLSv1_2) return "all";
  return client::TLSProtocolString(min) + "," + client::TLSProtocolString(max);
}

// ---- registration and settings ----

namespace {

// A value type bound to a field of the process-wide record (which outlives the options).
template <class T>
class Forward final : public FlagValue {
 public:
  // Holds a reference, so OptionSet can own the wrapper while the value stays in the record that
  // setBrontavixConf reads.
  explicit Forward(T& target) : target_(target) {}
  std::expected<void, std::string> Set(std::string_view text) override { return target_.Set(text); }
  std::string String() const override { return target_.String(); }
  std::string Type() const override { return target_.Type(); }
  // Must be forwarded: the base class's false would hide that the host list appends after its
  // first value.
  bool Adds() const override { return target_.Adds(); }

 private:
  T& target_;
};

template <class T>
std::unique_ptr<FlagValue> bind(T& target) {
  // For fields that are value types themselves; plain int and string fields get an IntFlag or
  // StringFlag instead.
  return std::make_unique<Forward<T>>(target);
}

}  // namespace

// Fixed text: the option names and help texts of the connection options
void addBrontavixFlags(CLI::App& command, OptionSet& options, BrontavixFlags& flags) {
  // CLI11 gives an app "-h,--help" by default and throws on a duplicate name, so the command's
  // help flag must have given up -h before this call.
  options.Add(command, "-h,--host", bind(flags.hosts), wrap("The brontavix host."));
  options.Add(command, "-p,--port", std::make_unique<IntFlag>(flags.defaultPort),
              wrap("The default brontavix port."));
  options.Add(command, "-U,--user", std::make_unique<StringFlag>(flags.user),
              wrap("The brontavix user to use to connect to the brontavix cluster."));
  options.Add(command, "-P,--password", bind(flags.password),
              wrap("The brontavix password to use to connect to the brontavix cluster."));
  options.Add(command, "--auth", bind(flags.authMode),
              wrap("The authentication mode used by the server. INTERNAL uses standard "
                   "user/pass. EXTERNAL uses external methods (like LDAP) which are configured on "
                   "the server. EXTERNAL requires TLS. PKI allows TLS authentication and "
                   "authorization based on a certificate. No user name needs to be configured."));
  options.AddSwitch(command, "--tls-enable", flags.tlsEnable,
                    wrap("Enable TLS authentication. If false, other tls options are ignored."));
  options.Add(command, "--tls-name", std::make_unique<StringFlag>(flags.tlsName),
              wrap("The server TLS context to use to authenticate the connection."));
  options.Add(command, "--tls-cafile", bind(flags.tlsRootCAFile), wrap("The CA for the agent."));
  options.Add(command, "--tls-capath", bind(flags.tlsRootCAPath),
              wrap("A path containing CAs for the agent."));
  options.Add(command, "--tls-certfile", bind(flags.tlsCertFile),
              wrap("The certificate file of the agent for mutual TLS authentication."));
  options.Add(command, "--tls-keyfile", bind(flags.tlsKeyFile),
              wrap("The key file of the agent for mutual TLS authentication."));
  options.Add(command, "--tls-keyfile-password", bind(flags.tlsKeyFilePass),
              wrap("The password used to decrypt the key-file if encrypted."));
  options.Add(command, "--tls-protocols", bind(flags.tlsProtocols),
              wrap("Set the TLS protocol selection criteria. This format is the same as Apache's "
                   "SSLProtocol documented at "
                   "https://httpd.apache.org/docs/current/mod/mod_ssl.html#sslprotocol."));
}

void setBrontavixConf(client::BrontavixConfig& conf, const BrontavixFlags& flags) {
  // Copies the pointers, so the port and TLS name written at the end also appear in flags.hosts
  // although `flags` is const. A second call finds them filled and leaves them.
  conf.Seeds = flags.hosts.Seeds;
  conf.User = flags.user;
  conf.Password = flags.password.value;
  conf.AuthMode = flags.authMode.value;
  // With TLS off, these fields of `conf` keep what they held before.
  if (flags.tlsEnable) {
    conf.Cert = flags.tlsCertFile.value;
    conf.Key = flags.tlsKeyFile.value;
    conf.KeyPass = flags.tlsKeyFilePass.value;
    conf.TLSProtocolsMinVersion = flags.tlsProtocols.min;
    conf.TLSProtocolsMaxVersion = flags.tlsProtocols.max;
    // Cleared so that a repeated call does not list the CAs twice. The --tls-cafile document comes
    // before those of --tls-capath.
    conf.RootCA.clear();
    if (!flags.tlsRootCAFile.value.empty()) conf.RootCA.push_back(flags.tlsRootCAFile.value);
    conf.RootCA.insert(conf.RootCA.end(), flags.tlsRootCAPath.value.begin(),
                       flags.tlsRootCAPath.value.end());
  }
  for (const auto& seed : conf.Seeds) {
    // 0 marks a missing port: "db1,db2:4000" with --port 3100 gives db1 port 3100 and leaves db2
    // at 4000, and "db1:0" gets 3100 too.
    if (seed->Port == 0) seed->Port = flags.defaultPort;
    if (seed->TLSName.empty() && !flags.tlsName.empty()) seed->TLSName = flags.tlsName;
  }
}

}  // namespace vek::cmd
