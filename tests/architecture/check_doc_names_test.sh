#!/usr/bin/env bash
# Tests scripts/check_doc_names.sh on small documents: names that exist pass, other backticked
# text is not taken for a name, and each kind of missing name fails and is named.
#
#   check_doc_names_test.sh <source root>
# The documents are literal text with backticks, never commands to expand:
# shellcheck disable=SC2016
set -euo pipefail

source_root=${1:?usage: $0 <source root>}
checker="$source_root/scripts/check_doc_names.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/check_doc_names_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
# Runs the checker on a one-line document and compares its status and output.
expect() {  # expect <case> <document text> <status> <text the output must hold>
  local name=$1 want=$3 text=$4 out status=0
  printf '%s\n' "$2" >"$work/note.md"
  out=$(bash "$checker" --root "$source_root" "$work/note.md" 2>&1) || status=$?
  if [[ $status -ne $want || "$out" != *"$text"* ]]; then
    echo "FAIL $name: exit status $status (want $want), output:"
    printf '    %s\n' "${out//$'\n'/$'\n'    }"
    failed=$((failed + 1))
  else
    echo "ok   $name"
  fi
}

expect "names that exist" \
  'See `calcUniqueData()`, `Cluster::tend`, `brontavix::Node::Refresh` and `vek::cmd::Execute`.' \
  0 "all 4 names are in the code"
expect "other backticked text is not a name" \
  'Run `bash scripts/test.sh`, read `src/cmd/start.cpp`, pass `--start` and get `{"count":0}`.' \
  0 "all 0 names are in the code"
expect "a plain name that does not exist" \
  'See `calcUniqueData` and `NoSuchFunctionAnywhere()`.' \
  1 '`NoSuchFunctionAnywhere` names nothing in the code'
expect "a member its class does not have" \
  'See `Cluster::tend` and `Cluster::noSuchMember`.' \
  1 '`Cluster::noSuchMember` names nothing in the code'
expect "a member of another class of the same name" \
  'vek'"'"'s client has no `client::Node::Refresh`; the library has `brontavix::Node::Refresh`.' \
  1 '`client::Node::Refresh` names nothing in the code'
expect "only the missing name is reported" \
  'See `LoadEntries`, `FilterEntriesTo` and `LoadEverything`.' \
  1 "check_doc_names: 1 of 3 names are not in the code"

if ((failed > 0)); then
  echo "check_doc_names_test: $failed case(s) failed"
  exit 1
fi
echo "check_doc_names_test: all cases passed"
