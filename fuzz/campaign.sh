#!/usr/bin/env bash
# A fuzz campaign: runs every fuzz target of a build (or the named ones) for the same time, two
# at a time, each over a scratch copy of its committed corpus, and prints one table row per
# target with libFuzzer's final figures: executions, edge coverage (cov:), features (ft:),
# corpus size and crashes. Inputs that crash are kept under <work>/<target>/artifacts/.
#
#   fuzz/campaign.sh <build dir> <seconds> [<target>...]
#   PARALLEL=n (default 2) targets at once; WORK=<dir> (default <build dir>/fuzz-campaign);
#   TIMEOUT=s (default 10) seconds one input may take before it counts as a hang: raise it when
#   the campaign shares the machine (a starved process can take 10 s over a fast input).
#
# With --merge, the inputs of each target's scratch corpus that add coverage to the committed
# corpus are then added to fuzz/corpus/<target>/ (libFuzzer's -merge=1, at most MAX_LEN bytes
# each; edge coverage decides, so value-profile features do not swell the corpus); the committed
# inputs all stay, with their names.
# Both kinds of build run with -use_value_profile=1, as the smoke runs do: comparison feedback is
# all a g++ build gives libFuzzer. A build without edge coverage shows 0 under cov.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
build=${1:?usage: $0 [--merge] <build dir> <seconds> [<target>...]}
seconds=${2:?usage: $0 [--merge] <build dir> <seconds> [<target>...]}
shift 2
parallel=${PARALLEL:-2}
work=${WORK:-$build/fuzz-campaign}
max_len=${MAX_LEN:-4096}
timeout=${TIMEOUT:-10}

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for d in fuzz/*/; do
    name=$(basename "$d")
    [ -f "$d/CMakeLists.txt" ] && targets+=("$name")
  done
fi

run_one() {  # run_one <target>
  local name=$1 bin
  bin=$(find "$build/fuzz" -type f -perm -u+x -name "$name" | head -n1)
  if [ -z "$bin" ]; then
    echo "| $name | not built | | | | |"
    return
  fi
  rm -rf "${work:?}/$name" && mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "fuzz/corpus/$name/." "$work/$name/corpus/" 2>/dev/null || true
  set +e
  ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -use_value_profile=1 -timeout="$timeout" \
    -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
    "$work/$name/corpus" >"$work/$name/log.txt" 2>&1
  set -e
  local done_line execs cov ft crashes files
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$work/$name/log.txt" |
              tail -n1 || true)
  execs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$work/$name/log.txt")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  crashes=$(find "$work/$name/artifacts" -type f | wc -l)
  files=$(find "$work/$name/corpus" -type f | wc -l)
  # libFuzzer leaves cov: and ft: out of its lines when it has none of them.
  echo "| $name | ${execs:-?} | ${cov:-0} | ${ft:-0} | $files | $crashes |"
  if [ "$merge" -eq 1 ] && [ "$crashes" -eq 0 ]; then
    local merged="$work/$name/merged"
    rm -rf "$merged" && mkdir -p "$merged"
    cp -r "fuzz/corpus/$name/." "$merged/" 2>/dev/null || true
    "$bin" -merge=1 -max_len="$max_len" "$merged" "$work/$name/corpus" \
      >"$work/$name/merge.txt" 2>&1
    mkdir -p "fuzz/corpus/$name" && cp -n "$merged"/* "fuzz/corpus/$name/"
  fi
}

mkdir -p "$work"
echo "| target | executions | cov | ft | corpus | crashes |"
echo "|---|---|---|---|---|---|"
export -f run_one
export build seconds work max_len merge timeout
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
