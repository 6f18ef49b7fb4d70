// Basic authentication per request: a remembered credential (one HMAC-SHA256 and a constant-time
// comparison) against a full bcrypt check at cost 10 (the exporters' usual cost), the parse of
// the header alone as the floor, and the refusal of a request without a credential.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/evp.h>

#include "server/basic_auth.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string hashOf(const std::string& password, unsigned long cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2y$", cost, nullptr, 0, setting, sizeof setting);
  crypt_data data{};
  return crypt_r(password.c_str(), setting, &data);
}

std::string basic(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

const std::string kPassword = "scrape-password-1234";
const Headers kHeaders = {{"Host", "127.0.0.1:8080"},
                          {"User-Agent", "Prometheus/2.42.0"},
                          {"Authorization", basic("prometheus", kPassword)}};

void BM_ParseHeaderOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vek::server::ParseBasicAuthorization(kHeaders[2].second));
  }
}
BENCHMARK(BM_ParseHeaderOnly);

void BM_CheckRemembered(benchmark::State& state) {
  auto auth = std::make_shared<vek::server::BasicAuth>(
      std::map<std::string, std::string>{{"prometheus", hashOf(kPassword, 10)}});
  if (!auth->Check(kHeaders)) state.SkipWithError("first check failed");
  for (auto _ : state) benchmark::DoNotOptimize(auth->Check(kHeaders));
}
BENCHMARK(BM_CheckRemembered)->Threads(1)->Threads(4);

// Without the memory: every request pays the bcrypt check, as a first request does. Each
// iteration checks on a fresh object (made outside the timing), so nothing is remembered.
void BM_CheckNotRemembered(benchmark::State& state) {
  const std::string hash = hashOf(kPassword, static_cast<unsigned long>(state.range(0)));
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
      std::map<std::string, std::string>{{"prometheus", hashOf(kPassword, 10)}});
  const Headers none = {{"Host", "127.0.0.1:8080"}};
  for (auto _ : state) benchmark::DoNotOptimize(auth->Check(none));
}
BENCHMARK(BM_CheckMissing);

}  // namespace

BENCHMARK_MAIN();
