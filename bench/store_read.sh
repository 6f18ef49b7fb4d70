#!/usr/bin/env bash
# The store read benchmark: a reproducible store of 100,000 entries (bench/common/store_gen.cpp)
# read by `vek log` and by the query API, each beside a reference measured in the same run:
#   - load + filter throughput on one core (vek log pinned to one CPU, nothing kept);
#   - `vek log -k level -v error` against `jq -c 'select(.level=="error")'` on the same entries as
#     plaintext JSON lines;
#   - peak RSS of `vek log` printing every entry;
#   - GET /v1/entries of every entry: time and the agent's peak RSS, alone and 8 at once, and the
#     99th percentile of /v1/ping (wrk) while the 8 run, beside /v1/ping on an idle agent.
# Prints one "figure | vek | reference | ratio" table.
#   bench/store_read.sh [BUILD_DIR]   (default build-bench, a Release build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source bench/lib.sh

build="${1:-build-bench}"
bench_build "$build" vek bxsim store_gen
work="$PWD/$build/readbench"
bench_workdir "$work"
bench_read_store "$build" "$work"

rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s |' "$@")"); }

# hyperfine's mean in seconds of each command, in order.
means() {
  local json="$work/hyperfine.json"
  hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$json" "$@" >/dev/null 2>&1 ||
    hyperfine --warmup 2 --runs "${RUNS:-10}" --export-json "$json" "$@" >/dev/null
  jq -r '.results[].mean' "$json"
}

# 1. Throughput on one core: every entry read, decrypted, decoded and filtered, none kept.
mapfile -t t < <(means "taskset -c 0 $vek --config-file $work/empty.conf log -f $store -k level -v none" \
  "taskset -c 0 cat $store")
row "load + filter, one core (MB/s of store, ${mb} MB)" \
  "$(awk -v b="$bytes" -v t="${t[0]}" 'BEGIN { printf "%.0f", b / t / 1e6 }')" \
  "cat: $(awk -v b="$bytes" -v t="${t[1]}" 'BEGIN { printf "%.0f", b / t / 1e6 }')" "-"

# 2. Filtering against jq on the same entries.
mapfile -t t < <(means "$vek --config-file $work/empty.conf log -f $store -k level -v error" \
  "jq -c 'select(.level==\"error\")' $plain")
row "log -k level -v error (s)" "$(printf %.3f "${t[0]}")" "jq: $(printf %.3f "${t[1]}")" \
  "$(awk -v a="${t[0]}" -v b="${t[1]}" 'BEGIN { printf "%.2fx", a / b }')"

# 3. Peak memory of printing every entry.
rss=$( { /usr/bin/time -f %M "$vek" --config-file "$work/empty.conf" log -f "$store" >/dev/null; } 2>&1 | tail -1)
jqrss=$( { /usr/bin/time -f %M jq -c . "$plain" >/dev/null; } 2>&1 | tail -1)
row "log, every entry: peak RSS (MB)" "$((rss / 1024))" "jq -c .: $((jqrss / 1024))" "-"

# 4. The query API on a running agent (a simulated cluster gives it its client).
agent=""
bench_start_bxsim "$build" "$work/bxsim.out"
port="${VEK_BENCH_PORT:-18080}"
"$vek" --config-file "$work/empty.conf" start -h "$seed" --store-file "$store" \
  --agent-port "$port" >"$work/agent.out" 2>&1 &
agent=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/v1/ping" >/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port"
hwm() { awk '/VmHWM/ { print int($2 / 1024) }' "/proc/$agent/status"; }

ping_idle=$(wrk -t1 -c4 -d3s --latency "$url/v1/ping" | awk '$1 == "99%" { print $2 }')
base=$(hwm)
one=$(for _ in 1 2 3 4 5; do
  curl -s -o "$work/all.json" -w '%{time_total}\n' "$url/v1/entries"
done | sort -n | sed -n 3p)
count=$(head -c 40 "$work/all.json" | sed -n 's/.*"count":\([0-9]*\).*/\1/p')
row "GET /v1/entries, ${count} entries (s, median of 5)" "$one" "-" "-"
row "agent peak RSS after one (MB)" "$(hwm)" "at start: $base" "-"

start=$(date +%s.%N)
pids=()
for _ in $(seq 1 8); do
  curl -s -o /dev/null "$url/v1/entries?key=level&val=error" &
  pids+=($!)
done
ping_busy=$(wrk -t1 -c4 -d2s --latency "$url/v1/ping" | awk '$1 == "99%" { print $2 }')
wait "${pids[@]}"
eight=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')
row "8 concurrent GET /v1/entries?key=level&val=error (s, all done)" "$eight" "-" "-"
row "agent peak RSS after 8 concurrent (MB)" "$(hwm)" "-" "-"
row "/v1/ping p99 while they run" "$ping_busy" "idle: $ping_idle" "-"

echo "| figure | vek | reference | ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
