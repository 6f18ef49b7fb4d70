#!/usr/bin/env bash
# The export and report benchmark on the 100,000-entry store of bench/store_read.sh, each figure
# beside a reference measured in the same run:
#   - `vek log --format openmetrics|csv` and `vek log` (json) on one core, in MB/s of store, beside
#     jq writing the same entries (plaintext JSON lines) as CSV, and the read engine alone (every
#     entry read and filtered, none kept) as the ceiling in the same run;
#   - `vek report --by day` on one core beside jq computing daily peaks from the plaintext;
#   - peak RSS of each on the whole store (/usr/bin/time), the export's bound being 64 MB.
# Prints one "figure | vek | reference | ratio" table.
#   bench/export.sh [BUILD_DIR]   (default build-bench, a Release build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source bench/lib.sh

build="${1:-build-bench}"
bench_build "$build" vek store_gen
work="$PWD/$build/readbench"  # the store of bench/store_read.sh, made once
bench_workdir "$work"
bench_read_store "$build" "$work"
export TMPDIR="$work"  # the exports' temporary files

rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s |' "$@")"); }
mbs() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }

# hyperfine's mean in seconds of each command, in order (a shell, for the redirections).
means() {
  local json="$work/hyperfine-export.json"
  hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json "$json" "$@" >/dev/null
  jq -r '.results[].mean' "$json"
}

csv_jq='[.time, .cluster_name, "", .hours_since_start, .cluster_generation, .cluster_stable,
  .node_count, .level, .master_objects, .unique_data_bytes, (.errors // [] | join("\n"))] | @csv'
mapfile -t t < <(means \
  "taskset -c 0 $vek --config-file $work/empty.conf log -f $store --format openmetrics --label job=vek >/dev/null" \
  "taskset -c 0 $vek --config-file $work/empty.conf log -f $store --format csv >/dev/null" \
  "taskset -c 0 $vek --config-file $work/empty.conf log -f $store >/dev/null" \
  "taskset -c 0 jq -r '$csv_jq' $plain >/dev/null" \
  "taskset -c 0 $vek --config-file $work/empty.conf log -f $store -k level -v none >/dev/null")
jq_mbs=$(mbs "${t[3]}")
row "read engine alone, one core (MB/s of store: the exports' ceiling)" "$(mbs "${t[4]}")" "-" "-"
row "log --format openmetrics, one core (MB/s of store, ${mb} MB)" "$(mbs "${t[0]}")" \
  "jq @csv: $jq_mbs" "$(awk -v a="${t[3]}" -v b="${t[0]}" 'BEGIN { printf "%.2fx", a / b }')"
row "log --format csv, one core (MB/s of store)" "$(mbs "${t[1]}")" "jq @csv: $jq_mbs" \
  "$(awk -v a="${t[3]}" -v b="${t[1]}" 'BEGIN { printf "%.2fx", a / b }')"
row "log (json), one core (MB/s of store)" "$(mbs "${t[2]}")" "jq @csv: $jq_mbs" \
  "$(awk -v a="${t[3]}" -v b="${t[2]}" 'BEGIN { printf "%.2fx", a / b }')"

peaks_jq='[inputs | {day: .time[0:10], b: .unique_data_bytes}] | group_by(.day)
  | map({day: .[0].day, peak: (map(.b) | max)}) | length'
mapfile -t t < <(means "taskset -c 0 $vek --config-file $work/empty.conf report -f $store --by day --format json >/dev/null" \
  "taskset -c 0 jq -n '$peaks_jq' $plain >/dev/null")
row "report --by day, one core (s)" "$(printf %.3f "${t[0]}")" \
  "jq daily peaks: $(printf %.3f "${t[1]}")" \
  "$(awk -v a="${t[1]}" -v b="${t[0]}" 'BEGIN { printf "%.2fx", a / b }')"

rss() { { /usr/bin/time -f %M "$@" >/dev/null; } 2>&1 | tail -1; }
jqrss=$(rss jq -r "$csv_jq" "$plain")
for format in openmetrics csv; do
  r=$(rss "$vek" --config-file "$work/empty.conf" log -f "$store" --format "$format")
  row "log --format $format, 100,000 entries: peak RSS (MB)" "$((r / 1024))" \
    "jq @csv: $((jqrss / 1024))" "-"
done
r=$(rss "$vek" --config-file "$work/empty.conf" report -f "$store" --by day)
row "report --by day, 100,000 entries: peak RSS (MB)" "$((r / 1024))" "-" "-"

echo "| figure | vek | reference | ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
