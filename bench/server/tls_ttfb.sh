#!/usr/bin/env bash
# Time to first byte on a new TLS 1.3 connection: from the end of the handshake to the first
# byte of the answer (curl's time_starttransfer - time_appconnect), vek's /v1/ping beside
# `openssl s_server -www` as the reference of the same run, with the same certificate and key
# (EC P-256) and the same client. Prints the median and the largest of RUNS connections each, in
# ms. Runs the development build's server alone (`start --server-only`) on 127.0.0.1 only.
#   bench/server/tls_ttfb.sh [BUILD_DIR] [RUNS]    (default: build 40)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
runs="${2:-40}"
source bench/server/lib.sh
tls_bench_start "${1:-build}"

ttfb() {  # url: "median max" in ms over $runs new connections
  for _ in $(seq "$runs"); do
    curl -sk --tlsv1.3 -o /dev/null -w '%{time_appconnect} %{time_starttransfer}\n' "$1"
  done | awk '{ print ($2 - $1) * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[NR] }'
}
echo "TLS 1.3 time to first byte after the handshake, ms (median, max of $runs connections)"
printf '%-18s %s\n' vek "$(ttfb "https://127.0.0.1:$vek_port/v1/ping")"
printf '%-18s %s\n' "openssl s_server" "$(ttfb "https://127.0.0.1:$ref_port/")"
