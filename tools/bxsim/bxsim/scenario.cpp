/*
 * Turns TOML text into a Scenario, stopping at the first problem and returning it as a message.
 * ParseScenario parses the text and checks the top-level keys, then parseCluster fills the cluster
 * options and parseNodes the member list. Tables with a fixed set of keys go through checkKeys
 * before their values are read; tables with free keys (users, statistics, info answers) go through
 * statsTable. The helpers that take a node pointer share one convention: null means the setting is
 * absent and yields a default, while a node of the wrong shape is an error.
 */
#include "bxsim/scenario.h"

#include <toml++/toml.h>

#include <fstream>
#include <set>
#include <sstream>

namespace bxsim {
namespace {

using Error = std::unexpected<std::string>;

// Looks at key names only; value types are left to get() and the table helpers. The first unknown
// key met ends the check, so a table with two misspelt keys reports one of them.
std::expected<void, std::string> checkKeys(const toml::table& t, const std::string& where,
                                           const std::set<std::string>& allowed) {
  for (const auto& [key, value] : t) {
    if (!allowed.contains(std::string(key.str()))) {
      return Error("unknown key '" + std::string(key.str()) + "' in " + where);
    }
  }
  return {};
}

// A scalar as info text: strings as they are, numbers and booleans in their TOML form.
std::expected<std::string, std::string> scalarText(const toml::node& n, const std::string& where) {
  // Each as_...() call matches one exact TOML type, so the order of these tests does not matter.
  // Dates, arrays and nested tables match none of them and reach the error at the end.
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto b = n.as_boolean()) return std::string(b->get() ? "true" : "false");
  if (auto f = n.as_floating_point()) {
    std::ostringstream out;
    // Default stream formatting applies: six significant digits and no trailing zeros, so 2.50
    // becomes "2.5".
    out << f->get();
    return out.str();
  }
  return Error(where + " must be a string, number or boolean");
}

// Flattens a table of scalars into text pairs. An absent table gives empty Stats, and a nested
// table fails because scalarText accepts scalars only. The key is appended to `where`, so the
// message points at the single bad entry.
std::expected<Stats, std::string> statsTable(const toml::node* n, const std::string& where) {
  Stats stats;
  if (n == nullptr) return stats;
  const toml::table* t = n->as_table();
  if (t == nullptr) return Error(where + " must be a table");
  for (const auto& [key, value] : *t) {
    auto text = scalarText(value, where + "." + std::string(key.str()));
    if (!text) return Error(text.error());
    stats[std::string(key.str())] = *text;
  }
  return stats;
}

// Keeps the order of the array. One element that is not a string fails the whole list, and an
// absent array gives an empty one.
std::expected<std::vector<std::string>, std::string> stringList(const toml::node* n,
                                                                const std::string& where) {
  std::vector<std::string> out;
  if (n == nullptr) return out;
  const toml::array* a = n->as_array();
  if (a == nullptr) return Error(where + " must be an array of strings");
  for (const auto& item : *a) {
    if (!item.is_string()) return Error(where + " must be an array of strings");
    out.push_back(item.as_string()->get());
  }
  return out;
}

// Opened in binary mode so that the bytes arrive unchanged on platforms that translate line ends.
std::expected<std::string, std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fallback covers a missing key only; a key that is present with another type is an error.
// value_exact does no conversion: 1 is refused for a bool and 3.0 for an integer. Integers are
// therefore read as std::int64_t, TOML's own type, and callers check the range before narrowing.
template <typename T>
std::expected<T, std::string> get(const toml::table& t, const char* key, T fallback,
                                  const std::string& where) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return fallback;
  if (auto v = n->value_exact<T>()) return *v;
  return Error(where + "." + key + " has the wrong type");
}

std::expected<Faults, std::string> parseFaults(const toml::node* n, const std::string& where) {
  Faults f;
  if (n == nullptr) return f;
  const toml::table* t = n->as_table();
  if (t == nullptr) return Error(where + " must be a table");
  if (auto ok = checkKeys(*t, where,
                          {"hang", "drop", "refuse", "delay_ms", "close_after_bytes",
                           "error_answer", "garbage_header", "oversized_header", "oversized_body"});
      !ok) {
    return Error(ok.error());
  }
  auto hang = get<bool>(*t, "hang", false, where);
  auto drop = get<bool>(*t, "drop", false, where);
  auto refuse = get<bool>(*t, "refuse", false, where);
  auto garbage = get<bool>(*t, "garbage_header", false, where);
  auto body = get<bool>(*t, "oversized_body", false, where);
  auto delay = get<std::int64_t>(*t, "delay_ms", 0, where);
  // -1 stands for "not set", which leaves 0 usable as a real setting: close_after_bytes = 0 is
  // stored, while a negative number leaves the field at its default. oversized_header follows the
  // same rule.
  auto closeAfter = get<std::int64_t>(*t, "close_after_bytes", -1, where);
  auto oversized = get<std::int64_t>(*t, "oversized_header", -1, where);
  auto error = get<std::string>(*t, "error_answer", "", where);
  // All values are fetched before this test, so none is dereferenced below unless every one of
  // them is good. The message names the table, not the single key.
  if (!hang || !drop || !refuse || !garbage || !body || !delay || !closeAfter || !oversized ||
      !error) {
    return Error(where + ": a value has the wrong type");
  }
  f.hang = *hang;
  f.drop = *drop;
  f.refuse = *refuse;
  // A negative delay is raised to zero: -5 gives 0 ms. The explicit template argument is needed
  // because the literal 0 is an int and std::max wants both arguments of one type.
  f.delay = std::chrono::milliseconds(std::max<std::int64_t>(0, *delay));
  if (*closeAfter >= 0) f.closeAfterBytes = static_cast<std::size_t>(*closeAfter);
  // An empty error_answer counts as absent and leaves the field at its default.
  if (!error->empty()) f.errorAnswer = *error;
  // Eight 0xff bytes fill exactly one message header. DecodeHeader would read them as version 255,
  // type 255 and length 2^48-1.
  if (*garbage) f.rawAnswer = std::string(8, '\xff');
  if (*oversized >= 0) f.announcedLength = static_cast<std::uint64_t>(*oversized);
  f.sendAnnouncedBody = *body;
  return f;
}

// Fills `o` section by section, each section being optional. On failure `o` may already hold
// values from earlier sections; ParseScenario then drops the whole Scenario, so a half-filled one
// never reaches its caller.
std::expected<void, std::string> parseCluster(const toml::table& root,
                                              const std::filesystem::path& baseDir,
                                              ClusterOptions& o) {
  if (const toml::node* n = root.get("cluster")) {
    const toml::table* t = n->as_table();
    if (t == nullptr) return Error("[cluster] must be a table");
    if (auto ok = checkKeys(*t, "[cluster]",
                            {"name", "key", "security", "session_ttl", "ipv6", "tls_name"});
        !ok) {
      return ok;
    }
    // Passing o.name and o.tlsName as fallbacks keeps the defaults of ClusterOptions when the keys
    // are absent, so those defaults are not repeated here.
    auto name = get<std::string>(*t, "name", o.name, "cluster");
    auto key = get<std::string>(*t, "key", "", "cluster");
    auto security = get<bool>(*t, "security", false, "cluster");
    auto ttl = get<std::int64_t>(*t, "session_ttl", 86400, "cluster");
    auto ipv6 = get<bool>(*t, "ipv6", false, "cluster");
    auto tlsName = get<std::string>(*t, "tls_name", o.tlsName, "cluster");
    if (!name) return Error(name.error());
    if (!key) return Error(key.error());
    if (!security) return Error(security.error());
    // A wrong type and a value out of range share this message. The first test must stay in front,
    // since *ttl may be read only when ttl holds a value. 4294967295 is accepted, 4294967296 is
    // not.
    if (!ttl || *ttl < 0 || *ttl > 0xffffffffLL)
      return Error("cluster.session_ttl must be 0..2^32-1");
    if (!ipv6) return Error(ipv6.error());
    if (!tlsName) return Error(tlsName.error());
    o.name = *name;
    o.clusterKey = *key;
    o.security = *security;
    // 0 and absent differ: 0 becomes nullopt, while a missing key has already become 86400
    // seconds, one day.
    o.sessionTtl = *ttl == 0 ? std::nullopt : std::optional(std::chrono::seconds(*ttl));
    o.ipv6 = *ipv6;
    o.tlsName = *tlsName;
  }
  if (const toml::node* n = root.get("users")) {
    // Users share the statistics reader, so a password written as a bare number is accepted as
    // text: 1234 becomes "1234".
    auto users = statsTable(n, "[users]");
    if (!users) return Error(users.error());
    for (auto& [user, password] : *users) o.users.emplace_back(user, password);
  }
  if (const toml::node* n = root.get("tls")) {
    const toml::table* t = n->as_table();
    if (t == nullptr) return Error("[tls] must be a table");
    if (auto ok = checkKeys(*t, "[tls]", {"cert", "key", "client_ca", "require_client_cert"});
        !ok) {
      return ok;
    }
    TlsSettings tls;
    // One loop serves the three PEM settings by pairing each key with the field it fills. The
    // pointers lead into the local `tls`, which is copied to o.tls only after every file was read.
    for (auto [key, target] : {std::pair{"cert", &tls.certPem}, std::pair{"key", &tls.keyPem},
                               std::pair{"client_ca", &tls.clientCaPem}}) {
      auto path = get<std::string>(*t, key, "", "tls");
      if (!path) return Error(path.error());
      // An empty path is treated like a missing one: an error for cert and key, a skip for
      // client_ca. The CA text then stays empty, which MakeServerContext takes as "ask for no
      // client certificate".
      if (path->empty()) {
        if (std::string_view(key) != "client_ca")
          return Error(std::string("tls.") + key + " is required");
        continue;
      }
      std::filesystem::path p(*path);
      // The file's text is stored, not its path. Whether it is valid PEM shows only when
      // MakeServerContext reads it.
      auto text = readFile(p.is_absolute() ? p : baseDir / p);
      if (!text) return Error(text.error());
      *target = *text;
    }
    // Only the type is checked here. Asking for this without client_ca passes the parser and is
    // refused by MakeServerContext.
    auto require = get<bool>(*t, "require_client_cert", false, "tls");
    if (!require) return Error(require.error());
    tls.requireClientCert = *require;
    o.tls = tls;
  }
  if (const toml::node* n = root.get("namespaces")) {
    const toml::array* a = n->as_array();
    if (a == nullptr) return Error("[[namespaces]] must be an array of tables");
    for (const auto& item : *a) {
      const toml::table* t = item.as_table();
      if (t == nullptr) return Error("[[namespaces]] must be an array of tables");
      if (auto ok = checkKeys(*t, "[[namespaces]]", {"name", "replication_factor", "stats"}); !ok) {
        return ok;
      }
      auto name = get<std::string>(*t, "name", "", "namespaces");
      auto rf = get<std::int64_t>(*t, "replication_factor", 2, "namespaces");
      // The name is settled first because the replication_factor and stats messages below quote
      // it.
      if (!name || name->empty()) return Error("every namespace needs a name");
      if (!rf || *rf < 1 || *rf > 128)
        return Error("namespace " + *name + ": replication_factor must be 1..128");
      auto stats = statsTable(t->get("stats"), "namespace " + *name + " stats");
      if (!stats) return Error(stats.error());
      o.namespaces.push_back({*name, static_cast<int>(*rf), *stats});
    }
  }
  return {};
}

// Turns each entry into `count` equal MemberConfig values, in file order. Without any [[nodes]]
// the list stays as it is and parsing succeeds.
std::expected<void, std::string> parseNodes(const toml::table& root,
                                            std::vector<MemberConfig>& out) {
  const toml::node* n = root.get("nodes");
  if (n == nullptr) return {};
  const toml::array* a = n->as_array();
  if (a == nullptr) return Error("[[nodes]] must be an array of tables");
  int index = 0;
  for (const auto& item : *a) {
    // Counts entries, not members: after a first entry with count = 3, the next one is still
    // called nodes[1].
    const std::string where = "nodes[" + std::to_string(index++) + "]";
    const toml::table* t = item.as_table();
    if (t == nullptr) return Error(where + " must be a table");
    if (auto ok =
            checkKeys(*t, where,
                      {"name", "count", "port", "build", "features", "rack", "access_addresses",
                       "alternate_addresses", "namespaces", "info", "faults"});
        !ok) {
      return ok;
    }
    // A fresh default per entry, so nothing carries over from the previous one. Its build and
    // features also serve as the fallbacks below.
    MemberConfig m;
    auto name = get<std::string>(*t, "name", "", where);
    auto count = get<std::int64_t>(*t, "count", 1, where);
    auto port = get<std::int64_t>(*t, "port", 0, where);
    auto build = get<std::string>(*t, "build", m.build, where);
    auto features = get<std::string>(*t, "features", m.features, where);
    auto rack = get<std::int64_t>(*t, "rack", 0, where);
    if (!name || !build || !features || !rack) return Error(where + ": a value has the wrong type");
    if (!count || *count < 1 || *count > 1024) return Error(where + ".count must be 1..1024");
    if (!port || *port < 0 || *port > 65535) return Error(where + ".port must be 0..65535");
    // The copies made below are identical, so a fixed name or port would be repeated in each of
    // them. count = 3 with port = 3000 is refused; with port 0 and no name it passes.
    if (*count > 1 && (*port != 0 || !name->empty())) {
      return Error(where + ": name and port need count = 1");
    }
    auto access = stringList(t->get("access_addresses"), where + ".access_addresses");
    auto alternate = stringList(t->get("alternate_addresses"), where + ".alternate_addresses");
    if (!access) return Error(access.error());
    if (!alternate) return Error(alternate.error());
    auto info = statsTable(t->get("info"), where + ".info");
    if (!info) return Error(info.error());
    auto faults = parseFaults(t->get("faults"), where + ".faults");
    if (!faults) return Error(faults.error());
    // The keys here are namespace names, so they are free and skip checkKeys. Each value is a
    // statistics table of its own.
    if (const toml::node* nsNode = t->get("namespaces")) {
      const toml::table* nsTable = nsNode->as_table();
      if (nsTable == nullptr) return Error(where + ".namespaces must be a table");
      for (const auto& [ns, stats] : *nsTable) {
        auto s = statsTable(&stats, where + ".namespaces." + std::string(ns.str()));
        if (!s) return Error(s.error());
        m.namespaceStats[std::string(ns.str())] = *s;
      }
    }
    m.name = *name;
    m.port = static_cast<std::uint16_t>(*port);
    m.build = *build;
    m.features = *features;
    m.rack = static_cast<int>(*rack);
    m.accessAddresses = *access;
    m.alternateAddresses = *alternate;
    m.info = *info;
    m.faults = *faults;
    // Members are added only after the whole entry was accepted, so a failing entry contributes
    // none.
    for (std::int64_t i = 0; i < *count; ++i) out.push_back(m);
  }
  return {};
}

}  // namespace

std::expected<Scenario, std::string> ParseScenario(std::string_view text,
                                                   const std::filesystem::path& baseDir) {
  toml::table root;
  // toml::parse reports bad syntax by throwing; this turns the exception into the error value used
  // everywhere else, with the line number taken from the parser.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error("scenario line " + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description()));
  }
  if (auto ok = checkKeys(root, "the scenario", {"cluster", "users", "tls", "namespaces", "nodes"});
      !ok) {
    return Error(ok.error());
  }
  Scenario s;
  // Cluster settings come first, so when both parts are wrong the message is about the cluster.
  if (auto ok = parseCluster(root, baseDir, s.cluster); !ok) return Error(ok.error());
  if (auto ok = parseNodes(root, s.members); !ok) return Error(ok.error());
  return s;
}

// The file's own directory becomes the base for TLS paths: for conf/a.toml, cert = "server.pem" is
// read from conf/server.pem. A bare file name has an empty parent path, which leaves relative
// paths to the current directory.
std::expected<Scenario, std::string> LoadScenario(const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text) return Error(text.error());
  return ParseScenario(*text, file.parent_path());
}

}  // namespace bxsim
