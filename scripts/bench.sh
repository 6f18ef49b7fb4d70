#!/usr/bin/env bash
# The benchmarks are bench/run (one table of figures beside references of the same run).
exec "$(dirname "${BASH_SOURCE[0]}")/../bench/run" "$@"
