# shellcheck shell=bash
# What the TLS benchmarks of the server share (sourced by tls_handshake.sh and tls_ttfb.sh from
# the repository's root): the development build's server alone (`start --server-only`) and
# `openssl s_server` as the reference of the same run, on the same certificate and key
# (EC P-256), each on a free port of 127.0.0.1.

# A port nobody uses now, as the kernel hands one out for a bind to port 0.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

tls_bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# tls_bench_start BUILD_DIR: starts both servers and returns when both answer. Sets $tmp (a
# scratch folder, removed at exit with the servers), $vek_port and $ref_port.
tls_bench_start() {
  local vek_dev="$1/tests/support/vek_dev"
  [ -x "$vek_dev" ] || { echo "no $vek_dev: build the target vek_dev first" >&2; exit 2; }
  tmp="$(mktemp -d)"
  pids=()
  trap tls_bench_cleanup EXIT

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  chmod 600 "$tmp/key.pem"
  # An empty configuration file: the machine's /etc/brontavix/bxtools.conf takes no part.
  : >"$tmp/empty.conf"
  printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n' >"$tmp/web.yml"
  vek_port="$(free_port)"
  ref_port="$(free_port)"

  "$vek_dev" --config-file "$tmp/empty.conf" start --server-only --store-file "$tmp/vek.store" \
    --agent-address 127.0.0.1 -a "$vek_port" --web-config-file "$tmp/web.yml" \
    >"$tmp/vek.out" 2>"$tmp/vek.err" &
  pids+=($!)
  openssl s_server -quiet -accept "127.0.0.1:$ref_port" -cert "$tmp/cert.pem" \
    -key "$tmp/key.pem" -www </dev/null >"$tmp/ref.out" 2>&1 &
  pids+=($!)
  local port
  for port in "$vek_port" "$ref_port"; do
    for _ in $(seq 100); do
      curl -sk -o /dev/null "https://127.0.0.1:$port/" && break
      sleep 0.1
    done
  done
}
