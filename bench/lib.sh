# shellcheck shell=bash disable=SC2034  # the functions set variables for their caller
# What the benchmark scripts share (sourced from the repository's root by metrics.sh,
# store_read.sh, export.sh and run): the Release build, a folder with an empty configuration
# file, the 100,000-entry store and the simulated cluster of the demo.

# bench_build BUILD_DIR TARGET...: configures BUILD_DIR as a Release tree with the benchmarks
# (no tests) when its vek or store_gen is missing, then builds the targets. Sets $vek, the
# absolute path of the built program.
bench_build() {
  local build="$1"
  shift
  if [ ! -x "$build/src/vek" ] || [ ! -x "$build/bench/common/store_gen" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_BENCH=ON \
      -DVEK_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target "$@" -j "${VEK_JOBS:-$(nproc)}" >/dev/null
  vek="$PWD/$build/src/vek"
}

# bench_workdir DIR: makes DIR with an empty configuration file, DIR/empty.conf, that every run
# of vek names, so that the machine's /etc/brontavix/bxtools.conf takes no part.
bench_workdir() {
  mkdir -p "$1"
  : >"$1/empty.conf"
}

# bench_read_store BUILD_DIR WORK: the reproducible store of 100,000 entries (bench/common/
# store_gen.cpp) as WORK/vek.store and the same entries as plaintext JSON lines,
# WORK/entries.jsonl, made once. Sets $store, $plain, $bytes (the store's size) and $mb.
bench_read_store() {
  store="$2/vek.store"
  plain="$2/entries.jsonl"
  if [ ! -s "$store" ] || [ ! -s "$plain" ]; then
    "$1/bench/common/store_gen" "$store" 100000 "$plain"
  fi
  bytes=$(stat -c %s "$store")
  mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
}

# Stops the agent whose process id is in $agent (when there is one) and the simulated cluster.
bench_stop() {
  if [ -n "${agent:-}" ]; then kill "$agent" 2>/dev/null || true; fi
  kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
}

# bench_start_bxsim BUILD_DIR OUT: starts the demo's simulated cluster (scripts/demo/cluster.toml)
# on 127.0.0.1, its output in OUT, and returns once it is ready. Sets $sim (its process id) and
# $seed (the address of its first node); at exit bench_stop ends it and the agent in $agent.
bench_start_bxsim() {
  "$1/tools/bxsim/bxsim" --scenario scripts/demo/cluster.toml >"$2" 2>&1 &
  sim=$!
  trap bench_stop EXIT
  for _ in $(seq 1 100); do grep -q '^ready' "$2" && break; sleep 0.1; done
  seed=$(awk '/^node /{print $3; exit}' "$2")
}
