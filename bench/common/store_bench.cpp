// Loading and filtering a store of 10,000 encrypted entries (in memory and on disk), and
// encoding, encrypting and appending one entry.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "common/handlers/cipher/aes_cbc.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/loader.h"
#include "log/logger.h"
#include "support/memfs/mem_filesystem.h"

namespace {

using namespace vek::common;
using namespace vek::common::handlers;

constexpr int kEntries = 10000;
constexpr std::int64_t kT0 = 1625264789;

Entry makeEntry(int i) {
  Entry e;
  e.Time.instant = std::chrono::sys_seconds{std::chrono::seconds{kT0 + 3600 * i}};
  e.Time.offsetSeconds = -7 * 3600;
  e.HoursSinceStart = i;
  e.ClusterName = "brontavix-west-1";
  e.ClusterGeneration = 11 + i / 100;
  e.ClusterStable = i % 7 != 0;
  e.NodeCount = 3;
  e.Level = i % 10 == 0 ? "error" : "info";
  e.MasterObjects = 99879 + i;
  e.UniqueDataBytes = 349576 + 17 * i;
  e.Namespaces = std::map<std::string, NamespaceEntry>{{"test", {99879, 349576}},
                                                       {"users", {1234 + i, 98765}}};
  e.Errors =
      i % 10 == 0 ? std::vector<std::string>{"10.0.0.2:3000: timeout"} : std::vector<std::string>{};
  return e;
}

void quietLog() { vek::log::Default().SetOutput(std::make_shared<vek::log::DiscardWriter>()); }

std::unique_ptr<JSONEntryWriter> writerStack(const std::string& path,
                                             std::shared_ptr<file::FileSystem> fs) {
  return std::make_unique<json::JSONEntryWriter>(std::make_unique<cipher::CipherEntryWriter>(
      std::make_unique<file::FileHandler>(path, file::kWriterFlags, std::move(fs))));
}

void fillStore(const std::string& path, std::shared_ptr<file::FileSystem> fs) {
  auto w = writerStack(path, std::move(fs));
  if (!w->Open()) std::abort();
  for (int i = 0; i < kEntries; ++i) {
    if (!w->WriteEntry(makeEntry(i))) std::abort();
  }
  (void)w->Close();
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vek-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::vector<std::shared_ptr<const filters::Filter>> chain() {
  auto range = filters::NewTimeRange(std::nullopt, std::nullopt);
  return {std::make_shared<filters::IndexRange>(0, INT64_MAX),
          std::make_shared<filters::TimeRange>(*range),
          std::make_shared<filters::JSONFilter>("level", std::string("info"), "==")};
}

// Arg 0: the in-memory file system; 1: a file on disk.
void BM_LoadAndFilter10k(benchmark::State& state) {
  quietLog();
  std::shared_ptr<file::FileSystem> fs;
  std::string dir, path = "/store/vek.store";
  if (state.range(0) == 0) {
    fs = std::make_shared<file::MemFS>();
  } else {
    fs = file::DefaultFileSystem();
    dir = tempDir();
    path = dir + "/vek.store";
  }
  fillStore(path, fs);
  const auto filters = chain();
  std::size_t kept = 0;
  for (auto _ : state) {
    auto stream = LoadEntries(path, fs);
    if (!stream) std::abort();
    kept = FilterEntries(*stream, filters).size();
    benchmark::DoNotOptimize(kept);
  }
  if (kept != kEntries - kEntries / 10) std::abort();
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["kept"] = static_cast<double>(kept);
  if (!dir.empty()) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadAndFilter10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reader stack alone, on the calling thread: read, decrypt and decode every line.
void BM_ReadStack10k(benchmark::State& state) {
  quietLog();
  auto fs = std::make_shared<file::MemFS>();
  fillStore("/s", fs);
  for (auto _ : state) {
    json::JSONEntryReader r(std::make_unique<cipher::CipherEntryReader>(
        std::make_unique<file::FileHandler>("/s", file::kReaderFlags, fs)));
    if (!r.Open()) std::abort();
    int n = 0;
    while (auto e = r.ReadNext()) ++n;
    if (n != kEntries) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReadStack10k)->Unit(benchmark::kMillisecond);

// Load + filter on one core: the forward scan of the reader stack (read in blocks, decrypt,
// decode) and the filter chain on the calling thread, over a store file on disk. Reports the
// store's bytes per second.
void BM_ScanAndFilterOneCore10k(benchmark::State& state) {
  quietLog();
  std::string dir = tempDir();
  std::string path = dir + "/vek.store";
  fillStore(path, file::DefaultFileSystem());
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  const auto filters = chain();
  for (auto _ : state) {
    json::JSONEntryReader r(std::make_unique<cipher::CipherEntryReader>(
        std::make_unique<file::FileHandler>(path, file::kReaderFlags)));
    if (!r.Open()) std::abort();
    std::int64_t index = 0, kept = 0;
    while (auto e = r.ScanNext()) {
      int verdict = filters::kKeep;
      for (const auto& f : filters) {
        if ((verdict = f->Apply(index, *e)) != filters::kKeep) break;
      }
      kept += verdict == filters::kKeep;
      ++index;
    }
    if (index != kEntries || kept != kEntries - kEntries / 10) std::abort();
    (void)r.Close();
  }
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScanAndFilterOneCore10k)->Unit(benchmark::kMillisecond);

// One entry through JSON, the cipher and the file: with the chain held open, and with the
// open/write/close cycle of one measurement.
void BM_AppendEntry(benchmark::State& state) {
  quietLog();
  std::string dir = tempDir();
  std::string path = dir + "/vek.store";
  const Entry e = makeEntry(1);
  const bool cycle = state.range(0) == 1;
  auto held = writerStack(path, file::DefaultFileSystem());
  if (!held->Open()) std::abort();
  for (auto _ : state) {
    if (cycle) {
      auto w = writerStack(path, file::DefaultFileSystem());
      if (!w->Open() || !w->WriteEntry(e) || !w->Close()) std::abort();
    } else if (!held->WriteEntry(e)) {
      std::abort();
    }
  }
  (void)held->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The layers without the file: encode, pad, encrypt, hex.
void BM_EncodeEncrypt(benchmark::State& state) {
  std::string key, iv;
  cipher::DecodeHex(vek::build::kStoreKeyHex, key);
  cipher::DecodeHex(vek::build::kStoreIvHex, iv);
  auto aes = std::move(*cipher::AesCbc::New(key, iv));
  const Entry e = makeEntry(1);
  for (auto _ : state) {
    auto line = cipher::EncryptEntry(*aes, EncodeEntry(e));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeEncrypt)->Unit(benchmark::kMicrosecond);

}  // namespace

// AES-128-CBC over 8 KiB in place, as the store's cipher runs it (decryption: one ECB pass and
// our own chaining; encryption: the library's CBC). Comparable with
// `openssl speed -evp aes-128-cbc [-decrypt] -bytes 8192`.
void BM_AesCbc8KiB(benchmark::State& state) {
  const bool decrypt = state.range(0) == 1;
  auto aes = cipher::AesCbc::New("0123456789abcdef", "fedcba9876543210");
  if (!aes) std::abort();
  std::string data(8192, 'x');
  for (auto _ : state) {
    auto done = decrypt ? (*aes)->Decrypt(data.data(), data.size()) : (*aes)->Encrypt(data);
    if (!done) std::abort();
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
  state.SetLabel(decrypt ? "decrypt" : "encrypt");
}
BENCHMARK(BM_AesCbc8KiB)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
