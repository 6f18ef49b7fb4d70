/*
 * Answers info requests from a table that is replaced as a whole on each change. The setters go
 * through update, which edits a copy and publishes it, while Lookup and Answer take the current
 * snapshot and search it with lookupIn after the lock is released. A reader's shared_ptr keeps its
 * snapshot alive even if a writer replaces it meanwhile.
 */
#include "bxsim/info_table.h"

#include "bxsim/wire.h"

namespace bxsim {

std::string JoinStats(const std::map<std::string, std::string>& stats) {
  std::string out;
  for (const auto& [k, v] : stats) {
    if (!out.empty()) out += ';';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Starts with an empty snapshot, so current_ is never null and readers need no check.
InfoTable::InfoTable() : current_(std::make_shared<Snapshot>()) {}

std::shared_ptr<const InfoTable::Snapshot> InfoTable::snapshot() const {
  std::lock_guard lock(mu_);
  return current_;
}

// The lock covers copy, change and publish, so concurrent writers cannot lose each other's edits.
// It is not recursive, so change must not call back into the table.
void InfoTable::update(const std::function<void(Snapshot&)>& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>(*current_);
  change(*next);
  current_ = std::move(next);
}

void InfoTable::Set(std::string name, std::string answer) {
  update([&](Snapshot& s) { s.exact.insert_or_assign(std::move(name), std::move(answer)); });
}

void InfoTable::Remove(const std::string& name) {
  update([&](Snapshot& s) { s.exact.erase(name); });
}

void InfoTable::SetNamespace(std::string ns, std::map<std::string, std::string> stats) {
  update([&](Snapshot& s) { s.namespaces.insert_or_assign(std::move(ns), std::move(stats)); });
}

void InfoTable::RemoveNamespace(const std::string& ns) {
  update([&](Snapshot& s) { s.namespaces.erase(ns); });
}

void InfoTable::SetPrefixHandler(std::string prefix, InfoPrefixHandler handler) {
  update([&](Snapshot& s) {
    // An empty handler removes the prefix; storing it would make lookupIn call an empty
    // std::function, which throws.
    if (handler) {
      s.prefixes.insert_or_assign(std::move(prefix), std::move(handler));
    } else {
      s.prefixes.erase(prefix);
    }
  });
}

void InfoTable::SetProvider(InfoProvider provider) {
  update([&](Snapshot& s) { s.provider = std::move(provider); });
}

std::optional<std::string> InfoTable::lookupIn(const Snapshot& s, std::string_view name) {
  if (auto it = s.exact.find(name); it != s.exact.end()) return it->second;
  // Fixed text: info command name
  if (name == "namespaces" && !s.namespaces.empty()) {
    std::string out;
    for (const auto& [ns, stats] : s.namespaces) {
      if (!out.empty()) out += ';';
      out += ns;
    }
    return out;
  }
  // Fixed text: info command name
  constexpr std::string_view kNamespacePrefix = "namespace/";
  if (name.starts_with(kNamespacePrefix)) {
    if (auto it = s.namespaces.find(name.substr(kNamespacePrefix.size()));
        it != s.namespaces.end()) {
      return JoinStats(it->second);
    }
  }
  // With prefixes "a/" and "a/b/", the name "a/b/c" goes to the second, whose handler gets "c".
  // The null test lets an empty prefix match too.
  const InfoPrefixHandler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [prefix, handler] : s.prefixes) {
    if (name.starts_with(prefix) && (best == nullptr || prefix.size() > bestLen)) {
      best = &handler;
      bestLen = prefix.size();
    }
  }
  if (best != nullptr) {
    // A handler without an answer passes the name to the provider, not to the next shorter prefix.
    if (auto answer = (*best)(name.substr(bestLen))) return answer;
  }
  if (s.provider) return s.provider(name);
  return std::nullopt;
}

std::optional<std::string> InfoTable::Lookup(std::string_view name) const {
  return lookupIn(*snapshot(), name);
}

std::string InfoTable::Answer(std::string_view requestBody) const {
  // One snapshot serves the whole request, so its lines cannot mix states from before and after a
  // change.
  const auto s = snapshot();
  std::string out;
  auto addLine = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += '\t';
    out += value;
    out += '\n';
  };
  const auto names = SplitInfoRequest(requestBody);
  if (names.empty()) {
    for (const auto& [name, value] : s->exact) addLine(name, value);
    // An exact entry of this name was already written by the loop above.
    if (!s->exact.contains("namespaces")) {
      if (auto v = lookupIn(*s, "namespaces")) addLine("namespaces", *v);
    }
    return out;
  }
  for (std::string_view name : names) {
    if (auto v = lookupIn(*s, name)) addLine(name, *v);
  }
  return out;
}

}  // namespace bxsim
