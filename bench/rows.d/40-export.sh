#!/usr/bin/env bash
# bench/run rows: exports and the usage report on the 100,000-entry store (bench/export.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
bash bench/export.sh "${1:-build-bench}" | awk '/^\| / && !/^\| figure/'
