#!/usr/bin/env bash
# bench/run rows: /metrics p99 beside /v1/ping of the same agent (bench/metrics.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
bash bench/metrics.sh "${1:-build-bench}" 2>/dev/null | awk -F'|' '
  $2 ~ /\/metrics p99/ { for (i = 2; i <= 4; i++) gsub(/^ +| +$/, "", $i)
                         printf "| %s | %s | %s | - |\n", $2, $3, $4 }'
