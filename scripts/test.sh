#!/usr/bin/env bash
# Builds vek and runs every test: the normal build (with benchmarks compiled, not run), then an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the tests with short fuzzing smoke runs.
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
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

case "$what" in
  all | normal)
    run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_BENCH=ON ;;&
  all | asan)
    run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=address,undefined \
      -DVEK_BUILD_FUZZ=ON ;;
  tsan)
    run_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE=thread ;;
  normal) ;;
  *)
    echo "usage: $0 [all|normal|asan|tsan]" >&2
    exit 2 ;;
esac
echo "scripts/test.sh: all tests passed ($what)"
