#!/usr/bin/env bash
# Tests scripts/check_includes.sh on copies of the source tree: the copy as it is passes, and each
# case adds one forbidden include (or changes one link of CMake's) and must fail with exactly one
# finding that names the file, the line and the module.
#
#   check_includes_test.sh <source root> <target links file written by CMake>
set -euo pipefail

source_root=${1:?usage: $0 <source root> <links file>}
links=${2:?usage: $0 <source root> <links file>}
checker="$source_root/scripts/check_includes.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/check_includes_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A fresh copy of the checked folders and of the links file.
fresh() {
  rm -rf "$work/tree" "$work/links.txt"
  mkdir -p "$work/tree/tools"
  cp -r "$source_root/src" "$work/tree/src"
  cp -r "$source_root/tools/bxsim" "$source_root/tools/docgen" "$work/tree/tools/"
  cp "$links" "$work/links.txt"
}

# Appends an include line to a file of the copy; prints the line's number.
add_include() {  # add_include <file> <include line>
  printf '%s\n' "$2" >>"$work/tree/$1"
  wc -l <"$work/tree/$1" | tr -d ' '
}

# Appends items to one target's line of the copied links file.
add_link() {  # add_link <target> <items>
  sed -i -E "s|^($1:.*)\$|\\1 $2|" "$work/links.txt"
}

# Removes an item from one target's line of the copied links file.
drop_link() {  # drop_link <target> <item>
  sed -i -E "/^$1:/s/ $2( |\$)/\\1/" "$work/links.txt"
}

failed=0
# Runs the checker on the copy and compares its status and output with the expectation.
expect() {  # expect <case> <status> <text the output must hold> [findings]
  local name=$1 want=$2 text=$3 findings=${4:-1} out status=0
  out=$(bash "$checker" --root "$work/tree" --links "$work/links.txt" 2>&1) || status=$?
  local problem=""
  if [[ $status -ne $want ]]; then
    problem="exit status $status, want $want"
  elif [[ "$out" != *"$text"* ]]; then
    problem="output lacks: $text"
  elif [[ $want -ne 0 && "$out" != *"check_includes: $findings finding(s)"* ]]; then
    problem="want exactly $findings finding(s)"
  fi
  if [[ -n "$problem" ]]; then
    echo "FAIL $name: $problem"
    printf '    %s\n' "${out//$'\n'/$'\n'    }"
    failed=$((failed + 1))
  else
    echo "ok   $name"
  fi
}

fresh
expect "the tree as it is passes" 0 "every include follows the declared module dependencies"

fresh
n=$(add_include src/log/logger.h '#include "server/router.h"')
expect "log includes server" 1 \
  "src/log/logger.h:$n: log may not include \"server/router.h\" (module server)"

fresh
n=$(add_include src/log/terminal.cpp '#include <server/router.h>')
expect "log includes server with angle brackets" 1 \
  "src/log/terminal.cpp:$n: log may not include \"server/router.h\" (module server)"

fresh
n=$(add_include src/cmd/log_command.cpp '#include "common/loader_internal.h"')
expect "cmd includes an internal header of common" 1 \
  "src/cmd/log_command.cpp:$n: \"common/loader_internal.h\" is internal to module common"

fresh
n=$(add_include src/common/loader.cpp '#include "client/client.h"')
expect "common includes client" 1 \
  "src/common/loader.cpp:$n: common may not include \"client/client.h\" (module client)"

fresh
n=$(add_include src/docs/docs.cpp '#include "cmd/root.h"')
expect "server's docs include cmd" 1 \
  "src/docs/docs.cpp:$n: server may not include \"cmd/root.h\" (module cmd)"

fresh
n=$(add_include src/cmd/measure.cpp '#include "brontavix/client.h"')
expect "cmd skips client and includes brontavix" 1 \
  "src/cmd/measure.cpp:$n: cmd may not include \"brontavix/client.h\" (module brontavix)"

fresh
n=$(add_include src/brontavix/node.cpp '#include "log/logger.h"')
expect "brontavix includes vek's log" 1 \
  "src/brontavix/node.cpp:$n: brontavix may not include \"log/logger.h\" (module log)"

fresh
n=$(add_include src/main.cpp '#include "server/server.h"')
expect "main includes server" 1 \
  "src/main.cpp:$n: main may not include \"server/server.h\" (module server)"

fresh
n=$(add_include tools/bxsim/bxsim/wire.cpp '#include "brontavix/peers_parser.h"')
want="bxsim may not include \"brontavix/peers_parser.h\" (module brontavix)"
expect "bxsim includes the client library's parser" 1 "tools/bxsim/bxsim/wire.cpp:$n: $want"

fresh
n=$(add_include tools/bxsim/main.cpp '#include "common/entry.h"')
expect "bxsim includes vek" 1 \
  "tools/bxsim/main.cpp:$n: bxsim may not include \"common/entry.h\" (module common)"

fresh
n=$(add_include tools/docgen/main.cpp '#include "client/client.h"')
expect "docgen includes client" 1 \
  "tools/docgen/main.cpp:$n: docgen may not include \"client/client.h\" (module client)"

fresh
n=$(add_include src/client/util.cpp '#include "../server/router.h"')
expect "a relative include climbs out" 1 \
  "src/client/util.cpp:$n: \"../server/router.h\" climbs out of the include roots"

fresh
n=$(add_include src/cmd/util.cpp '#include "router.h"')
expect "an include of no module" 1 \
  "src/cmd/util.cpp:$n: \"router.h\" is in no module's include root and not next to the file"

fresh
mkdir "$work/tree/src/extra"
echo 'int extra();' >"$work/tree/src/extra/extra.h"
expect "a folder of no module" 1 "src/extra/extra.h: belongs to no module"

fresh
add_link vek_log vek_server
expect "CMake adds an arrow the table does not allow" 1 \
  "CMake: log links server, which the table of scripts/check_includes.sh does not allow"

fresh
drop_link vek_client brontavix
expect "CMake drops an arrow the table allows" 1 \
  "CMake: client does not link brontavix, which the table of scripts/check_includes.sh allows"

fresh
echo "vek_extra: " >>"$work/links.txt"
add_link vek_cmd vek_extra
expect "CMake links a target of no module" 1 \
  "CMake: vek_cmd links vek_extra, a target of no module"

if ((failed > 0)); then
  echo "check_includes_test: $failed case(s) failed"
  exit 1
fi
echo "check_includes_test: all cases passed"
