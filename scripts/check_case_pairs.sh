#!/usr/bin/env bash
# Fails when a public header declares two functions, variables or members whose names differ
# only in case (`Encrypt` beside `encrypt`, a field `Timeout` beside `timeout()`): a reader
# cannot tell from a call which one is meant. A type and a function or member of the same name
# in another case (`Kind` beside `kind()`) is the usual accessor idiom and allowed. Headers
# named *_internal.h are module-internal and not checked. Declarations are read by ctags.
#
#   check_case_pairs.sh [--root <source root>] [<header>...]
set -euo pipefail

root=.
if [ "${1:-}" = "--root" ]; then
  root=$2
  shift 2
fi
cd "$root"
if ! command -v ctags >/dev/null 2>&1; then
  echo "check_case_pairs: ctags (universal-ctags) not found; run scripts/install-deps.sh" >&2
  exit 2
fi

headers=("$@")
if [ "${#headers[@]}" -eq 0 ]; then
  mapfile -t headers < <(find src -name '*.h' ! -name '*_internal.h' | sort)
fi

found=0
for h in "${headers[@]}"; do
  pairs=$(ctags -x --language-force=C++ --kinds-C++=+p-l '--_xformat=%N %K' "$h" |
    awk '$2 !~ /^(class|struct|enum|typedef|union|namespace|alias|macro)$/ { print $1 }' |
    sort -u |
    awk '{ l = tolower($0); if ((l in seen) && seen[l] != $0) print seen[l] " / " $0; else seen[l] = $0 }')
  if [ -n "$pairs" ]; then
    while IFS= read -r pair; do
      echo "$h: names differ only in case: $pair"
    done <<<"$pairs"
    found=1
  fi
done
if [ "$found" -ne 0 ]; then
  echo "check_case_pairs: rename one name of each pair" >&2
  exit 1
fi
echo "check_case_pairs: ${#headers[@]} headers, no pair"
