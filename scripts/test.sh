#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite. This is the README's
# test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The step that failed is the last line printed.
trap 'status=$?; echo "== scripts/test.sh: failed with status $status: $BASH_COMMAND"' ERR

bash scripts/deps.sh

# Every build tree below is a preset of CMakePresets.json; this one is build/ci.
cmake --preset ci
cmake --build --preset ci
# The API reference from the public headers; an undocumented declaration fails it.
cmake --build --preset ci --target zentravo_api_docs
ctest --preset ci -j "$(nproc)"
bash scripts/python-test.sh
bash scripts/bench-smoke.sh
bash scripts/wine-test.sh
bash scripts/sanitize.sh
bash scripts/fuzz.sh
