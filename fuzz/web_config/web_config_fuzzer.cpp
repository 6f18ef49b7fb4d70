// Fuzzes the web configuration parser with hostile YAML: every input is accepted or refused
// with a message, never a crash, and a refusal never repeats a password hash it was given (the
// message names the key and the user, not the secret).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "quiet_log.h"
#include "server/web_config.h"

namespace {

// The words around a user name in the refusals of basic_auth_users.
constexpr std::string_view kUserMessageWords[] = {
    "basic_auth_users: the hash of user \"", "\" is not a bcrypt hash ($2a$, $2b$ or $2y$)",
    "basic_auth_users: user \"", "\" holds a colon", "\" is given twice"};

// Whether `secret` stands in `message` other than inside the message's own words and the user
// names it quotes: a secret can be made of those ("sh ($2a$, $2b$ or", "a$ice\" is not a").
bool leaks(const std::string& message, const std::string& secret,
           const std::vector<std::pair<std::string, std::string>>& users) {
  std::vector<bool> covered(message.size(), false);
  auto cover = [&](std::string_view part) {
    if (part.empty()) return;
    for (auto at = message.find(part); at != std::string::npos; at = message.find(part, at + 1)) {
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), part.size(), true);
    }
  };
  for (std::string_view words : kUserMessageWords) cover(words);
  for (const auto& [user, unused] : users) cover(user);
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 1)) {
    for (std::size_t i = at; i < at + secret.size(); ++i) {
      if (!covered[i]) return true;
    }
  }
  return false;
}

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
    // A text given twice (a hash that is also a TLS setting, say) may be named for its other use.
    if (yaml.find(secret) != yaml.rfind(secret)) continue;
    Check(!leaks(parsed.error(), secret, users));
  }
  return 0;
}
