// Info round trips through a Connection against the simulated node on loopback, and the parsing
// of a 64 KiB answer. Allocations made by the benchmark thread are counted per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "brontavix/connection.h"
#include "brontavix/info.h"
#include "bxsim/node.h"

namespace {

// Allocations of the calling thread only: the simulated node's threads do not count.
thread_local std::size_t tAllocations = 0;

}  // namespace

// GCC pairs its built-in knowledge of operator new with free() and warns; these replacements
// allocate with malloc, so free is the matching call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

struct Fixture {
  bxsim::Node node;
  std::unique_ptr<brontavix::Connection> conn;

  Fixture() {
    node.SetSecurity(false);
    node.SetInfo("build", "7.0.0.1");
    node.SetInfo("statistics", std::string(200, 's'));
    if (auto s = node.Start(); !s) std::abort();
    auto c = brontavix::Connection::NewConnection(brontavix::NewClientPolicy(),
                                                  brontavix::NewHost("127.0.0.1", node.Port()));
    if (!c) std::abort();
    conn = std::move(*c);
  }
};

void BM_InfoRoundTrip(benchmark::State& state) {
  Fixture f;
  std::size_t allocations = 0;
  for (auto _ : state) {
    f.conn->SetTimeout(brontavix::Connection::Clock::now() + 2s, 2s);
    const std::size_t before = tAllocations;
    auto info = brontavix::Info::newInfo(*f.conn, {"build"});
    allocations += tAllocations - before;
    if (!info) {
      state.SkipWithError(info.error()->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(info->msg.Data.data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InfoRoundTrip)->UseRealTime();

void BM_RequestInfoParsed(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.conn->SetTimeout(brontavix::Connection::Clock::now() + 2s, 2s);
    auto m = f.conn->RequestInfo({"build", "statistics"});
    if (!m) {
      state.SkipWithError(m.error()->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(m->size());
  }
}
BENCHMARK(BM_RequestInfoParsed)->UseRealTime();

// A 64 KiB answer shaped like namespace statistics: many "name\tk=v;k=v..." lines.
std::string answer64k() {
  std::string out;
  for (int i = 0; out.size() < 65536; ++i) {
    std::string line = "namespace/ns" + std::to_string(i) + "\t";
    for (int k = 0; k < 12; ++k)
      line += "stat_" + std::to_string(k) + "=" + std::to_string(k * i) + ";";
    line += "\n";
    out += line;
  }
  out.resize(65536);
  return out;
}

void BM_ParseMultiResponse64KiB(benchmark::State& state) {
  brontavix::Info info;
  const std::string text = answer64k();
  info.msg.Data.assign(text.begin(), text.end());
  for (auto _ : state) {
    auto m = info.parseMultiResponse();
    benchmark::DoNotOptimize(m.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_ParseMultiResponse64KiB);

}  // namespace

BENCHMARK_MAIN();
