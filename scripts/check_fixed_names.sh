#!/usr/bin/env bash
# Fails when a fixed name is gone: every "<name> <file>" line of scripts/fixed_names.txt needs
# the file, holding the name as a word. Also fails when a type of src/ or tools/ is defined with
# a lower-case name that the list does not fix (such a type is named PascalCase), and when a
# fixed text of src/ or tools/ is marked other than "// Fixed text" (HACKING.md): the one
# spelling that a search for the markers finds. The names and files of `pending` below wait on
# their owners.
#
#   check_fixed_names.sh [--root <source root>] [--list <file>]
set -euo pipefail

root=.
list=scripts/fixed_names.txt
while (($#)); do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --list) list=$2; shift 2 ;;
    *) echo "usage: $0 [--root <source root>] [--list <file>]" >&2; exit 2 ;;
  esac
done
cd "$root"

# Lower-case types that are not fixed and still to be renamed in their files, and files whose
# markers still read "Fixed texts".
pending=" "
pendingMarkers=" "

failed=0
declare -A fixed=()
while read -r name file rest; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [[ -z "$file" || -n "$rest" ]]; then
    echo "check_fixed_names: $list: expected \"<name> <file>\": $name $file $rest" >&2
    failed=1
    continue
  fi
  fixed[$name]=1
  if [[ ! -f "$file" ]]; then
    echo "check_fixed_names: $file is gone, but it holds the fixed name $name" >&2
    failed=1
  elif ! grep -qw -- "$name" "$file"; then
    echo "check_fixed_names: the fixed name $name is no longer in $file" >&2
    failed=1
  fi
done <"$list"

# Type definitions (class or struct followed by its body or base list) with a lower-case name.
while IFS=: read -r file line name; do
  [[ -n "${fixed[$name]:-}" || "$pending" == *" $name "* ]] && continue
  echo "check_fixed_names: $file:$line: type $name is not fixed: name it in PascalCase" >&2
  failed=1
done < <(grep -rnE --include='*.h' --include='*.cpp' \
           '^[[:space:]]*(class|struct)[[:space:]]+[a-z][A-Za-z0-9_]*([[:space:]]+final)?[[:space:]]*(\{|:[^:]|$)' \
           src tools |
         sed -E 's/^([^:]+):([0-9]+):[[:space:]]*(class|struct)[[:space:]]+([A-Za-z0-9_]+).*/\1:\2:\4/')

# One marker spelling.
while IFS=: read -r file line; do
  [[ "$pendingMarkers" == *[[:space:]]"$file"[[:space:]]* ]] && continue
  echo "check_fixed_names: $file:$line: mark fixed texts \"// Fixed text\", not \"Fixed texts\"" >&2
  failed=1
done < <(grep -rnE --include='*.h' --include='*.cpp' 'Fixed texts' src tools | cut -d: -f1,2)

if ((failed)); then exit 1; fi
echo "check_fixed_names: ${#fixed[@]} fixed names present; every other type is PascalCase"
