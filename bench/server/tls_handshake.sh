#!/usr/bin/env bash
# Full TLS handshakes per second (no session resumption) of vek's HTTP server, beside
# `openssl s_server` as the reference of the same run: the same certificate and key (EC P-256),
# the same client (`openssl s_time -new`), TLS 1.3 and TLS 1.2. Runs the development build's
# server alone (`start --server-only`), listening on 127.0.0.1 only.
#   bench/server/tls_handshake.sh [BUILD_DIR] [SECONDS]    (default: build 5)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds="${2:-5}"
source bench/server/lib.sh
tls_bench_start "${1:-build}"

rate() {  # port, protocol option: handshakes per second of wall-clock time
  openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" "$2" 2>/dev/null |
    awk '/connections in .* real seconds/ { printf "%.0f", $1 / $4 }'
}

echo "TLS handshakes per second, ${seconds} s each, openssl s_time -new, one client"
printf '%-10s %-24s %s\n' protocol server handshakes/s
for proto in -tls1_3 -tls1_2; do
  printf '%-10s %-24s %s\n' "${proto#-}" "vek" "$(rate "$vek_port" "$proto")"
  printf '%-10s %-24s %s\n' "${proto#-}" "openssl s_server" "$(rate "$ref_port" "$proto")"
done
