#!/usr/bin/env bash
# Checks that every code name a document writes in backticks exists in the code, so that a note
# like ARCHITECTURE.md cannot keep a name the code has dropped.
#
#   scripts/check_doc_names.sh [--root DIR] [--verbose] DOCUMENT...
#
# A name is a backticked identifier, optionally qualified (`Cluster::tend`, `log::Info`) and
# optionally followed by "()"; other backticked text (paths, commands, JSON) is not a name. A
# plain name must occur as a word in the code. A qualified `P::N` needs N in a file that declares
# P (class, struct, enum or namespace) or writes "P::N"; with one more qualifier, `Q::P::N`,
# that file must also declare Q. The code is every C/C++ and CMake file under the root outside
# tests/ and the build trees; documents, scripts and tests do not vouch for a name.
#
# --verbose prints each name with a file that holds it. Exit status: 0 when every name exists, 1
# when one does not (each missing name is printed), 2 for a wrong command line.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
verbose=0
docs=()
while (($#)); do
  case "$1" in
    --root) root="${2:?--root needs a directory}"; shift 2 ;;
    --verbose) verbose=1; shift ;;
    -*) echo "usage: $0 [--root DIR] [--verbose] DOCUMENT..." >&2; exit 2 ;;
    *) docs+=("$1"); shift ;;
  esac
done
((${#docs[@]} > 0)) || { echo "usage: $0 [--root DIR] [--verbose] DOCUMENT..." >&2; exit 2; }

identifier='^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$'
code=(--include='*.h' --include='*.h.in' --include='*.cpp' --include='*.c' --include='*.cmake'
  --include='CMakeLists.txt' --exclude-dir=build --exclude-dir='build-*'
  --exclude-dir=tests --exclude-dir=node_modules --exclude-dir=third_party --exclude-dir=.git)

# Prints the files of the code that match the extended regular expression $1.
filesMatching() {
  grep -rlE "${code[@]}" -- "$1" "$root" | sort || true
}

declare -A declaring=()  # owner -> the files that declare it, one a line

# Sets `found` to a file of the code that holds `name`, or to nothing. With --verbose, a file
# that declares a plain name comes first, so the report points at the definition, not at a use.
where() {
  local name=$1 last prefix owner outer file
  local -a files
  found=""
  if [[ "$name" != *::* ]]; then
    if ((verbose)); then
      found=$(filesMatching "(class|struct|enum|using)[[:space:]]+$name\b" | head -n 1)
      [[ -n "$found" ]] || found=$(filesMatching "^[^[:space:]/#].*\b$name\(" | head -n 1)
      [[ -z "$found" ]] || return 0
    fi
    found=$(filesMatching "\b$name\b" | head -n 1)
    return 0
  fi
  last=${name##*::}
  prefix=${name%::*}
  owner=${prefix##*::}
  outer=""
  if [[ "$prefix" == *::* ]]; then
    outer=${prefix%::*}
    outer=${outer##*::}
  fi
  if [[ -z "${declaring[$owner]+x}" ]]; then
    declaring[$owner]=$(filesMatching \
      "(class|struct|enum|namespace)[[:space:]]+([A-Za-z0-9_:]*::)?$owner\\b")
  fi
  # A file that declares the owner and holds the member, or one that writes "owner::member";
  # with a further qualifier, the file must also declare that one (client::Node is not
  # brontavix::Node).
  mapfile -t files < <(
    [[ -z "${declaring[$owner]}" ]] || echo "${declaring[$owner]}"
    grep -rlwF "${code[@]}" -- "$owner::$last" "$root" | sort || true
  )
  for file in "${files[@]}"; do
    grep -qw -- "$last" "$file" || continue
    if [[ -n "$outer" ]] &&
      ! grep -qE "(class|struct|namespace)[[:space:]]+([A-Za-z0-9_:]*::)?$outer\b" "$file"; then
      continue
    fi
    found=$file
    return 0
  done
}

missing=0
count=0
declare -A seen=()
for doc in "${docs[@]}"; do
  [[ -f "$doc" ]] || { echo "$0: no file $doc" >&2; exit 2; }
  while IFS= read -r span; do
    name=${span#\`}
    name=${name%\`}
    name=${name%()}
    [[ "$name" =~ $identifier ]] || continue
    [[ -z "${seen[$name]+x}" ]] || continue
    seen[$name]=1
    count=$((count + 1))
    where "$name"
    if [[ -z "$found" ]]; then
      echo "$doc: \`$name\` names nothing in the code"
      missing=$((missing + 1))
    elif ((verbose)); then
      echo "ok  $name  (${found#"$root"/})"
    fi
  done < <(grep -o "\`[^\`]*\`" "$doc")
done

if ((missing > 0)); then
  echo "check_doc_names: $missing of $count names are not in the code"
  exit 1
fi
echo "check_doc_names: all $count names are in the code"
