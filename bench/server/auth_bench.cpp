// Basic authentication per request: a remembered credential (one HMAC-SHA256 and a constant-time
// comparison) against a full bcrypt check at cost 10 (the exporters' usual cost), the parse of
// the header alone as the floor, and the refusal of a request without a credential.
#include <benchmark/benchmark.h>

#include "server/basic_auth.h"
#include "testutil/basic_credentials.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using vek::testutil::BasicAuthorization;
using vek::testutil::BcryptHash;

const std::string kPassword = "scrape-password-1234";
const Headers kHeaders = {{"Host", "127.0.0.1:8080"},
                          {"User-Agent", "Prometheus/2.42.0"},
                          {"Authorization", BasicAuthorization("prometheus", kPassword)}};

void BM_ParseHeaderOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vek::server::ParseBasicAuthorization(kHeaders[2].second));
  }
}
BENCHMARK(BM_ParseHeaderOnly);

void BM_CheckRemembered(benchmark::State& state) {
  auto auth = std::make_shared<vek::server::BasicAuth>(
      std::map<std::string, std::string>{{"prometheus", BcryptHash(kPassword, "$2y$", 10)}});
  if (!auth->Check(kHeaders)) state.SkipWithError("first check failed");
  for (auto _ : state) benchmark::DoNotOptimize(auth->Check(kHeaders));
}
BENCHMARK(BM_CheckRemembered)->Threads(1)->Threads(4);

// Without the memory: every request pays the bcrypt check, as a first request does. Each
// iteration checks on a fresh object (made outside the timing), so nothing is remembered.
void BM_CheckNotRemembered(benchmark::State& state) {
  const std::string hash =
      BcryptHash(kPassword, "$2y$", static_cast<unsigned long>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_shared<vek::server::BasicAuth>(
        std::map<std::string, std::string>{{"prometheus", hash}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh->Check(kHeaders));
  }
}
BENCHMARK(BM_CheckNotRemembered)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_CheckMissing(benchmark::State& state) {
  auto auth = std::make_shared<vek::server::BasicAuth>(
      std::map<std::string, std::string>{{"prometheus", BcryptHash(kPassword, "$2y$", 10)}});
  const Headers none = {{"Host", "127.0.0.1:8080"}};
  for (auto _ : state) benchmark::DoNotOptimize(auth->Check(none));
}
BENCHMARK(BM_CheckMissing);

}  // namespace

BENCHMARK_MAIN();
