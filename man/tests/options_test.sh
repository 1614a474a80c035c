#!/usr/bin/env bash
# Each program's --help and its manual page name the same options: every option the help shows
# has its entry in the page, and every entry the page has is an option the help shows.
#   options_test.sh MAN_DIR PROGRAM_PATH...
# An entry is a term of a definition list: a line that starts (after its indent) with *--name*
# and is followed by a line indented one step deeper. The tool's help is its own and each
# command's together.
set -uo pipefail

man_dir=$1
shift

options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

entries() {
  awk '
    function indent(s) { match(s, /^\t*/); return RLENGTH }
    NR > 1 && term != "" && indent($0) > indent(term) { print term }
    { term = ($0 ~ /^\t*\*--/) ? $0 : "" }
  ' "$1" | grep -o -- '\*--[a-z][a-z0-9-]*\*' | tr -d '*' | sort -u
}

help_of() {
  local program=$1 name command
  name=$(basename "$program")
  "$program" --help 2>&1
  if [ "$name" = zentravo ]; then
    for command in move read monitor set trigger read-register write-register scan; do
      "$program" "$command" --help 2>&1
    done
  fi
}

failed=0
for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.1.scd
  missing=$(comm -23 <(help_of "$program" | options) <(entries "$page"))
  extra=$(comm -13 <(help_of "$program" | options) <(entries "$page"))
  if [ -n "$missing" ]; then
    echo "FAIL $name: in --help, without an entry in $(basename "$page"): $(echo $missing)"
    failed=1
  fi
  if [ -n "$extra" ]; then
    echo "FAIL $name: an entry in $(basename "$page"), not in --help: $(echo $extra)"
    failed=1
  fi
  [ -n "$missing$extra" ] || echo "ok   $name: $(help_of "$program" | options | wc -l) options"
done
exit "$failed"
