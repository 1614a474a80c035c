#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite. This is the README's
# test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/children.sh
# The step that failed is the last line printed.
trap 'status=$?; echo "== scripts/test.sh: failed with status $status: $BASH_COMMAND"' ERR

# Each step's start, with the time since this script's, so that a slow run shows where it went.
step() { echo "== scripts/test.sh: $1, at $((SECONDS / 60)) min $((SECONDS % 60)) s"; }

# The tests mostly wait (on timeouts, pauses, the programs they start), so the trees of the later
# steps are built beside them, from the native tests on, in the order the steps need them; each
# step waits for its own tree and finds it up to date. The builds run at idle priority, for the CPU
# and the disk, so that a test that wants a CPU has it at once; their output goes to a file, shown
# when one fails. They run in a process group of their own, which ends with every compiler in it
# when this script ends first.
later_log=build/later-trees.log
later_pid=
build_later_trees() {
  local preset
  chrt --idle -p 0 "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID"
  for preset in python wine asan tsan fuzz; do
    echo "== building the $preset tree"
    if [ "$preset" = wine ]; then
      bash scripts/wine-test.sh --cross-build || return 1
    else
      { cmake --preset "$preset" && cmake --build --preset "$preset"; } || return 1
    fi
    echo "== built the $preset tree"
  done
}
start_later_trees() {
  set -m
  build_later_trees >"$later_log" 2>&1 &
  later_pid=$!
  set +m
}
# wait_for_tree PRESET: returns once the builds beside have built that preset's tree; when they
# failed first, shows their output and ends this script, naming the build that failed.
wait_for_tree() {
  local status=0 start=$SECONDS
  until grep -q -x "== built the $1 tree" "$later_log"; do
    if ! child_running "$later_pid"; then
      wait "$later_pid" || status=$?
      grep -q -x "== built the $1 tree" "$later_log" && return 0
      cat "$later_log"
      echo "== scripts/test.sh: failed with status $status: $(grep '^== building ' "$later_log" | tail -n 1 | cut -c 4-) beside the tests, its output above"
      exit 1
    fi
    sleep 1
  done
  echo "== scripts/test.sh: the $1 tree built beside the tests, waited $((SECONDS - start)) s for it"
}
end_later_trees() {
  [ -n "$later_pid" ] || return 0
  if child_running "$later_pid"; then
    kill -s TERM -- "-$later_pid" 2>/dev/null || true
  fi
  wait "$later_pid" 2>/dev/null || true
}
trap end_later_trees EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step dependencies
bash scripts/deps.sh

# Every build tree below is a preset of CMakePresets.json; this one is build/ci, which builds the
# benchmarks too.
step "native build"
cmake --preset ci
cmake --build --preset ci
# A program whose libraries are missing is left out of a build; here each one must be there.
for program in tools/bridge/zentravo-bridge tools/web/zentravo-web; do
  [ -x "build/ci/$program" ] || { echo "== scripts/test.sh: build/ci/$program was not built" >&2; exit 1; }
done
# The API reference from the public headers; an undocumented declaration fails it.
cmake --build --preset ci --target zentravo_api_docs
step "native tests, the later steps' trees built beside them ($later_log)"
start_later_trees
ctest --preset ci -j "$(nproc)"
step Python
wait_for_tree python
bash scripts/python-test.sh
step benchmarks
bash scripts/bench-smoke.sh build/ci
step Windows
wait_for_tree wine
bash scripts/wine-test.sh build/ci
step sanitizers
wait_for_tree tsan
bash scripts/sanitize.sh
step fuzzing
wait_for_tree fuzz
bash scripts/fuzz.sh
step done
