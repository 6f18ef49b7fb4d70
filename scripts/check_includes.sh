#!/usr/bin/env bash
# Checks the module boundaries. Every library puts src/ on its public include path, so the
# compiler lets any module include any other; this check does not. Each `#include "dir/..."`
# (and `#include <dir/...>` naming one of our include roots) in a module's files must name the
# module itself or a module it declares as a dependency in CMake (target_link_libraries).
#
#   scripts/check_includes.sh [--root DIR] [--links FILE]
#
#   --root DIR    the source tree to check (default: this repository)
#   --links FILE  "target: item item ..." per line, every target's direct link items as CMake
#                 has them (written at configure time by tests/architecture/CMakeLists.txt). The
#                 check then also fails when the table below and the CMake files disagree.
#
# Exit status: 0 when every include is allowed, 1 when one is not (one line per finding:
# file:line and why), 2 for a wrong command line.
#
# Beyond the table: a quoted include with ".." fails (it would climb around the include roots);
# a quoted include found from the including file's own folder counts as an include of the module
# that the file found belongs to (so src/main.cpp cannot reach past cmd); any other quoted
# include must start with a module's include root; and a source file under src/, tools/bxsim/ or
# tools/docgen/ that belongs to no module fails, so a new folder is placed in the table first. A
# module's "*_internal.h" headers are its own (and its tests'): another module may not include
# them even along an allowed arrow.
set -euo pipefail

# The modules and their allowed arrows. The arrows are the project targets each module's
# targets link directly: src/*/CMakeLists.txt, src/CMakeLists.txt (vek, vek_production),
# cmake/BuildSettings.cmake (vek_build_settings), tools/bxsim/CMakeLists.txt and
# tools/docgen/CMakeLists.txt. ARCHITECTURE.md draws the same table; change all three together.
#
# Files are paths under the root; "-" is none.
# module    files                include roots  CMake targets             may include
table='
log         src/log              log          vek_log                   -
brontavix   src/brontavix        brontavix    brontavix                 -
settings    -                    vek          vek_build_settings        -
common      src/common           common       vek_common                settings,log
client      src/client           client       vek_client                brontavix,log
server      src/server,src/docs  server,docs  vek_server                common,log
cmd         src/cmd              cmd          vek_cmd                   log,common,client,server,settings
production  src/production.cpp   -            vek_production            settings
main        src/main.cpp         -            vek                       cmd,production
bxsim       tools/bxsim          bxsim        bxsim_lib,bxsim           -
docgen      tools/docgen         -            vek_docgen_lib,vek_docgen cmd,server,settings,production
'
# Folders whose every source file must belong to a module.
covered=(src tools/bxsim tools/docgen)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
links=""
while (($#)); do
  case "$1" in
    --root) root="${2:?--root needs a directory}"; shift 2 ;;
    --links) links="${2:?--links needs a file}"; shift 2 ;;
    *) echo "usage: $0 [--root DIR] [--links FILE]" >&2; exit 2 ;;
  esac
done
[[ -d "$root" ]] || { echo "$0: no directory $root" >&2; exit 2; }
[[ -z "$links" || -f "$links" ]] || { echo "$0: no file $links" >&2; exit 2; }

declare -A rootOwner=()    # include root -> module
declare -A targetOwner=()  # CMake target -> module
declare -A allowed=()      # module -> " dep dep " (itself included)
declare -A targets=()      # module -> "t,t"
modules=()
fileRules=()               # "path module", longest path first after sorting
while read -r module files roots tgts deps; do
  [[ -n "$module" ]] || continue
  modules+=("$module")
  [[ "$files" == - ]] || for f in ${files//,/ }; do fileRules+=("$f $module"); done
  [[ "$roots" == - ]] || for r in ${roots//,/ }; do rootOwner[$r]=$module; done
  for t in ${tgts//,/ }; do targetOwner[$t]=$module; done
  targets[$module]=$tgts
  allowed[$module]=" $module ${deps//,/ } "
  allowed[$module]=${allowed[$module]// - / }
done <<<"$table"
mapfile -t fileRules < <(printf '%s\n' "${fileRules[@]}" | awk '{print length($1), $0}' |
  sort -rn | cut -d' ' -f2-)

# `#include "name"` or `#include <name>`: the quote and the name.
includeLine='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'

failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

# Sets `found` to the module of a path relative to the root, or to nothing.
moduleFor() {
  local rule path
  found=""
  for rule in "${fileRules[@]}"; do
    path=${rule% *}
    if [[ "$1" == "$path" || "$1" == "$path/"* ]]; then
      found=${rule#* }
      return
    fi
  done
}

# --- Includes ---
cd "$root"
declare -A moduleOfFile=()
checked=()
for dir in "${covered[@]}"; do
  [[ -d "$dir" ]] || continue
  while IFS= read -r -d '' file; do
    moduleFor "$file"
    if [[ -z "$found" ]]; then
      fail "$file: belongs to no module; add its folder to the table in scripts/check_includes.sh"
      continue
    fi
    moduleOfFile[$file]=$found
    checked+=("$file")
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' \
    -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.inc' \
    -o -name '*.ipp' -o -name '*.h.in' \) -print0 | sort -z)
done

# One grep over every file: "file:line:text" per include line.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ "$text" =~ $includeLine ]] || continue
  module=${moduleOfFile[$file]}
  quote=${BASH_REMATCH[1]}
  name=${BASH_REMATCH[2]}
  first=""
  [[ "$name" == */* ]] && first=${name%%/*}
  if [[ "$quote" == '"' && "/$name/" == */../* ]]; then
    fail "$file:$line: \"$name\" climbs out of the include roots; name the header by its module"
    continue
  fi
  owner=""
  if [[ "$quote" == '"' && -f "${file%/*}/$name" ]]; then
    # Found from the including file's folder first, as the compiler does: the module of the file
    # found (src/main.cpp sees every module's folder this way).
    moduleFor "${file%/*}/$name"
    owner=$found
  fi
  if [[ -z "$owner" ]]; then
    if [[ -z "$first" || -z "${rootOwner[$first]+x}" ]]; then
      [[ "$quote" == '<' ]] && continue  # a system or third-party header
      fail "$file:$line: \"$name\" is in no module's include root and not next to the file"
      continue
    fi
    owner=${rootOwner[$first]}
  fi
  if [[ "$owner" != "$module" && "${name##*/}" == *_internal.h ]]; then
    fail "$file:$line: \"$name\" is internal to module $owner; use its public header"
    continue
  fi
  if [[ "${allowed[$module]}" != *" $owner "* ]]; then
    mayInclude=${allowed[$module]# }
    fail "$file:$line: $module may not include \"$name\" (module $owner); $module may include:\
 ${mayInclude% }"
  fi
done < <(((${#checked[@]} == 0)) ||
  printf '%s\0' "${checked[@]}" | xargs -0 grep -n -H -E '^[[:space:]]*#[[:space:]]*include' ||
  true)

# --- The table against CMake ---
if [[ -n "$links" ]]; then
  declare -A linked=()   # target -> its link items
  while IFS= read -r entry; do
    [[ "$entry" == *:* ]] || continue
    linked[${entry%%:*}]=${entry#*:}
  done <"$links"
  for module in "${modules[@]}"; do
    declared=" "
    for t in ${targets[$module]//,/ }; do
      if [[ -z "${linked[$t]+x}" ]]; then
        fail "CMake has no target $t (module $module in the table of scripts/check_includes.sh)"
        continue
      fi
      for item in ${linked[$t]}; do
        [[ -n "${linked[$item]+x}" ]] || continue  # not a target of this project
        if [[ -z "${targetOwner[$item]+x}" ]]; then
          fail "CMake: $t links $item, a target of no module in scripts/check_includes.sh"
          continue
        fi
        dep=${targetOwner[$item]}
        [[ "$dep" == "$module" || "$declared" == *" $dep "* ]] || declared+="$dep "
      done
    done
    expected=${allowed[$module]/ $module / }
    for dep in $declared; do
      [[ "$expected" == *" $dep "* ]] ||
        fail "CMake: $module links $dep, which the table of scripts/check_includes.sh does not" \
          "allow"
    done
    for dep in $expected; do
      [[ "$declared" == *" $dep "* ]] ||
        fail "CMake: $module does not link $dep, which the table of scripts/check_includes.sh" \
          "allows"
    done
  done
fi

if ((failures > 0)); then
  echo "check_includes: $failures finding(s); the allowed arrows are in scripts/check_includes.sh"
  exit 1
fi
echo "check_includes: every include follows the declared module dependencies"
