#!/usr/bin/env bash
# bench/run rows: basic authentication per request, a remembered password against a full bcrypt
# check (cost 10) of the same run (auth_bench); and the median time to refuse each kind of wrong
# credential (users of costs 4 to 6, passwords bcrypt refuses unhashed), against the unknown
# user's median of the same run: every ratio should stay within 0.8 and 1.2.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
json=$("${1:-build-bench}/bench/server/auth_bench" --benchmark_format=json 2>/dev/null)
fig() { jq -r --arg n "$1" '.benchmarks[] | select(.name == $n) | .cpu_time' <<<"$json"; }
remembered=$(fig "BM_CheckRemembered/threads:1")   # ns
bcrypt=$(fig "BM_CheckNotRemembered/10")           # ms
awk -v r="$remembered" -v b="$bcrypt" 'BEGIN {
  printf "| basic auth per request, password remembered (µs CPU) | %.2f | bcrypt cost 10: %.0f ms | %.6fx |\n", r / 1000, b, r / 1e6 / b }'
# label<TAB>median ms of each refusal kind, the unknown user first.
jq -r '.benchmarks[] | select(.run_name | startswith("BM_RefusalTime/"))
       | select(.aggregate_name == "median") | "\(.label)\t\(.real_time)"' <<<"$json" |
  awk -F '\t' 'NR == 1 { unknown = $2; next }
    { printf "| refusal time, median of 200: %s (ms) | %.2f | unknown user: %.2f | %.2fx |\n", $1, $2, unknown, $2 / unknown }'
