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

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/zentravo-sim" >"$work/sim.out" &
sim_pid=$!

# The simulator prints the path of its pseudo-terminal as its first line once it serves it.
port=
for _ in $(seq 100); do
  if [ -s "$work/sim.out" ] && [ "$(wc -l <"$work/sim.out")" -ge 1 ]; then
    read -r port <"$work/sim.out"
    break
  fi
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo.sh: the simulator did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "demo.sh: the simulator named no port within 10 s" >&2; exit 1; }

status=0
"$build/demo/zentravo-demo" --port "$port" || status=$?

kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
exit "$status"
