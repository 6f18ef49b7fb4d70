#!/usr/bin/env bash
# The /metrics benchmark: the 99th percentile latency of GET /metrics (wrk) on an agent whose
# store holds 100,000 entries (bench/common/store_gen.cpp), beside GET /v1/ping of the same
# agent in the same run as the reference, in the two ways /metrics finds its figures:
#   - before the first measurement: the store's last line, read backward on every scrape;
#   - after a measurement: the entry the measurement published in memory;
# and once more on a store of 1,000 entries, to show that the figure does not grow with the
# store. A simulated cluster (bxsim) gives the agent its client. Then, when node, chromium and
# playwright-core are installed, bench/dashboard.mjs times the dashboard on the 100,000 entries.
#   bench/metrics.sh [BUILD_DIR]   (default build-bench, a Release build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source bench/lib.sh

build="${1:-build-bench}"
bench_build "$build" vek bxsim store_gen
work="$PWD/$build/metricsbench"
bench_workdir "$work"
big="$work/100k.store"
small="$work/1k.store"
[ -s "$big" ] || "$build/bench/common/store_gen" "$big" 100000
[ -s "$small" ] || "$build/bench/common/store_gen" "$small" 1000
duration="${DURATION:-5s}"

agent=""
bench_start_bxsim "$build" "$work/bxsim.out"
port="${VEK_BENCH_PORT:-18081}"
url="http://127.0.0.1:$port"

# start_agent STORE [ARGS...]: a fresh agent on a copy of STORE.
start_agent() {
  local store="$1"
  shift
  [ -n "$agent" ] && { kill "$agent" 2>/dev/null; wait "$agent" 2>/dev/null || true; }
  cp "$store" "$work/run.store"
  "$vek" --config-file "$work/empty.conf" start -h "$seed" --store-file "$work/run.store" --agent-port "$port" "$@" \
    >/dev/null 2>"$work/agent.err" &
  agent=$!
  for _ in $(seq 1 100); do curl -sf "$url/v1/ping" >/dev/null && break; sleep 0.1; done
}
# One connection, requests back to back: the latency of a scrape, not of a queue behind others.
# Prints "p99 (median m)".
p99() {
  wrk -t1 -c1 -d"$duration" --latency "$url$1" |
    awk '$1 == "50%" { m = $2 } $1 == "99%" { p = $2 } END { printf "%s (median %s)", p, m }'
}
lines() { wc -l <"$work/run.store"; }

rows=()
row() { rows+=("$(printf '| %s | %s | %s |' "$@")"); }

# 1. Before the first measurement (the next full hour): the last line of the store, backward.
start_agent "$big"
before=$(lines)
m=$(p99 /metrics)
ping=$(p99 /v1/ping)
[ "$(lines)" = "$before" ] || m="$m (a measurement ran meanwhile)"
row "/metrics p99, 100,000 entries, from the store's last line" "$m" "/v1/ping p99: $ping"
curl -s "$url/metrics" >"$work/metrics-store.txt"

start_agent "$small"
m=$(p99 /metrics)
ping=$(p99 /v1/ping)
row "/metrics p99, 1,000 entries, from the store's last line" "$m" "/v1/ping p99: $ping"

# 2. After a measurement: --freq 3600 measures at once, then an hour later.
start_agent "$big" --freq 3600
for _ in $(seq 1 200); do [ "$(lines)" -gt 100000 ] && break; sleep 0.1; done
m=$(p99 /metrics)
ping=$(p99 /v1/ping)
row "/metrics p99, 100,000 entries, from memory after a measurement" "$m" "/v1/ping p99: $ping"
curl -s "$url/metrics" >"$work/metrics-memory.txt"

echo "| figure | vek | reference (same agent, same run) |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"

# The dashboard on the same 100,000 entries, when a browser is at hand.
if command -v node >/dev/null && [ -x /usr/bin/chromium ] && [ -d node_modules/playwright-core ]; then
  node bench/dashboard.mjs "$url"
fi
