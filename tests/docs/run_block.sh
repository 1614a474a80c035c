#!/usr/bin/env bash
# Runs one runnable block of the documentation against a simulated controller of its own:
#   run_block.sh SIMULATOR LANGUAGE FILE [SIMULATOR OPTION...]
# FILE is the compiled program of a cpp block or the text of an sh block (python blocks run in
# the Python package's tests). The block runs in an empty directory of its own; its exit status
# is the test's. With EXPECTED naming a file, what the block writes (standard output and standard
# error together) must be that file's text exactly.
set -euo pipefail

simulator=$1 language=$2 file=$3
shift 3
# shellcheck source=../../scripts/lib/simulator.sh
source "$(dirname "$0")/../../scripts/lib/simulator.sh"
SIM=$simulator
SIM_DIR=$(mktemp -d)
trap 'stop_all_sims; rm -rf "$SIM_DIR"' EXIT
start_sim "$@"

# The tool's own lines in English, as the pages show them.
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8
mkdir "$SIM_DIR/block"
cd "$SIM_DIR/block"
run() {
  case $language in
    cpp) "$file" "$SIM_PORT" ;;
    sh) PORT=$SIM_PORT ZENTRAVO_PORT=$SIM_PORT bash -euo pipefail "$file" ;;
    *) echo "run_block.sh: no such language: $language" >&2; return 2 ;;
  esac
}
status=0
run >"$SIM_DIR/printed" 2>&1 || status=$?
cat "$SIM_DIR/printed"
if [ "$status" -ne 0 ]; then
  echo "run_block.sh: the block exited with status $status" >&2
  exit "$status"
fi
if [ -n "${EXPECTED:-}" ] && ! diff -u --label documented --label printed "$EXPECTED" "$SIM_DIR/printed" >&2; then
  echo "run_block.sh: the block printed other than the documentation says (diff above)" >&2
  exit 1
fi
