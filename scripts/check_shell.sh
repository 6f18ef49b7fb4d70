#!/usr/bin/env bash
# Runs shellcheck on every shell script of the tree: files named *.sh and files whose first
# line starts a shell (bash or sh), outside build trees and installed packages. Sourced files
# are followed from the repository root, as the scripts source them. SC2015 (A && B || C) is
# left out: the scripts use it on purpose for "try, else update and try again".
#
#   check_shell.sh [--root <source root>] [<script>...]
set -euo pipefail

root=.
if [ "${1:-}" = "--root" ]; then
  root=$2
  shift 2
fi
cd "$root"
if ! command -v shellcheck >/dev/null 2>&1; then
  echo "check_shell: shellcheck not found; run scripts/install-deps.sh" >&2
  exit 2
fi

scripts=("$@")
if [ "${#scripts[@]}" -eq 0 ]; then
  while IFS= read -r -d '' f; do
    case "$f" in
      *.sh) scripts+=("$f") ;;
      *) if head -n 1 "$f" | grep -qE '^#!.*[/ ](ba)?sh( |$)'; then scripts+=("$f"); fi ;;
    esac
  done < <(find . \( -path './build*' -o -path './node_modules' -o -path './third_party' \
                     -o -path './.git' \) -prune -o -type f -print0 | sort -z)
fi
if [ "${#scripts[@]}" -eq 0 ]; then
  echo "check_shell: no shell script found" >&2
  exit 2
fi
shellcheck --external-sources --source-path=. --exclude=SC2015 --format=gcc "${scripts[@]}"
echo "check_shell: ${#scripts[@]} scripts pass shellcheck"
