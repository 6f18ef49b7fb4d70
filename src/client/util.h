// Parsers of info answers and the fan-out of one node operation over every node.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/info_types.h"
#include "client/workers.h"

namespace vek::client {

// Splits at every `delim`, then each piece at every "="; pieces with exactly one "=" give a
// key and value (later ones win); other pieces are dropped.
StringMap infoToMap(std::string_view text, std::string_view delim);

// Trims every character of `delim` from both ends, splits at every `delim`; a single empty
// element gives the empty list, empty elements in the middle are kept.
std::vector<std::string> infoToList(std::string_view text, std::string_view delim);

// A decimal integer with an optional sign that fits in 64 bits; nothing else is accepted.
// Errors: "parsing \"<text>\": invalid syntax" or "parsing \"<text>\": value out of range".
std::expected<std::int64_t, std::string> parseDecimalInt64(std::string_view text);

// Runs `call` on every node at once, one thread per node (started with `startThread`), and
// sorts the answers and the failures by node address text. Each node lands in exactly one of
// the two maps. A fault (an exception) in a node's task, or a thread that cannot be started, is
// rethrown once every task has ended.
template <class T>
FanOut<T> callNodeMethod(const std::vector<Node>& nodes,
                         const std::function<NodeResult<T>(const Node&)>& call,
                         const ThreadStarter& startThread = {}) {
  struct Item {
    std::string hostname;
    NodeResult<T> result;
  };
  std::vector<Item> items(nodes.size());
  {
    Workers tasks(startThread);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      tasks.Start([&, i] {
        items[i].hostname = nodes[i].GetHost().String();
        items[i].result = call(nodes[i]);
      });
    }
    tasks.Wait();
  }
  FanOut<T> out;
  for (auto& item : items) {
    if (item.result.err) {
      out.failed[item.hostname] = std::move(*item.result.err);
    } else {
      out.answers[item.hostname] = std::move(item.result.resp);
    }
  }
  return out;
}

inline FanOut<StringMap> callNodeMethodMapStringToString(
    const std::vector<Node>& nodes, const std::function<NodeResult<StringMap>(const Node&)>& call,
    const ThreadStarter& startThread = {}) {
  return callNodeMethod<StringMap>(nodes, call, startThread);
}

inline FanOut<std::string> callNodeMethodString(
    const std::vector<Node>& nodes, const std::function<NodeResult<std::string>(const Node&)>& call,
    const ThreadStarter& startThread = {}) {
  return callNodeMethod<std::string>(nodes, call, startThread);
}

}  // namespace vek::client
