#!/usr/bin/env bash
# The README's first command: installs what the demo needs and is missing, builds the demo and the simulator in a
# tree of their own (preset demo, build/demo-run), starts the simulated controller on a new
# pseudo-terminal, runs the demo against it, stops the simulator and exits with the demo's status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh demo

cmake --preset demo >/dev/null
cmake --build --preset demo

source scripts/lib/simulator.sh
SIM=build/demo-run/sim/zentravo-sim
SIM_DIR=$(mktemp -d)
trap 'stop_all_sims; rm -rf "$SIM_DIR"' EXIT
start_sim

status=0
build/demo-run/demo/zentravo-demo --port "$SIM_PORT" || status=$?
stop_sim
exit "$status"
