#!/usr/bin/env bash
# bench/run rows: basic authentication per request, a remembered password against a full bcrypt
# check (cost 10) of the same run (auth_bench).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
json=$("${1:-build-bench}/bench/server/auth_bench" --benchmark_format=json 2>/dev/null)
fig() { jq -r --arg n "$1" '.benchmarks[] | select(.name == $n) | .cpu_time' <<<"$json"; }
remembered=$(fig "BM_CheckRemembered/threads:1")   # ns
bcrypt=$(fig "BM_CheckNotRemembered/10")           # ms
awk -v r="$remembered" -v b="$bcrypt" 'BEGIN {
  printf "| basic auth per request, password remembered (µs CPU) | %.2f | bcrypt cost 10: %.0f ms | %.6fx |\n", r / 1000, b, r / 1e6 / b }'
