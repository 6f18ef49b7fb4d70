// Fuzzes the query API behind the HTTP layer: a hostile request target (path, percent escapes,
// any number of parameters, index and time bounds, key/value filters) runs through the real
// router, middleware and routes over a small encrypted store. Every request must be answered
// with a status the API gives for bad input or success, never 500, and a JSON answer must be
// one valid JSON document.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/entry.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/loader.h"
#include "fuzz_check.h"
#include "quiet_log.h"
#include "server/handler.h"
#include "server/log_middleware.h"
#include "server/router.h"
#include "support/memfs/mem_filesystem.h"

namespace {

using namespace vek;
namespace handlers = common::handlers;

constexpr const char* kStore = "/var/log/brontavix/vek.store";

// Twelve hourly entries, every third one an error entry, in an encrypted in-memory store.
std::shared_ptr<handlers::file::MemFS> makeStore() {
  auto fs = std::make_shared<handlers::file::MemFS>();
  handlers::json::JSONEntryWriter writer(std::make_unique<handlers::cipher::CipherEntryWriter>(
      std::make_unique<handlers::file::FileHandler>(kStore, handlers::file::kWriterFlags, fs)));
  Check(writer.Open().has_value());
  for (int i = 0; i < 12; ++i) {
    common::Entry e;
    e.Time = *common::EntryTime::Parse("2021-07-01T" + std::string(i < 10 ? "0" : "") +
                                       std::to_string(i) + ":00:00Z");
    e.HoursSinceStart = i;
    e.ClusterName = "brontavix-west-1";
    e.ClusterGeneration = 11;
    e.ClusterStable = i % 2 == 0;
    e.NodeCount = 3;
    e.Level = i % 3 == 2 ? "error" : "info";
    e.MasterObjects = 1000 + i;
    e.UniqueDataBytes = 4096 * i;
    e.Namespaces = std::map<std::string, common::NamespaceEntry>{{"test", {i, 2 * i}}};
    e.Errors =
        i % 3 == 2 ? std::vector<std::string>{"node BB9 failed"} : std::vector<std::string>{};
    Check(writer.WriteEntry(e).has_value());
  }
  Check(writer.Close().has_value());
  return fs;
}

class MemEntryHandler final : public server::EntryHandler {
 public:
  explicit MemEntryHandler(std::shared_ptr<handlers::file::MemFS> fs) : fs_(std::move(fs)) {}
  std::expected<common::EntryStream, std::string> LoadEntries() override {
    auto stream = common::LoadEntries(kStore, fs_);
    if (!stream) return std::unexpected(stream.error().Message());
    return std::move(*stream);
  }
  std::expected<std::string, std::string> File() override { return std::string(kStore); }

 private:
  std::shared_ptr<handlers::file::MemFS> fs_;
};

const server::Router& router() {
  static const server::Router* r = [] {
    auto* made = new server::Router();
    made->Use(server::Recovery());
    made->Use(server::logMiddleware());
    server::NewHandler(*made, std::make_shared<MemEntryHandler>(makeStore()),
                       R"({"swagger":"2.0","paths":{}})");
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server::Request request;
  request.method = "GET";
  request.target.assign(reinterpret_cast<const char*>(data), size);
  request.clientIp = "127.0.0.1";
  server::Response response = router().Handle(request);

  switch (response.status) {
    case 200:
    case 301:
    case 302:
    case 307:
    case 308:
    case 400:
    case 404:
      break;
    default:
      Check(false);
  }
  Check(!response.spooled);  // a twelve-entry answer is never spooled
  if (response.contentType.starts_with("application/json") && !response.body.empty()) {
    static simdjson::dom::parser parser;
    simdjson::padded_string padded(response.body);
    simdjson::dom::element doc;
    Check(parser.parse(padded).get(doc) == simdjson::SUCCESS);
  }
  return 0;
}
