// The cluster client against simulated clusters of 3, 32 and 128 nodes with 8 namespaces each:
// time to construct a client (stabilised), duration of one tend pass (steady, and after a
// partition generation change that makes every node's table be read again), and the threads
// and memory the client adds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "brontavix/client.h"
#include "brontavix/cluster_fixture.h"
#include "bxsim/cluster.h"

namespace {

using namespace std::chrono_literals;

using brontavix::testing_util::ThreadCount;

// Resident memory of the process in bytes.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// One simulated cluster per size, kept for the whole run.
bxsim::Cluster& simulated(int nodes) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<bxsim::Cluster>> clusters;
  std::lock_guard lock(mu);
  auto& c = clusters[nodes];
  if (!c) {
    bxsim::ClusterOptions o;
    for (int i = 0; i < 8; ++i) {
      o.namespaces.push_back({"ns" + std::to_string(i), 2, {{"master_objects", "1000"}}});
    }
    c = std::make_unique<bxsim::Cluster>(o);
    if (!c->AddNodes(nodes) || !c->Start()) std::abort();
  }
  return *c;
}

brontavix::ClientPolicy policy(std::chrono::nanoseconds tendInterval) {
  brontavix::ClientPolicy p = brontavix::NewClientPolicy();
  p.Timeout = 10s;
  p.TendInterval = tendInterval;
  return p;
}

std::vector<brontavix::Host> seed(bxsim::Cluster& sim) {
  return {brontavix::NewHost("127.0.0.1", sim.Nodes().front()->Port())};
}

void BM_ClientConstruction(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  bxsim::Cluster& sim = simulated(nodes);
  double threads = 0;
  double memory = 0;
  for (auto _ : state) {
    const int threadsBefore = ThreadCount();
    const double memoryBefore = residentBytes();
    auto made = brontavix::Client::NewClientWithPolicyAndHost(policy(10min), seed(sim));
    if (!made || (*made)->GetNodes().size() != static_cast<std::size_t>(nodes)) {
      state.SkipWithError("client did not find every node");
      break;
    }
    std::unique_ptr<brontavix::Client> client = std::move(*made);
    state.PauseTiming();
    threads = ThreadCount() - threadsBefore;
    memory = residentBytes() - memoryBefore;
    client->Close();
    client.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
  // Threads of the process while the client idles between passes: the client's tend thread and
  // the simulated nodes' threads serving its tend connections.
  state.counters["threads_added"] = threads;
  state.counters["rss_added_bytes"] = memory;
}

void tendPass(benchmark::State& state, bool changed) {
  const int nodes = static_cast<int>(state.range(0));
  bxsim::Cluster& sim = simulated(nodes);
  auto made = brontavix::Client::NewClientWithPolicyAndHost(policy(10ms), seed(sim));
  if (!made) {
    state.SkipWithError("no client");
    return;
  }
  std::unique_ptr<brontavix::Client> client = std::move(*made);
  brontavix::Cluster& cluster = client->Cluster();
  std::atomic<std::int64_t> startNs{0};
  cluster.SetPassHook(
      [&] { startNs.store(std::chrono::steady_clock::now().time_since_epoch().count()); });
  int peakThreads = 0;
  for (auto _ : state) {
    if (changed) sim.BumpGenerations();
    const std::int64_t count = cluster.TendCount();
    // The pass that starts after the change.
    if (!cluster.WaitForTendCount(count + 2, 60s)) {
      state.SkipWithError("no tend pass");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(cluster.LastPassDuration()).count());
    peakThreads = std::max(peakThreads, ThreadCount());
  }
  state.counters["nodes"] = nodes;
  state.counters["process_threads"] = peakThreads;
  client->Close();
}

void BM_TendPassSteady(benchmark::State& state) { tendPass(state, false); }
void BM_TendPassPartitionsChanged(benchmark::State& state) { tendPass(state, true); }

BENCHMARK(BM_ClientConstruction)->Arg(3)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TendPassSteady)
    ->Arg(3)
    ->Arg(32)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TendPassPartitionsChanged)
    ->Arg(3)
    ->Arg(32)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
