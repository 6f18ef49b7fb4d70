#!/usr/bin/env bash
# Runs the benchmarks on an optimised build (build-bench): program start-up timed with hyperfine
# against /bin/true as the reference of the same run, then every Google Benchmark program.
#   scripts/bench.sh            everything
#   scripts/bench.sh startup    only the start-up timings
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_BENCH=ON \
  -DVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${VEK_JOBS:-$(nproc)}"

vek=build-bench/src/vek
hyperfine -N --warmup 10 --runs 200 --export-markdown build-bench/startup.md \
  "/bin/true" "$vek --help" "$vek -V" "$vek log --help"

[ "${1:-all}" = startup ] && exit 0
for bench in $(find build-bench/bench -type f -perm -u+x -name '*_bench' | sort); do
  echo "== $bench"
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
