// Writes a store for the browser tests and the metrics tests through the real writer stack:
// N hourly entries, the last at END (seconds since the epoch), with two namespaces whose figures
// follow a formula the tests repeat:
//   entry i: alpha = {objects 1000 + i, bytes (1000 + i) * 100},
//            beta  = {objects 500 + 2i, bytes (500 + 2i) * 300}, totals their sums;
//   every tenth entry (i % 10 == 9) has level "error" and two errors "node 127.0.0.1:3000:
//   timeout <i>" and "namespace beta: no statistics <i>"; its cluster is unstable.
//
//   with SPIKE, entry SPIKE has fifty times its alpha bytes (and totals to match): a peak that a
//   reduced series must keep.
//
//   with GAPS (1), every entry i % 10 == 5 is a failed measurement: -1 totals, no namespaces,
//   level "error" and the error "no node <i>", named "N/A" with no node when i % 20 == 5; and
//   stored as versions before 1.3.0 did (zero totals, no namespaces, level "error") when
//   i % 20 == 15.
//
//   make_store STORE N END [SPIKE [GAPS]]      an empty file for N = 0; SPIKE -1 for none
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/entry.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace vek::common;
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s STORE N END [SPIKE [GAPS]]\n", argv[0]);
    return 2;
  }
  vek::log::Default().SetOutput(std::make_shared<vek::log::DiscardWriter>());
  const std::string path = argv[1];
  const long n = std::atol(argv[2]);
  const long long end = std::atoll(argv[3]);
  const long spike = argc >= 5 ? std::atol(argv[4]) : -1;
  const bool gaps = argc == 6 && std::atol(argv[5]) == 1;
  std::filesystem::remove(path);
  std::ofstream(path).close();
  handlers::json::JSONEntryWriter writer(std::make_unique<handlers::cipher::CipherEntryWriter>(
      std::make_unique<handlers::file::FileHandler>(path, handlers::file::kWriterFlags)));
  if (!writer.Open()) return 1;
  for (long i = 0; i < n; ++i) {
    const bool failed = i % 10 == 9;
    const std::int64_t alpha = 1000 + i, beta = 500 + 2 * i;
    const std::int64_t alphaBytes = alpha * 100 * (i == spike ? 50 : 1);
    std::vector<std::string> errors;
    if (failed) {
      errors = {"node 127.0.0.1:3000: timeout " + std::to_string(i),
                "namespace beta: no statistics " + std::to_string(i)};
    }
    Entry e =
        NewEntry({.takenAt = std::chrono::system_clock::time_point(
                      std::chrono::seconds(end - 3600LL * (n - 1 - i))),
                  .cluster = "browser-test",
                  .generation = 40 + i / 24,
                  .stable = !failed,
                  .numNodes = 3,
                  .hoursRunning = i,
                  .numMasterObjects = alpha + beta,
                  .uniqueData = alphaBytes + beta * 300,
                  .perNamespace = {{"alpha", {alpha, alphaBytes}}, {"beta", {beta, beta * 300}}},
                  .errorTexts = std::move(errors)});
    if (gaps && i % 10 == 5) {
      e.Level = "error";
      e.Errors = std::vector<std::string>{"no node " + std::to_string(i)};
      e.Namespaces = std::map<std::string, NamespaceEntry>{};
      const bool gone = i % 20 == 5;
      e.MasterObjects = e.UniqueDataBytes = gone ? -1 : 0;
      if (gone) {
        e.ClusterName = "N/A";
        e.NodeCount = 0;
        e.ClusterGeneration = -1;
      }
    }
    if (!writer.WriteEntry(e)) return 1;
  }
  return writer.Close() ? 0 : 1;
}
