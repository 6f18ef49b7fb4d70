// The info queries of one node, and their fan-out over every node of the client.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "client/client.h"
#include "client/client_internal.h"
#include "client/util.h"
#include "log/logger.h"

namespace vek::client {

// Fixed text: the request error messages
std::expected<std::string, std::string> Node::infoRequest(const std::string& req) const {
  auto answer = node_->RequestInfo(*infoPolicy_, {req});
  if (!answer) {
    std::string err = fmt::format("failed to make request '{}' : {}", req, answer.error()->Error());
    log::Debug("Failed to make request '{}' : {}", req, err);
    return std::unexpected(std::move(err));
  }
  // A reply without an entry for the command is no error: the caller gets an empty string, which
  // the parsers turn into an empty map or list.
  auto found = answer->find(req);
  return found == answer->end() ? std::string() : found->second;
}

// Fixed text: info command names and the debug messages of the queries below
std::expected<StringMap, std::string> Node::Statistics() const {
  log::Debug("Entering");
  auto text = infoRequest("statistics");
  if (!text) {
    log::Debug("Exiting with error {}", text.error());
    return std::unexpected(text.error());
  }
  return infoToMap(*text, ";");
}

std::expected<std::vector<std::string>, std::string> Node::namespaceNames() const {
  log::Debug("Entering");
  auto text = infoRequest("namespaces");
  if (!text) {
    log::Debug("Exiting with error {}", text.error());
    return std::unexpected(text.error());
  }
  auto names = infoToList(*text, ";");
  log::Debug("Exiting with result [{}]", fmt::join(names, " "));
  return names;
}

std::expected<StringMap, std::string> Node::namespaceStats(const std::string& ns) const {
  log::Debug("Entering with args ns {}", ns);
  auto text = infoRequest(fmt::format("namespace/{}", ns));
  if (!text) {
    log::Debug("Exiting with error {}", text.error());
    return std::unexpected(text.error());
  }
  return infoToMap(*text, ";");
}

// Asks for the names, runs one namespaceStats task per name and gathers the answers on the calling
// thread. The first error to arrive ends the gathering, yet the namespaces gathered until then are
// returned beside it, so callers must look at the error first, as callNodeMethod does.
NodeResult<namespaceStatistics> Node::AllNamespaceStats() const {
  log::Debug("Entering");
  auto names = namespaceNames();
  if (!names) {
    log::Debug("Exiting with error {}", names.error());
    return {{}, names.error()};
  }

  // Items are handed over through one queue; a task that starts after the collection has
  // ended sends nothing. Every task started posts exactly one item, a fault included, so the
  // collection never waits for an item that cannot come.
  struct Item {
    std::string ns;
    std::expected<StringMap, std::string> stats;
    std::exception_ptr fault;
  };
  // Declared outside the Workers block because the tasks use these by reference: they must outlive
  // the join at its end.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Item> queue;
  std::stop_source done;

  namespaceStatistics stats;
  std::optional<std::string> firstError;
  std::exception_ptr fault;
  {
    Workers tasks(startThread_);
    for (const auto& ns : *names) {
      tasks.Start([&, ns, stop = done.get_token()] {
        // Leaving without an item is harmless to the count: the stop is requested only after the
        // collecting loop has ended.
        if (stop.stop_requested()) return;
        Item item{ns, {}, nullptr};
        try {
          item.stats = namespaceStats(ns);
        } catch (...) {
          // Carrying the exception inside the item keeps the count right; without an item the loop
          // below would wait forever for this task.
          item.fault = std::current_exception();
        }
        std::lock_guard lock(mu);
        queue.push_back(std::move(item));
        ready.notify_one();
      });
    }
    // Items come in order of arrival, not of name. With three names and an error as the second
    // arrival, stats holds one namespace, the loop ends at taken == 1 and the third item is never
    // read.
    for (std::size_t taken = 0; taken < names->size(); ++taken) {
      std::unique_lock lock(mu);
      // The predicate covers an item posted before the wait begins, as well as spurious wake-ups.
      ready.wait(lock, [&] { return !queue.empty(); });
      Item item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (item.fault) {
        fault = item.fault;
        break;
      }
      if (!item.stats) {
        firstError = item.stats.error();
        break;
      }
      stats[item.ns] = std::move(*item.stats);
    }
    // Must come before the closing brace: the join there waits for the tasks, and this lets those
    // not yet begun return without a request.
    done.request_stop();
  }  // remaining tasks finish their request (if already sent) and are joined; items dropped
  if (fault) std::rethrow_exception(fault);
  return {std::move(stats), std::move(firstError)};
}

std::expected<StringMap, std::string> Node::Config() const {
  auto text = infoRequest("get-config");
  if (!text) {
    log::Debug("Exiting with error {}", text.error());
    return std::unexpected(text.error());
  }
  return infoToMap(*text, ";");
}

std::expected<std::string, std::string> Node::ClusterStable() const {
  auto text = infoRequest("cluster-stable:");
  if (!text) log::Debug("Exiting with error {}", text.error());
  return text;
}

std::expected<std::string, std::string> Node::Build() const {
  auto text = infoRequest("build");
  if (!text) log::Debug("Exiting with error {}", text.error());
  return text;
}

namespace {

template <class T>
NodeResult<T> fromExpected(std::expected<T, std::string> value) {
  // The filler T{} is not used by callNodeMethod, which files a result with an error under failed
  // alone.
  if (!value) return {T{}, std::move(value.error())};
  return {std::move(*value), std::nullopt};
}

}  // namespace

FanOut<StringMap> Client::Statistics() const {
  return callNodeMethodMapStringToString(
      detail::getNodes(*this), [](const Node& n) { return fromExpected(n.Statistics()); },
      startThread_);
}

// The fan-out is nested: one task per node, each starting one per namespace, so 3 nodes with 4
// namespaces have up to 3 + 12 = 15 tasks. A node with one failing namespace lands in failed, and
// its other namespaces are dropped.
FanOut<namespaceStatistics> Client::namespaceStats() const {
  return callNodeMethod<namespaceStatistics>(
      detail::getNodes(*this), [](const Node& n) { return n.AllNamespaceStats(); }, startThread_);
}

FanOut<std::string> Client::Build() const {
  return callNodeMethodString(
      detail::getNodes(*this), [](const Node& n) { return fromExpected(n.Build()); }, startThread_);
}

FanOut<std::string> detail::clusterStable(const Client& client) {
  return callNodeMethodString(
      getNodes(client), [](const Node& n) { return fromExpected(n.ClusterStable()); },
      ClientAccess::startThread(client));
}

}  // namespace vek::client
