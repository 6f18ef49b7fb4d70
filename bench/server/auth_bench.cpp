// Basic authentication per request: a remembered credential (one HMAC-SHA256 and a constant-time
// comparison) against a full bcrypt check at cost 10 (the exporters' usual cost), the parse of
// the header alone as the floor, and the refusal of a request without a credential; and the
// time refusals take, which must not tell one user from another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <variant>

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

// How long a refused credential takes to be answered, a wrong password held back to its
// `notBefore` as the server holds it: users of bcrypt costs 4, 5 and 6 (the decoy costs 6), and
// the passwords bcrypt refuses without hashing. Every kind should take the same time, so that
// the answer's time tells nothing of which users exist. 200 samples each; the medians are
// compared by bench/rows.d/20-auth.sh.
const std::map<std::string, std::string>& TimingUsers() {
  static const auto* users =
      new std::map<std::string, std::string>{{"cost4", BcryptHash("right-4", "$2b$", 4)},
                                             {"cost5", BcryptHash("right-5", "$2b$", 5)},
                                             {"cost6", BcryptHash("right-6", "$2b$", 6)}};
  return *users;
}

struct RefusalKind {
  const char* name;
  std::string user;
  std::string password;
};

const std::vector<RefusalKind>& RefusalKinds() {
  static const auto* kinds = new std::vector<RefusalKind>{
      {"unknown user", "mallory", "guess"},
      {"cost 4 user, wrong password", "cost4", "guess"},
      {"cost 5 user, wrong password", "cost5", "guess"},
      {"cost 6 user, wrong password", "cost6", "guess"},
      {"cost 4 user, a zero byte", "cost4", std::string("right-4\0", 8)},
      {"unknown user, 600 bytes", "mallory", std::string(600, 'x')},
      {"cost 4 user, 512 bytes", "cost4", std::string(512, 'x')},
      {"cost 6 user, 100 bytes", "cost6", std::string(100, 'x')},
      // Once more, after the passwords bcrypt refuses: they must not have shortened the time
      // the decoy's check is known to take.
      {"cost 4 user, wrong password, after those", "cost4", "guess again"},
  };
  return *kinds;
}

void BM_RefusalTime(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static const auto auth = std::make_shared<vek::server::BasicAuth>(TimingUsers());
  const RefusalKind& kind = RefusalKinds()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kind.name);
  const Headers headers = {{"Authorization", BasicAuthorization(kind.user, kind.password)}};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto step = auth->Begin(headers);
    auto* pending = std::get_if<vek::server::PendingCheck>(&step);
    if (pending == nullptr) {
      state.SkipWithError("answered without a check");
      break;
    }
    const auto verdict = auth->Finish(*pending);
    std::this_thread::sleep_until(verdict.notBefore);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_RefusalTime)
    ->DenseRange(0, 8)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
