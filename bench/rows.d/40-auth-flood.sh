#!/usr/bin/env bash
# bench/run rows: the legitimate /metrics scrape (right password, every 0.5 s) while 64
# connections send wrong passwords and 8 more addresses cycle unknown users, beside the same
# scrape unattacked in the same run (bench/server/auth_flood.py, which needs the development
# build's vek_dev from the test build, VEK_TEST_BUILD or build). Prints nothing when that build is
# missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
test_build="${VEK_TEST_BUILD:-build}"
[ -x "$test_build/tests/support/vek_dev" ] || exit 0
python3 bench/server/auth_flood.py "$test_build" 20 64 2>/dev/null | awk '
  function field(name,   i) { for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
  $1 == "baseline" { b[$2] = field("p50_ms") " / " field("p99_ms") " ms, " field("success") }
  $1 == "attack" { a[$2] = field("p50_ms") " / " field("p99_ms") " ms, " field("success") }
  END {
    for (r in a) printf "| %s scrape under a password flood (64 wrong-password connections + unknown users from 8 addresses): p50 / p99, success | %s | unattacked: %s | - |\n", r, a[r], b[r]
  }'
