// Writes a reproducible benchmark store: N entries shaped like the agent's (hourly times, two
// namespaces, one entry in seven at level "error" with node errors), through the real writer
// stack, so the lines are exactly what the agent would append. Optionally also writes the same
// entries as plaintext JSON lines, the input of the reference tools (jq).
//
//   store_gen STORE [N] [PLAIN]     N defaults to 100000
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/entry.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "log/logger.h"

namespace {

using namespace vek::common;

constexpr std::int64_t kT0 = 1625264789;  // 2021-07-02T22:26:29Z

// A small deterministic generator, so every run writes the same store.
std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

Entry makeEntry(std::int64_t i, std::uint64_t& rng) {
  Entry e;
  e.Time.instant = std::chrono::sys_seconds{std::chrono::seconds{kT0 + 3600 * i}};
  e.Time.offsetSeconds = -7 * 3600;
  e.HoursSinceStart = i % 9000;
  e.ClusterName = "brontavix-prod-west-1";
  e.ClusterGeneration = 1042 + i / 500;
  e.ClusterStable = i % 11 != 0;
  e.NodeCount = 5;
  const bool failed = i % 7 == 3;
  std::map<std::string, NamespaceEntry> namespaces;
  std::int64_t objects = 0, bytes = 0;
  for (const char* name : {"events", "users"}) {
    NamespaceEntry ns;
    ns.MasterObjects = 1'000'000 + static_cast<std::int64_t>(next(rng) % 90'000'000);
    ns.UniqueDataBytes = ns.MasterObjects * (200 + static_cast<std::int64_t>(next(rng) % 800));
    objects += ns.MasterObjects;
    bytes += ns.UniqueDataBytes;
    namespaces.emplace(name, ns);
  }
  e.MasterObjects = objects;
  e.UniqueDataBytes = bytes;
  e.Namespaces = std::move(namespaces);
  e.Errors.emplace();
  if (failed) {
    e.Errors->push_back("10.0.3.12:3000: i/o timeout");
    e.Errors->push_back("namespace events: no statistics from 10.0.3.12:3000");
  }
  e.Level = failed ? "error" : "info";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s STORE [N] [PLAIN]\n", argv[0]);
    return 2;
  }
  vek::log::Default().SetOutput(std::make_shared<vek::log::DiscardWriter>());
  const std::string store = argv[1];
  const std::int64_t n = argc > 2 ? std::atoll(argv[2]) : 100'000;
  ::unlink(store.c_str());
  handlers::json::JSONEntryWriter writer(std::make_unique<handlers::cipher::CipherEntryWriter>(
      std::make_unique<handlers::file::FileHandler>(store, handlers::file::kWriterFlags)));
  if (!writer.Open()) return 1;
  std::FILE* plain = argc > 3 ? std::fopen(argv[3], "w") : nullptr;
  if (argc > 3 && plain == nullptr) return 1;
  std::uint64_t rng = 0x9E3779B97F4A7C15ull;
  for (std::int64_t i = 0; i < n; ++i) {
    Entry e = makeEntry(i, rng);
    if (!writer.WriteEntry(e)) return 1;
    if (plain) std::fprintf(plain, "%s\n", EncodeEntry(e).c_str());
  }
  if (plain) std::fclose(plain);
  return writer.Close() ? 0 : 1;
}
