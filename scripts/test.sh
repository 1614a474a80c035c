#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite. This is the README's
# test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRAVO_WERROR=ON
cmake --build build/ci -j "$jobs"
# The API reference from the public headers; an undocumented declaration fails it.
cmake --build build/ci --target zentravo_api_docs
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600
bash scripts/python-test.sh
bash scripts/bench-smoke.sh
bash scripts/wine-test.sh
bash scripts/sanitize.sh
bash scripts/fuzz.sh
