// Fuzzes the web configuration parser with hostile YAML: every input is accepted or refused
// with a message, never a crash, and a refusal never repeats a password hash it was given (the
// message names the key and the user, not the secret).
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "quiet_log.h"
#include "server/web_config.h"

namespace {

// The part of the refusal of a malformed hash that holds '$': the accepted prefixes.
constexpr const char* kHashPrefixText = "($2a$, $2b$ or $2y$)";

// The hash texts under basic_auth_users, when the text is YAML of that shape.
std::vector<std::pair<std::string, std::string>> usersOf(const std::string& yaml) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsMap()) return out;
    YAML::Node users = root["basic_auth_users"];
    if (!users || !users.IsMap()) return out;
    for (const auto& kv : users) {
      if (kv.first.IsScalar() && kv.second.IsScalar()) {
        out.emplace_back(kv.first.Scalar(), kv.second.Scalar());
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string yaml(reinterpret_cast<const char*>(data), size);
  auto parsed = vek::server::ParseWebConfig(yaml, "/nonexistent/web");
  if (parsed) {
    for (const auto& [user, hash] : parsed->users) Check(vek::server::IsBcryptHash(hash));
    return 0;
  }
  Check(!parsed.error().empty());
  // A hash-like secret (long enough not to occur in a message by chance, and not also a user
  // name or a key, which messages do name) never appears in the refusal.
  const auto users = usersOf(yaml);
  for (const auto& [user, secret] : users) {
    if (secret.size() < 12 || secret.find('$') == std::string::npos) continue;
    bool named = false;
    for (const auto& [other, unused] : users) named = named || other.find(secret) != other.npos;
    if (named || yaml.find(secret + ":") != std::string::npos) continue;
    // A "secret" that is part of the message's own words (such as "$2b$ or $2y$") is no leak.
    if (std::string_view(kHashPrefixText).find(secret) != std::string_view::npos) continue;
    Check(parsed.error().find(secret) == std::string::npos);
  }
  return 0;
}
