#!/usr/bin/env bash
# bench/run rows: a store's history into long-term storage, beside promtool in the same run.
#   - `vek log --format tsdb` for a year and for ten years of hourly entries (wall, CPU, peak
#     RSS), beside `promtool tsdb create-blocks-from openmetrics` on one month of the same
#     entries, scaled by twelve for the year (a year in one file takes far longer than twelve
#     months: promtool reads its whole input again for each two-hour block);
#   - `vek log --format openmetrics` piped into VictoriaMetrics' import API (export wall and CPU,
#     import wall and the server's CPU) for the same year and ten years.
# The stores come from store_gen (bench/common/store_gen.cpp) in $build/longterm/, made once.
# Needs promtool and victoria-metrics (scripts/install-deps.sh); prints nothing without them.
#   bench/rows.d/50-long-term.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source bench/lib.sh
source bench/server/lib.sh

build="${1:-build-bench}"
prefix="${VEK_DEPS_PREFIX:-$PWD/third_party/prefix}"
promtool="$(command -v promtool || echo "$prefix/bin/promtool")"
victoria="$(command -v victoria-metrics || echo "$prefix/bin/victoria-metrics")"
[ -x "$promtool" ] && [ -x "$victoria" ] || exit 0
bench_build "$build" vek store_gen
work="$PWD/$build/longterm"
bench_workdir "$work"
export TMPDIR="$work"
for n in 744 8760 87600; do
  [ -s "$work/h$n.store" ] || "$build/bench/common/store_gen" "$work/h$n.store" "$n"
done
log=("$vek" --config-file "$work/empty.conf" log --label job=vek --label instance=db1:8080)

# "wall cpu rss_mb" of a command, its output to $2 ("-" for none).
measure() {
  local out="$1"
  shift
  local t="$work/time.txt"
  if [ "$out" = - ]; then out=/dev/null; fi
  /usr/bin/time -f '%e %U %S %M' -o "$t" "$@" >"$out"
  awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$t"
}

rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s |' "$@")"); }

# promtool on a month, the reference of the same run.
"${log[@]}" -f "$work/h744.store" --format openmetrics >"$work/month.om"
rm -rf "$work/promtool-blocks"
read -r pwall pcpu _ < <(measure - "$promtool" tsdb create-blocks-from openmetrics \
  "$work/month.om" "$work/promtool-blocks")
pyear=$(awk -v w="$pwall" 'BEGIN { printf "%.0f", w * 12 }')

for n in 8760 87600; do
  what=$([ "$n" = 8760 ] && echo "a year" || echo "ten years")
  rm -rf "$work/blocks"
  read -r wall cpu rss < <(measure - "${log[@]}" -f "$work/h$n.store" --format tsdb \
    --output "$work/blocks")
  blocks=$(find "$work/blocks" -mindepth 1 -maxdepth 1 -type d | wc -l)
  if [ "$n" = 8760 ]; then
    row "log --format tsdb, $what of hourly entries ($blocks blocks): s wall / s CPU / MB RSS" \
      "$wall / $cpu / $rss" \
      "promtool create-blocks-from openmetrics, one month: $pwall s wall / $pcpu s CPU (x12: ${pyear} s)" \
      "$(awk -v a="$pyear" -v b="$wall" 'BEGIN { printf "%.0fx", a / (b > 0 ? b : 0.01) }')"
  else
    row "log --format tsdb, $what of hourly entries ($blocks blocks): s wall / s CPU / MB RSS" \
      "$wall / $cpu / $rss" "-" "-"
  fi
done

# VictoriaMetrics on loopback with a data directory of its own, stopped on exit.
port="$(free_port)"
rm -rf "$work/vm-data"
"$victoria" -storageDataPath="$work/vm-data" -retentionPeriod=100y \
  -httpListenAddr="127.0.0.1:$port" -search.disableCache >"$work/vm.log" 2>&1 &
vm=$!
trap 'kill "$vm" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
vm_cpu() { awk '{ print $14 + $15 }' "/proc/$vm/stat"; }
ticks=$(getconf CLK_TCK)
for n in 8760 87600; do
  what=$([ "$n" = 8760 ] && echo "a year" || echo "ten years")
  read -r ewall ecpu erss < <(measure "$work/history.om" "${log[@]}" -f "$work/h$n.store" \
    --format openmetrics)
  mb=$(awk -v b="$(stat -c %s "$work/history.om")" 'BEGIN { printf "%.0f", b / 1e6 }')
  before=$(vm_cpu)
  start=$(date +%s.%N)
  curl -sf --data-binary @"$work/history.om" "http://127.0.0.1:$port/api/v1/import/prometheus"
  curl -sf "http://127.0.0.1:$port/internal/force_flush" >/dev/null
  iwall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  icpu=$(awk -v a="$before" -v b="$(vm_cpu)" -v t="$ticks" 'BEGIN { printf "%.2f", (b - a) / t }')
  figure="VictoriaMetrics backfill, $what ($mb MB): export s wall / s CPU / MB RSS, import s wall / server s CPU"
  if [ "$n" = 8760 ]; then
    row "$figure" "$ewall / $ecpu / $erss, $iwall / $icpu" \
      "promtool create-blocks-from openmetrics, a year: ${pyear} s (month x12)" \
      "$(awk -v a="$pyear" -v e="$ewall" -v i="$iwall" \
        'BEGIN { b = e + i; printf "%.0fx", a / (b > 0 ? b : 0.01) }')"
  else
    row "$figure" "$ewall / $ecpu / $erss, $iwall / $icpu" "-" "-"
  fi
done

printf '%s\n' "${rows[@]}"
