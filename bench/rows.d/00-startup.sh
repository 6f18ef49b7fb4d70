#!/usr/bin/env bash
# bench/run rows: start-up of the program (vek --help, vek -V, vek log --help) beside /bin/true
# of the same hyperfine run, mean wall time in milliseconds.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build-bench}"
vek="$build/src/vek"
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 10 --runs "${RUNS:-200}" --export-json "$json" \
  "/bin/true" "$vek --help" "$vek -V" "$vek log --help" >/dev/null 2>&1
jq -r '(.results[0].mean * 1000) as $ref | .results[1:][] |
  "| start-up: \(.command | sub("^.*/vek"; "vek")) (ms) | \(.mean * 1000 * 100 | floor / 100) | /bin/true: \($ref * 100 | floor / 100) | \(if $ref > 0 then (.mean * 1000 / $ref * 100 | floor / 100 | tostring) + "x" else "-" end) |"' "$json"
