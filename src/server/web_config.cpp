// Reading and checking the web configuration file.
#include "server/web_config.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/tls_context.h"

namespace vek::server {
namespace {

namespace fs = std::filesystem;

// Keys of the shared layout that this server does not implement: refused by name, so an
// operator is not left believing they took effect.
// Fixed text: the keys of the web config file refused by name
const std::set<std::string, std::less<>> kUnsupportedTlsKeys = {
    "cert", "key", "curve_preferences", "prefer_server_cipher_suites", "client_allowed_sans"};
// Looked up after the two section names, so http_server_config gets "is not supported" instead of
// the "unknown key" message.
const std::set<std::string, std::less<>> kUnsupportedTopKeys = {"http_server_config"};

// Passes the value's text through as written, so a number such as 12 counts as text too. A key
// with nothing after it is a null node, not a scalar, and is refused here with the key's name in
// the message.
std::expected<std::string, std::string> scalar(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return std::unexpected(fmt::format("{} must be a text", key));
  return node.Scalar();
}

// Fixed text: the version names and the error messages
std::expected<int, std::string> tlsVersion(const std::string& text, std::string_view key) {
  // The numbers returned rise with the version (0x0303, then 0x0304), which lets parseTls compare
  // minimum and maximum with a plain less-than.
  if (text == "TLS12") return kTls12;
  if (text == "TLS13") return kTls13;
  if (text == "TLS10" || text == "TLS11") {
    return std::unexpected(
        fmt::format("{} {} is not served: the oldest version is TLS12", key, text));
  }
  return std::unexpected(fmt::format("{} \"{}\" is not one of TLS12, TLS13", key, text));
}

// Fixed text: the client_auth_type values and the error messages
std::expected<ClientAuth, std::string> clientAuth(const std::string& text) {
  // An explicitly empty value means the same as NoClientCert. The comparison is case-sensitive, so
  // "noclientcert" ends in the last error.
  if (text.empty() || text == "NoClientCert") return ClientAuth::kNone;
  if (text == "VerifyClientCertIfGiven") return ClientAuth::kVerifyIfGiven;
  if (text == "RequireAndVerifyClientCert") return ClientAuth::kRequireAndVerify;
  if (text == "RequestClientCert" || text == "RequireAnyClientCert") {
    return std::unexpected(fmt::format(
        "client_auth_type {} is not supported: it accepts certificates nobody verifies; use "
        "VerifyClientCertIfGiven or RequireAndVerifyClientCert",
        text));
  }
  return std::unexpected(
      fmt::format("client_auth_type \"{}\" is not one of NoClientCert, VerifyClientCertIfGiven, "
                  "RequireAndVerifyClientCert",
                  text));
}

// cipher_suites: TLS 1.2 suites by their IANA names (the names the exporters' layout uses),
// turned into OpenSSL's names.
// Fixed text: the suite names and the error messages
std::expected<std::vector<std::string>, std::string> cipherSuites(const YAML::Node& node) {
  // An empty list is an error because an empty TlsSettings::cipherSuites stands for the default
  // suites: "cipher_suites: []" would otherwise select them all.
  if (!node.IsSequence() || node.size() == 0) {
    return std::unexpected("tls_server_config.cipher_suites must be a list of suite names");
  }
  std::vector<std::string> suites;
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      return std::unexpected("tls_server_config.cipher_suites must be a list of suite names");
    }
    // A copy, because a suffix may be added below; the "unknown suite" message goes back to
    // item.Scalar() to quote what the operator wrote.
    std::string name = item.Scalar();
    if (name == "TLS_AES_128_GCM_SHA256" || name == "TLS_AES_256_GCM_SHA384" ||
        name == "TLS_CHACHA20_POLY1305_SHA256") {
      return std::unexpected(fmt::format(
          "tls_server_config.cipher_suites: {} is a TLS 1.3 suite; only TLS 1.2 suites are "
          "chosen here (TLS 1.3 always offers its own)",
          name));
    }
    // The short names of the ChaCha20 suites, without their hash.
    if (name == "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305" ||
        name == "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305") {
      // For example, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 becomes
      // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, the full name that the OpenSSL lookup below
      // expects.
      name += "_SHA256";
    }
    // A suite without encryption or without authentication of the server would be served
    // (every TLS 1.2 handshake then fails, or protects nothing).
    std::string upper = name;
    // The upper-case copy serves the two checks below and nothing else; the lookup gets the name
    // in its own case. The cast to unsigned char matters because toupper is undefined for negative
    // values, which a non-ASCII byte can be in a signed char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // TLS_RSA_WITH_NULL_SHA is caught here. So is TLS_NULL_WITH_NULL_NULL, which lacks
    // authentication as well but gets this message because this test comes first.
    if (upper.find("_WITH_NULL_") != std::string::npos || upper.ends_with("_NULL")) {
      return std::unexpected(fmt::format(
          "tls_server_config.cipher_suites: {} does not encrypt; choose suites with AES-GCM or "
          "ChaCha20-Poly1305",
          name));
    }
    // The IANA names spell it in lower case, as in TLS_DH_anon_WITH_AES_128_GCM_SHA256, so the
    // test has to look at the upper-case copy.
    if (upper.find("_ANON_") != std::string::npos || upper.starts_with("TLS_NULL_")) {
      return std::unexpected(
          fmt::format("tls_server_config.cipher_suites: {} does not authenticate the server; "
                      "choose ECDHE_RSA or ECDHE_ECDSA suites",
                      name));
    }
    // OpenSSL answers a name it does not know with the text "(NONE)" and not with a null pointer.
    // Without the comparison that text would be stored as if it were a suite.
    const char* openssl = OPENSSL_cipher_name(name.c_str());
    if (openssl == nullptr || std::string_view(openssl) == "(NONE)") {
      return std::unexpected(
          fmt::format("tls_server_config.cipher_suites: unknown suite \"{}\"", item.Scalar()));
    }
    // Appending keeps the order of the file, which is the order of preference.
    suites.emplace_back(openssl);
  }
  return suites;
}

// With baseDir "/etc/vek", "server.crt" becomes "/etc/vek/server.crt", while "/srv/a.crt" stays as
// it is. An empty baseDir leaves a relative name relative to the working directory.
fs::path resolve(const std::string& name, const fs::path& baseDir) {
  fs::path p(name);
  return p.is_absolute() || baseDir.empty() ? p : baseDir / p;
}

// Fixed text: the keys of tls_server_config and the error messages
std::expected<TlsSettings, std::string> parseTls(const YAML::Node& node, const fs::path& baseDir) {
  // A section header with nothing under it is a null node and fails here, unlike an empty
  // basic_auth_users, which parseUsers accepts.
  if (!node.IsMap()) return std::unexpected("tls_server_config must be a mapping");
  TlsSettings tls;
  // Keeps the spelling from the file for the client_ca_file error after the loop, since the enum
  // value has no text of its own.
  std::string authText;
  std::set<std::string> seen;
  for (const auto& item : node) {
    if (!item.first.IsScalar())
      return std::unexpected("tls_server_config has a key that is not a text");
    const std::string key = item.first.Scalar();
    if (kUnsupportedTlsKeys.contains(key)) {
      return std::unexpected(fmt::format("tls_server_config.{} is not supported", key));
    }
    // A second value would silently replace the first (a later client_auth_type could drop
    // client certificates unnoticed); which one was meant is the operator's to say.
    if (!seen.insert(key).second) {
      return std::unexpected(fmt::format("tls_server_config.{} is given twice", key));
    }
    // The one key whose value is a list, so it has to be handled before scalar(), which would
    // refuse it.
    if (key == "cipher_suites") {
      auto suites = cipherSuites(item.second);
      if (!suites) return std::unexpected(suites.error());
      tls.cipherSuites = std::move(*suites);
      continue;
    }
    auto value = scalar(item.second, "tls_server_config." + key);
    if (!value) return std::unexpected(value.error());
    if (key == "cert_file") {
      tls.certFile = resolve(*value, baseDir);
    } else if (key == "key_file") {
      tls.keyFile = resolve(*value, baseDir);
    } else if (key == "client_ca_file") {
      tls.clientCaFile = resolve(*value, baseDir);
    } else if (key == "client_auth_type") {
      authText = *value;
      auto mode = clientAuth(*value);
      if (!mode) return std::unexpected(mode.error());
      tls.clientAuth = *mode;
    } else if (key == "min_version" || key == "max_version") {
      // Both keys share one parser; the key is passed along so that the message names the right
      // one, and it then picks the member to set.
      auto version = tlsVersion(*value, key);
      if (!version) return std::unexpected(version.error());
      (key == "min_version" ? tls.minVersion : tls.maxVersion) = *version;
    } else {
      // A misspelt key must stop the load: ignoring "client_auth_typ", for instance, would leave
      // clientAuth at kNone without a word.
      return std::unexpected(fmt::format("unknown key \"{}\" in tls_server_config", key));
    }
  }
  // The checks from here on compare keys with one another, so they wait until the loop is done:
  // the keys may come in any order.
  if (tls.certFile.empty()) return std::unexpected("tls_server_config.cert_file is missing");
  if (tls.keyFile.empty()) return std::unexpected("tls_server_config.key_file is missing");
  // A maximum of 0 means no upper limit and must not be compared, or it would count as older than
  // every minimum. TLS13 as minimum with TLS12 as maximum gives 0x0303 < 0x0304 and is refused;
  // equal values pass and pin one version.
  if (tls.maxVersion != 0 && tls.maxVersion < tls.minVersion) {
    return std::unexpected("tls_server_config.max_version is older than min_version");
  }
  const bool verifies = tls.clientAuth != ClientAuth::kNone;
  if (verifies && tls.clientCaFile.empty()) {
    return std::unexpected(fmt::format("client_auth_type {} needs client_ca_file", authText));
  }
  // The reverse case is refused too, because a CA file in the configuration suggests that client
  // certificates are checked when they are not.
  if (!verifies && !tls.clientCaFile.empty()) {
    return std::unexpected(
        "client_ca_file is set but client_auth_type does not verify client certificates");
  }
  return tls;
}

// Fixed text: the error messages
std::expected<std::map<std::string, std::string>, std::string> parseUsers(const YAML::Node& node) {
  // "basic_auth_users:" with nothing under it gives an empty table, not an error. ParseWebConfig
  // still sets usersGiven, and that is how LoadWebSecurity knows to warn.
  if (node.IsNull()) return std::map<std::string, std::string>{};
  if (!node.IsMap()) return std::unexpected("basic_auth_users must be a mapping");
  std::map<std::string, std::string> users;
  for (const auto& item : node) {
    if (!item.first.IsScalar() || item.first.Scalar().empty()) {
      return std::unexpected("basic_auth_users has a user name that is not a text");
    }
    const std::string user = item.first.Scalar();
    // A colon would end the name early in a Basic credential: nobody could log in with it.
    if (user.find(':') != std::string::npos) {
      return std::unexpected(fmt::format("basic_auth_users: user \"{}\" holds a colon", user));
    }
    if (!item.second.IsScalar() || !IsBcryptHash(item.second.Scalar())) {
      // The value is never repeated: it may be a password written where its hash belongs.
      return std::unexpected(fmt::format(
          "basic_auth_users: the hash of user \"{}\" is not a bcrypt hash ($2a$, $2b$ or $2y$)",
          user));
    }
    // The hash has passed IsBcryptHash just above, so the cost is a real one and not the 0 for
    // other text. Cost 16 is still taken, 17 is refused.
    if (const int cost = BcryptCost(item.second.Scalar()); cost > kMaxBcryptCost) {
      return std::unexpected(fmt::format(
          "basic_auth_users: the hash of user \"{}\" has bcrypt cost {}; at most {} is taken "
          "(every refused password costs a check as dear as the dearest hash: at cost {} one "
          "takes minutes)",
          user, cost, kMaxBcryptCost, cost));
    }
    // emplace leaves an existing entry alone and reports false, so a repeated name is an error and
    // does not replace the first hash.
    if (!users.emplace(user, item.second.Scalar()).second) {
      return std::unexpected(fmt::format("basic_auth_users: user \"{}\" is given twice", user));
    }
  }
  return users;
}

}  // namespace

// Checking the whole text first guarantees that positions 4 and 5 exist and hold digits:
// "$2b$12$..." gives 1 * 10 + 2 = 12. The 0 for other text cannot be confused with a cost, as
// valid costs start at 4.
int BcryptCost(std::string_view hash) {
  if (!IsBcryptHash(hash)) return 0;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// Fixed text: the bcrypt hash prefixes
bool IsBcryptHash(std::string_view hash) {
  static constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 60 is 7 characters of prefix and cost, as in "$2b$12$", plus 53 of salt and checksum. This
  // test must come first, because the ones below index the text directly.
  if (hash.size() != 60) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // Proves that both positions are digits before they are used in arithmetic. It still lets 00 to
  // 03 and 32 to 39 through; the range check below refuses those.
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
    return false;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Fixed text: the top-level keys and the error messages
std::expected<WebConfig, std::string> ParseWebConfig(std::string_view yaml,
                                                     const fs::path& baseDir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("not valid YAML: {}", e.what()));
  }
  WebConfig config;
  if (root.IsNull()) {  // an empty file: plain HTTP, no users
    config.empty = true;
    return config;
  }
  // Catches a file whose top level is a list or a bare word.
  if (!root.IsMap()) return std::unexpected("the file must hold a mapping");
  // yaml-cpp can also throw while nodes are read, after a successful parse. Catching that here
  // keeps to the rule that errors come back as values.
  try {
    std::set<std::string> seen;
    for (const auto& item : root) {
      if (!item.first.IsScalar()) return std::unexpected("a key is not a text");
      const std::string key = item.first.Scalar();
      // A second section would silently replace the first one's users or TLS settings.
      if ((key == "tls_server_config" || key == "basic_auth_users") && !seen.insert(key).second) {
        return std::unexpected(fmt::format("{} is given twice", key));
      }
      if (key == "tls_server_config") {
        auto tls = parseTls(item.second, baseDir);
        if (!tls) return std::unexpected(tls.error());
        config.tls = std::move(*tls);
      } else if (key == "basic_auth_users") {
        auto users = parseUsers(item.second);
        if (!users) return std::unexpected(users.error());
        config.users = std::move(*users);
        // Set even when the table is empty, to tell an empty section from an absent one.
        config.usersGiven = true;
      } else if (kUnsupportedTopKeys.contains(key)) {
        return std::unexpected(fmt::format("{} is not supported", key));
      } else {
        return std::unexpected(fmt::format("unknown key \"{}\"", key));
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("not valid YAML: {}", e.what()));
  }
  return config;
}
// Fixed text: the prefix of the file's error messages

std::expected<WebConfig, std::string> LoadWebConfig(const std::string& path) {
  const std::string prefix = fmt::format("web config file \"{}\": ", path);
  // Cleared so that a value left by some earlier call is not reported as the reason this file
  // failed to open.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // Opening a directory for reading can succeed, so it is asked for separately. In that case errno
  // is normally still 0 and EISDIR supplies the message.
  if (!in || fs::is_directory(path, ec)) {
    const int code = errno != 0 ? errno : EISDIR;
    return std::unexpected(prefix + std::strerror(code));
  }
  std::ostringstream content;
  // For an empty file this sets the failbit of content, as nothing was inserted. That does no
  // harm: str() still returns an empty text, which parses to a null root and sets config.empty.
  content << in.rdbuf();
  // "/etc/vek/web.yml" gives the base directory "/etc/vek". A bare "web.yml" gives an empty one,
  // and resolve then leaves relative names untouched.
  auto parsed = ParseWebConfig(content.str(), fs::path(path).parent_path());
  if (!parsed) return std::unexpected(prefix + parsed.error());
  return parsed;
}

namespace {

// The permission bits of `path`, or nothing when it cannot be looked at.
std::optional<unsigned> modeOf(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode is that of the target. A failure gives no value, and
  // the callers then skip their warning.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  return static_cast<unsigned>(st.st_mode & 07777);
}
// Fixed text: the warnings about the files' modes

void warnAboutModes(const std::string& path, const WebConfig& config) {
  // 0022 is the write bit of group and of others: mode 0664 leaves 0020 and warns, 0644 leaves 0
  // and does not.
  if (auto mode = modeOf(path); mode && (*mode & 0022) != 0) {
    log::Warn(
        "web config file \"{}\" can be written by group or others (mode {:04o}): whoever can "
        "write it chooses the users and the certificate",
        path, *mode);
  }
  if (!config.tls) return;
  // 0044 is the read bit of group and of others: mode 0640 leaves 0040 and warns, 0600 does not.
  // The path has already been resolved against the configuration's directory.
  if (auto mode = modeOf(config.tls->keyFile); mode && (*mode & 0044) != 0) {
    log::Warn(
        "key_file \"{}\" can be read by group or others (mode {:04o}): the private key should "
        "be readable by its owner only",
        config.tls->keyFile.string(), *mode);
  }
}

}  // namespace
// Fixed text: the warnings about an open API

std::expected<WebSecurity, std::string> LoadWebSecurity(const std::string& path) {
  auto config = LoadWebConfig(path);
  if (!config) return std::unexpected(config.error());
  // Done before the TLS context is made, so the mode warnings appear even when loading the
  // certificate or key then fails.
  warnAboutModes(path, *config);
  // A file with just a TLS section gets neither warning, since it does not claim to set up users.
  if (config->empty) {
    log::Warn(
        "web config file \"{}\" is empty: the API is open to every client, without TLS or "
        "authentication",
        path);
  } else if (config->usersGiven && config->users.empty()) {
    log::Warn(
        "web config file \"{}\": basic_auth_users names no user: the API is open to every "
        "client",
        path);
  }
  WebSecurity security;
  if (config->tls) {
    auto tls = TlsContextSource::New(*config->tls);
    // Errors from LoadWebConfig carry the file prefix already; this one comes from the TLS
    // context, so the prefix is added here.
    if (!tls) return std::unexpected(fmt::format("web config file \"{}\": {}", path, tls.error()));
    security.tls = std::move(*tls);
  }
  // With the limits as they stand, costs 15 and 16 are what can warn here, as parseUsers has
  // refused anything dearer. The loop has to run before the users are moved into BasicAuth below.
  for (const auto& [user, hash] : config->users) {
    if (const int cost = BcryptCost(hash); cost > kHighBcryptCost) {
      log::Warn(
          "basic_auth_users: the hash of user \"{}\" has bcrypt cost {}: every refused password "
          "and every unknown user costs a check that dear, so a few failing clients slow every "
          "client's first login; costs of 10 to {} are usual",
          log::EscapeControls(user), cost, kHighBcryptCost);
    }
  }
  // Without users auth stays null, which means that every client is served.
  if (!config->users.empty()) {
    security.auth = std::make_shared<BasicAuth>(std::move(config->users));
    // Relies on security.tls having been set above; with the two steps swapped, this would warn on
    // TLS servers too.
    if (!security.tls) {
      log::Warn("Basic authentication without TLS: passwords cross the network in clear");
    }
  }
  return security;
}

}  // namespace vek::server
