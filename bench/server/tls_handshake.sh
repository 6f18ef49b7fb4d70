#!/usr/bin/env bash
# Full TLS handshakes per second (no session resumption) of vek's HTTP server, beside
# `openssl s_server` as the reference of the same run: the same certificate and key (EC P-256),
# the same client (`openssl s_time -new`), TLS 1.3 and TLS 1.2. Runs the development build's
# server alone (`start --server-only`), listening on 127.0.0.1 only.
#   bench/server/tls_handshake.sh [BUILD_DIR] [SECONDS]    (default: build 5)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build}"
seconds="${2:-5}"
vek_dev="$build/tests/support/vek_dev"
[ -x "$vek_dev" ] || { echo "no $vek_dev: build the target vek_dev first" >&2; exit 2; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n' >"$tmp/web.yml"

# A port nobody listens on, from the ephemeral range.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
vek_port="$(free_port)"
ref_port="$(free_port)"

"$vek_dev" start --server-only --store-file "$tmp/vek.store" --agent-address 127.0.0.1 \
  -a "$vek_port" --web-config-file "$tmp/web.yml" >"$tmp/vek.out" 2>"$tmp/vek.err" &
pids+=($!)
openssl s_server -quiet -accept "127.0.0.1:$ref_port" -cert "$tmp/cert.pem" \
  -key "$tmp/key.pem" -www </dev/null >"$tmp/ref.out" 2>&1 &
pids+=($!)

for port in "$vek_port" "$ref_port"; do
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$port/" && break
    sleep 0.1
  done
done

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
