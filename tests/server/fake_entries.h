// An in-memory EntryHandler for the route tests, a running test server on 127.0.0.1, and the
// answers the routes give over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/entry.h"
#include "common/loader_internal.h"
#include "server/http_client.h"
#include "server/server.h"
#include "testutil/eventually.h"

namespace vek::server::testing {

// Waits for `done` with a deadline (testutil::Eventually).
template <class F>
bool eventually(F done, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  return testutil::Eventually(std::move(done), deadline);
}

// An in-memory entry reader stack read forward only (ReadNext is the subclass's); counts the
// stacks open in `open` so tests see every load released.
class CountedReader : public common::handlers::JSONEntryReader {
 public:
  explicit CountedReader(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  common::handlers::Status Open() override {
    open_->fetch_add(1);
    return {};
  }
  common::handlers::Status Close() override {
    open_->fetch_sub(1);
    return {};
  }
  common::handlers::StoreResult<common::Entry> ReadEntry(std::int64_t, int) override {
    return ReadNext();
  }
  common::handlers::StoreResult<common::Entry> ReadPrev() override {
    return std::unexpected(common::handlers::StoreError::BOF());
  }

 private:
  std::shared_ptr<std::atomic<int>> open_;
};

// The entries of a vector, then the end of the store.
class VectorReader final : public CountedReader {
 public:
  VectorReader(std::vector<common::Entry> entries, std::shared_ptr<std::atomic<int>> open)
      : CountedReader(std::move(open)), entries_(std::move(entries)) {}
  common::handlers::StoreResult<common::Entry> ReadNext() override {
    if (next_ >= entries_.size()) {
      return std::unexpected(common::handlers::StoreError::EndOfFile());
    }
    return entries_[next_++];
  }

 private:
  std::vector<common::Entry> entries_;
  std::size_t next_ = 0;
};

// A load over `reader` as an EntryHandler gives it: the stream, or the error's message.
inline std::expected<common::EntryStream, std::string> LoadFrom(
    std::unique_ptr<common::handlers::JSONEntryReader> reader) {
  auto stream = common::detail::loadEntries(std::move(reader));
  if (!stream) return std::unexpected(stream.error().Message());
  return std::move(*stream);
}

class FakeEntryHandler final : public EntryHandler {
 public:
  std::vector<common::Entry> entries;
  std::optional<std::string> loadError;  // LoadEntries fails with this
  std::optional<std::string> fileError;  // File fails with this
  std::string path = "/var/log/brontavix/vek.store";
  bool throwOnLoad = false;  // LoadEntries throws, as a broken handler would
  // Reader stacks open now; 0 once every load has been released.
  std::shared_ptr<std::atomic<int>> openStreams = std::make_shared<std::atomic<int>>(0);

  std::expected<common::EntryStream, std::string> LoadEntries() override {
    if (throwOnLoad) throw std::runtime_error("secret internal detail");
    if (loadError) return std::unexpected(*loadError);
    return LoadFrom(std::make_unique<VectorReader>(entries, openStreams));
  }
  std::expected<std::string, std::string> File() override {
    if (fileError) return std::unexpected(*fileError);
    return path;
  }
};

// Four entries a day apart from 2021-07-01T00:00:00Z; entries 1 and 3 have level "error".
inline std::vector<common::Entry> FourEntries() {
  std::vector<common::Entry> out;
  for (int i = 0; i < 4; ++i) {
    common::Entry e;
    e.Time = *common::EntryTime::Parse("2021-07-0" + std::to_string(i + 1) + "T00:00:00Z");
    e.HoursSinceStart = 24 * i;
    e.ClusterName = "brontavix-west-1";
    e.ClusterGeneration = 11;
    e.ClusterStable = i != 2;
    e.NodeCount = 3;
    e.Level = i % 2 == 1 ? "error" : "info";
    e.MasterObjects = 1000 + i;
    e.UniqueDataBytes = 2000 + i;
    e.Namespaces = std::map<std::string, common::NamespaceEntry>{{"test", {1000 + i, 2000 + i}}};
    e.Errors =
        i % 2 == 1 ? std::vector<std::string>{"node <a> failed"} : std::vector<std::string>{};
    out.push_back(std::move(e));
  }
  return out;
}

// A missing store's load error (for FakeEntryHandler::loadError), and the message of the answer
// of a route that loads entries then.
inline constexpr const char* kMissingStore = "open /nowhere/vek.store: no such file or directory";
inline constexpr const char* kLoadFailure =
    "Failed to load entries: open /nowhere/vek.store: no such file or directory";

// Expects every (target, message) of `cases` to be answered `status` with the body
// {"error":"<message>"}.
template <std::size_t N>
void ExpectErrorAnswers(std::uint16_t port, unsigned status,
                        const std::pair<const char*, const char*> (&cases)[N]) {
  for (const auto& [target, message] : cases) {
    SCOPED_TRACE(target);
    HttpResult r = Get(port, target);
    EXPECT_EQ(r.status, status);
    std::string want = "{\"error\":";
    common::AppendJsonString(want, message);
    EXPECT_EQ(r.body, want + "}");
  }
}

// The body of an entries answer holding `picked` of `all`, in that order.
inline std::string EntriesBody(const std::vector<common::Entry>& all,
                               const std::vector<int>& picked) {
  std::string body = "{\"count\":" + std::to_string(picked.size()) + ",\"entries\":[";
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (i > 0) body += ",";
    body += common::EncodeEntry(all[static_cast<std::size_t>(picked[i])]);
  }
  return body + "]}";
}

// A server on 127.0.0.1 at a free port over `handler`, stopped on destruction.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<EntryHandler> handler, ServerLimits limits = {},
                      WebSecurity security = {}) {
    ServerConfig config;
    config.port = 0;
    config.listenAddress = "127.0.0.1";
    config.entryHandler = std::move(handler);
    config.outboundIp = [] { return std::expected<std::string, std::string>("127.0.0.1"); };
    config.limits = limits;
    config.security = std::move(security);
    auto server = NewServer(std::move(config));
    if (!server) {
      ADD_FAILURE() << "NewServer failed: " << server.error();
      return;
    }
    server_ = std::move(*server);
  }
  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
  HttpServer& Server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
};

}  // namespace vek::server::testing
