#!/usr/bin/env bash
# The README's first command: installs what is missing, builds, starts the simulated controller
# on a new pseudo-terminal, runs the demo against it, stops the simulator and exits with the
# demo's status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRAVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zentravo-sim zentravo-demo

source scripts/lib/simulator.sh
start_simulator "$build/sim/zentravo-sim"

status=0
"$build/demo/zentravo-demo" --port "$SIM_PORT" || status=$?
stop_simulator
exit "$status"
