#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from what clang-format (the repository's
# .clang-format: Google base, 100 columns) makes of it, naming each file and line.
# Fix with: clang-format -i <file>
#
#   check_format.sh [--root <source root>]
set -euo pipefail

root=.
if [ "${1:-}" = "--root" ]; then
  root=$2
fi
cd "$root"
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check_format: $formatter not found; run scripts/install-deps.sh" >&2
  exit 2
fi
mapfile -t files < <(find src tests bench fuzz tools \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' \) -type f | sort)
"$formatter" --dry-run --Werror "${files[@]}"
echo "check_format: ${#files[@]} files formatted"
