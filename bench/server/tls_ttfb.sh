#!/usr/bin/env bash
# Time to first byte on a new TLS 1.3 connection: from the end of the handshake to the first
# byte of the answer (curl's time_starttransfer - time_appconnect), vek's /v1/ping beside
# `openssl s_server -www` as the reference of the same run, with the same certificate and key
# (EC P-256) and the same client. Prints the median and the largest of RUNS connections each, in
# ms. Runs the development build's server alone (`start --server-only`) on 127.0.0.1 only.
#   bench/server/tls_ttfb.sh [BUILD_DIR] [RUNS]    (default: build 40)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build}"
runs="${2:-40}"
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
chmod 600 "$tmp/key.pem"
# An empty configuration file: the machine's /etc/brontavix/bxtools.conf takes no part.
: >"$tmp/empty.conf"
printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n' >"$tmp/web.yml"

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
vek_port="$(free_port)"
ref_port="$(free_port)"

"$vek_dev" --config-file "$tmp/empty.conf" start --server-only --store-file "$tmp/vek.store" --agent-address 127.0.0.1 \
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

ttfb() {  # url: "median max" in ms over $runs new connections
  for _ in $(seq "$runs"); do
    curl -sk --tlsv1.3 -o /dev/null -w '%{time_appconnect} %{time_starttransfer}\n' "$1"
  done | awk '{ print ($2 - $1) * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[NR] }'
}
echo "TLS 1.3 time to first byte after the handshake, ms (median, max of $runs connections)"
printf '%-18s %s\n' vek "$(ttfb "https://127.0.0.1:$vek_port/v1/ping")"
printf '%-18s %s\n' "openssl s_server" "$(ttfb "https://127.0.0.1:$ref_port/")"
