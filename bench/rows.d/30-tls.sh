#!/usr/bin/env bash
# bench/run rows: full TLS handshakes per second of vek beside openssl s_server
# (bench/server/tls_handshake.sh, which needs the development build's vek_dev from the test
# build, VEK_TEST_BUILD or build). Prints nothing when that build is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
test_build="${VEK_TEST_BUILD:-build}"
[ -x "$test_build/tests/support/vek_dev" ] || exit 0
bash bench/server/tls_handshake.sh "$test_build" 5 2>/dev/null | awk '
  $1 ~ /^tls1_/ && $2 == "vek" { v[$1] = $3 }
  $1 ~ /^tls1_/ && $2 == "openssl" { o[$1] = $4 }
  END { for (p in v) printf "| TLS handshakes/s, %s, one client | %s | openssl s_server: %s | %.2fx |\n", p, v[p], o[p], (o[p] > 0 ? v[p] / o[p] : 0) }'
# Time to first byte after the handshake on a new TLS 1.3 connection (bench/server/tls_ttfb.sh).
bash bench/server/tls_ttfb.sh "$test_build" 40 2>/dev/null | awk '
  $1 == "vek" { v = $2; vmax = $3 }
  $1 == "openssl" { o = $3; omax = $4 }
  END { if (v != "") printf "| TLS 1.3 time to first byte on a new connection, median (max) of 40 (ms) | %s (%s) | openssl s_server: %s (%s) | - |\n", v, vmax, o, omax }'
