// The info commands one node answers: a table of exact names, namespaces with their statistics,
// handlers for names that carry a parameter after a fixed prefix ("namespace/<ns>" style), and a
// fallback provider (the cluster plugs its generated commands in here).
//
// Lookup order for a name: exact entry; "namespaces" and "namespace/<ns>" from the namespaces
// set; the handler with the longest matching prefix; the provider. A name nothing answers is left
// out of the answer. Thread-safe: writers replace an immutable snapshot; readers never block them
// and handlers run without any lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bxsim {

// Answers a name, or nullopt when it has no answer. Called from connection threads.
using InfoProvider = std::function<std::optional<std::string>(std::string_view name)>;
// Answers the parameter of a prefixed name (the text after the prefix).
using InfoPrefixHandler = std::function<std::optional<std::string>(std::string_view param)>;

class InfoTable {
 public:
  InfoTable();

  void Set(std::string name, std::string answer);
  void Remove(const std::string& name);
  // Statistics of one namespace, answered as "k=v;k=v" under "namespace/<ns>"; the namespace is
  // listed by "namespaces" (names joined with ";", in name order).
  void SetNamespace(std::string ns, std::map<std::string, std::string> stats);
  void RemoveNamespace(const std::string& ns);
  void SetPrefixHandler(std::string prefix, InfoPrefixHandler handler);
  void SetProvider(InfoProvider provider);

  std::optional<std::string> Lookup(std::string_view name) const;
  // The answer body for a request body: one "name<TAB>answer<LF>" line per requested name that
  // has an answer, in request order. An empty request lists every exact entry and "namespaces".
  std::string Answer(std::string_view requestBody) const;

 private:
  struct Snapshot {
    std::map<std::string, std::string, std::less<>> exact;
    std::map<std::string, std::map<std::string, std::string>, std::less<>> namespaces;
    std::map<std::string, InfoPrefixHandler, std::less<>> prefixes;
    InfoProvider provider;
  };
  std::shared_ptr<const Snapshot> snapshot() const;
  // Copies the snapshot, applies `change`, publishes the copy.
  void update(const std::function<void(Snapshot&)>& change);
  static std::optional<std::string> lookupIn(const Snapshot& s, std::string_view name);

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
};

// "k=v;k=v" in key order.
std::string JoinStats(const std::map<std::string, std::string>& stats);

}  // namespace bxsim
