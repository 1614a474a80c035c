#!/usr/bin/env bash
# The tool's `read` against a plain libmodbus program reading the same four registers once, each
# a whole process, against the simulator on a paced pseudo-terminal at 115200 bit/s; and what
# start-up alone costs: `zentravo --version`, and empty C and C++ programs built here. perf stat
# gives each one's wall time, CPU time and page faults over RUNS runs.
#   bench/oneshot.sh BUILD_DIR [RUNS]      (default 50; the figures in docs/performance.md)
set -euo pipefail
BUILD=$(cd "${1:?usage: bench/oneshot.sh BUILD_DIR [RUNS]}" && pwd)
RUNS=${2:-50}
TOOL=$BUILD/tools/cli/zentravo
PLAIN=$BUILD/bench/zentravo_bench_oneshot_libmodbus
SIM=$BUILD/sim/zentravo-sim
command -v perf >/dev/null || { echo "perf is not installed (Debian: linux-perf)" >&2; exit 1; }
[ -x "$PLAIN" ] || { echo "no $PLAIN: libmodbus is not installed, or the bench preset is not built" >&2; exit 1; }
SIM_DIR=$(mktemp -d)
source "$(dirname "$0")/../scripts/lib/simulator.sh"
trap 'stop_all_sims; rm -rf "$SIM_DIR"' EXIT
start_sim --pace --baud 115200

printf 'int main(void) { return 0; }\n' >"$SIM_DIR/empty.c"
printf '#include <iostream>\nint main() { std::cout << "x\\n"; }\n' >"$SIM_DIR/empty.cpp"
cc -O2 -o "$SIM_DIR/empty-c" "$SIM_DIR/empty.c"
c++ -O2 -o "$SIM_DIR/empty-cpp" "$SIM_DIR/empty.cpp"

# NAME, then the command: a row of its medians.
row() {
  local name=$1
  shift
  "$@" >/dev/null  # warm-up: the first run loads the program from disk
  perf stat -r "$RUNS" -x, -e task-clock,page-faults -o "$SIM_DIR/stat" "$@" >/dev/null
  local wall
  wall=$( { TIMEFORMAT=%R; time (for _ in $(seq "$RUNS"); do "$@" >/dev/null; done); } 2>&1)
  awk -F, -v name="$name" -v wall="$wall" -v runs="$RUNS" '
    $3 == "task-clock" { cpu = $1 } $3 == "page-faults" { faults = $1 }
    END { printf "| %s | %.2f | %.2f | %d |\n", name, wall * 1000 / runs, cpu, faults }' "$SIM_DIR/stat"
}

echo "| program | wall ms a run | CPU ms | page faults |"
echo "|---|--:|--:|--:|"
row "zentravo --port PTY read" "$TOOL" --port "$SIM_PORT" read
row "zentravo_bench_oneshot_libmodbus PTY" "$PLAIN" "$SIM_PORT"
row "zentravo --version" "$TOOL" --version
row "empty C++ program (iostream)" "$SIM_DIR/empty-cpp"
row "empty C program" "$SIM_DIR/empty-c"
