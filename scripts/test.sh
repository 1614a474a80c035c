#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite. This is the README's
# test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The step that failed is the last line printed.
trap 'status=$?; echo "== scripts/test.sh: failed with status $status: $BASH_COMMAND"' ERR

# Each step's start, with the time since this script's, so that a slow run shows where it went.
step() { echo "== scripts/test.sh: $1, at $((SECONDS / 60)) min $((SECONDS % 60)) s"; }

step dependencies
bash scripts/deps.sh

# Every build tree below is a preset of CMakePresets.json; this one is build/ci.
step "native build"
cmake --preset ci
cmake --build --preset ci
# A program whose libraries are missing is left out of a build; here each one must be there.
for program in tools/bridge/zentravo-bridge tools/web/zentravo-web; do
  [ -x "build/ci/$program" ] || { echo "== scripts/test.sh: build/ci/$program was not built" >&2; exit 1; }
done
# The API reference from the public headers; an undocumented declaration fails it.
cmake --build --preset ci --target zentravo_api_docs
step "native tests"
ctest --preset ci -j "$(nproc)"
step Python
bash scripts/python-test.sh
step benchmarks
bash scripts/bench-smoke.sh
step Windows
bash scripts/wine-test.sh
step sanitizers
bash scripts/sanitize.sh
step fuzzing
bash scripts/fuzz.sh
step done
