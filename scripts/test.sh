#!/usr/bin/env bash
# Builds vek and runs every test: the normal build by g++ (warnings are errors, benchmarks compiled,
# not run), then an AddressSanitizer + UndefinedBehaviorSanitizer build by clang-16 of the tests
# and the coverage-guided fuzz targets, with a short smoke run of each target.
#   scripts/test.sh          both builds
#   scripts/test.sh normal   only the normal build
#   scripts/test.sh asan     only the sanitizer build
#   scripts/test.sh tsan     a ThreadSanitizer build of the tests (not part of the default run)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs="${VEK_JOBS:-$(nproc)}"
what="${1:-all}"

run_build() {  # run_build <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" ${VEK_CMAKE_ARGS:-}
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

case "$what" in
  all | normal)
    run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_BENCH=ON -DVEK_WERROR=ON ;;&
  all | asan)
    run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
      -DCMAKE_CXX_COMPILER=clang++-16 -DVEK_SANITIZE=address,undefined -DVEK_BUILD_FUZZ=ON ;;
  tsan)
    run_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE=thread ;;
  normal) ;;
  *)
    echo "usage: $0 [all|normal|asan|tsan]" >&2
    exit 2 ;;
esac
echo "scripts/test.sh: all tests passed ($what)"
