#!/usr/bin/env bash
# Builds vek and runs every test: the normal build by g++ (warnings are errors, benchmarks compiled,
# not run), then an AddressSanitizer + UndefinedBehaviorSanitizer build by clang-16 of the tests
# and the coverage-guided fuzz targets, with a short smoke run of each target, then a
# ThreadSanitizer build of the programs labelled `threads` (server, client library, command and
# scheduler tests) and their run.
#   scripts/test.sh          all three (what CI runs)
#   scripts/test.sh normal   only the normal build
#   scripts/test.sh asan     only the sanitizer build
#   scripts/test.sh tsan     only the ThreadSanitizer build and run
# It ends with a table of each build's steps and labels: tests run and seconds (a label's
# seconds are the sum of its tests' own times), beside the budget of each in .ci/budget. A test
# that fails, or a step or label over its budget (or without one), fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs="${VEK_JOBS:-$(nproc)}"
what="${1:-all}"
read -ra extra_args <<<"${VEK_CMAKE_ARGS:-}"
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
results=()  # <build>:<dir> of each ctest run, for the table
failed=0

timed() {  # timed <build> <step> <command...>: runs the command, records its wall seconds
  local build=$1 step=$2 start
  shift 2
  start=$(date +%s)
  "$@"
  echo "$build $step $(($(date +%s) - start))" >>"$times_file"
}

run_tests() {  # run_tests <build> <dir> <ctest args...>
  local build=$1 dir=$2 start status=0
  shift 2
  start=$(date +%s)
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 \
    --output-junit "$PWD/$dir/ctest-results.xml" "$@" || status=$?
  echo "$build tests $(($(date +%s) - start))" >>"$times_file"
  ctest --test-dir "$dir" --show-only=json-v1 >"$dir/ctest-tests.json"
  results+=("$build:$dir")
  if [ "$status" -ne 0 ]; then
    echo "scripts/test.sh: tests of the $build build failed" >&2
    failed=1
  fi
}

run_build() {  # run_build <build> <dir> <cmake args...>
  local build=$1 dir=$2
  shift 2
  timed "$build" configure cmake -S . -B "$dir" -G Ninja "$@" "${extra_args[@]}"
  timed "$build" compile cmake --build "$dir" -j "$jobs"
  run_tests "$build" "$dir"
}

run_tsan() {
  local dir=build-tsan targets
  # -O1 with line tables only: reports keep their file and line, and the build takes about half
  # the time of -O2 -g, which is what keeps it inside the CI budget.
  timed tsan configure cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVEK_SANITIZE=thread "${extra_args[@]}"
  mapfile -t targets < <(grep -v '^$' "$dir/thread_tests.txt")
  timed tsan compile cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    run_tests tsan "$dir" -L threads
}

case "$what" in
  all | normal)
    run_build normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_BENCH=ON \
      -DVEK_WERROR=ON ;;&
  all | asan)
    run_build asan build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
      -DCMAKE_CXX_COMPILER=clang++-16 -DVEK_SANITIZE=address,undefined -DVEK_BUILD_FUZZ=ON ;;&
  all | tsan)
    run_tsan ;;
  normal | asan) ;;
  *)
    echo "usage: $0 [all|normal|asan|tsan]" >&2
    exit 2 ;;
esac
python3 scripts/test_table.py --budget .ci/budget --times "$times_file" "${results[@]}" || failed=1
if [ "$failed" -ne 0 ]; then
  echo "scripts/test.sh: FAILED ($what)" >&2
  exit 1
fi
echo "scripts/test.sh: all tests passed, every label within its budget ($what)"
