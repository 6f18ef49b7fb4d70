#!/usr/bin/env bash
# bench/run rows: first logins of new clients (TLS, bcrypt cost 10) while hundreds of addresses
# attack, beside the same logins unattacked in the same run; the log written for 10 s of refused
# 8 KB targets; the server's memory around 2,000 unfinished TLS handshakes
# (bench/server/auth_many.py, which needs the development build's vek_dev from the test build,
# VEK_TEST_BUILD or build). Prints nothing when that build is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
test_build="${VEK_TEST_BUILD:-build}"
[ -x "$test_build/tests/support/vek_dev" ] || exit 0
python3 bench/server/auth_many.py --seconds 10 "vek=$test_build" 2>/dev/null | awk '
  function field(name,   i) { for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
  $1 != "vek" { next }
  $2 == "none" { base = field("first_success") ", " field("first_p50_ms") " / " field("first_p99_ms") " ms"; next }
  $2 == "log-8k" { log8k = field("log_bytes") " bytes for " field("requests") " requests"; next }
  $2 == "half-open" { memory = field("rss_before_mb") " → " field("rss_peak_mb") " → " field("rss_after_30s_mb") " MB"; next }
  { attacked[$2] = field("first_success") ", " field("first_p50_ms") " / " field("first_p99_ms") " ms; remembered client " field("cached_success") }
  END {
    for (s in attacked) printf "| first login of a new client under attack %s: success, p50 / p99 | %s | unattacked: %s | - |\n", s, attacked[s], base
    printf "| log written for 10 s of refused 8 KB targets | %s | - | - |\n", log8k
    printf "| server RSS before, during and 30 s after 2,000 unfinished TLS handshakes | %s | - | - |\n", memory
  }'
