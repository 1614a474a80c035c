#!/usr/bin/env bash
# The tool's `read` against a plain libmodbus program reading the same four registers once, each
# a whole process, against the simulator on a paced pseudo-terminal at 115200 bit/s; and what
# start-up alone costs: `zentravo --version`, a C program that only loads the C++ runtime
# (libstdc++ and what it needs, nothing called: the least any dynamically linked C++ program
# pays), and empty C and C++ programs built here.
#
# Wall time is timed by bench/spawn_rounds.c: each program RUNS times, taking turns run by run,
# spawned and reaped by a small C program, so no shell and no counter adds to it. perf stat
# gives CPU time and page faults apart, since counting a process through perf slows it.
#   bench/oneshot.sh BUILD_DIR [RUNS]      (default 1000; the figures in docs/performance.md)
# ONESHOT_CPU and SIM_CPU, when set, pin the timed programs and the simulator to those cores.
set -euo pipefail
BUILD=$(cd "${1:?usage: bench/oneshot.sh BUILD_DIR [RUNS]}" && pwd)
RUNS=${2:-1000}
HERE=$(cd "$(dirname "$0")" && pwd)
TOOL=$BUILD/tools/cli/zentravo
PLAIN=$BUILD/bench/zentravo_bench_oneshot_libmodbus
SIM=$BUILD/sim/zentravo-sim
command -v perf >/dev/null || { echo "perf is not installed (Debian: linux-perf)" >&2; exit 1; }
[ -x "$PLAIN" ] || { echo "no $PLAIN: libmodbus is not installed, or the bench preset is not built" >&2; exit 1; }
SIM_DIR=$(mktemp -d)
source "$HERE/../scripts/lib/simulator.sh"
trap 'stop_all_sims; rm -rf "$SIM_DIR"' EXIT
start_sim --pace --baud 115200
if [ -n "${SIM_CPU:-}" ]; then
  taskset -apc "$SIM_CPU" "$SIM_PID" >/dev/null
fi
pinned=()
if [ -n "${ONESHOT_CPU:-}" ]; then
  pinned=(taskset -c "$ONESHOT_CPU")
fi

printf 'int main(void) { return 0; }\n' >"$SIM_DIR/empty.c"
printf '#include <iostream>\nint main() { std::cout << "x\\n"; }\n' >"$SIM_DIR/empty.cpp"
cc -O2 -o "$SIM_DIR/empty-c" "$SIM_DIR/empty.c"
cc -O2 -o "$SIM_DIR/runtime-only" "$SIM_DIR/empty.c" -Wl,--no-as-needed -lstdc++
c++ -O2 -o "$SIM_DIR/empty-cpp" "$SIM_DIR/empty.cpp"
cc -O2 -o "$SIM_DIR/spawn_rounds" "$HERE/spawn_rounds.c"

names=("zentravo --port PTY read" "zentravo_bench_oneshot_libmodbus PTY" "zentravo --version"
  "C program loading the C++ runtime" "empty C++ program (iostream)" "empty C program")
commands=("$TOOL --port $SIM_PORT read" "$PLAIN $SIM_PORT" "$TOOL --version"
  "$SIM_DIR/runtime-only" "$SIM_DIR/empty-cpp" "$SIM_DIR/empty-c")

rounds=()
for command in "${commands[@]}"; do
  # shellcheck disable=SC2206
  words=($command)
  "${words[@]}" >/dev/null  # warm-up: the first run loads the program from disk
  [ ${#rounds[@]} -eq 0 ] || rounds+=(--)
  rounds+=("${words[@]}")
done
"${pinned[@]}" "$SIM_DIR/spawn_rounds" "$RUNS" "${rounds[@]}" >"$SIM_DIR/wall"

echo "| program | wall ms a run, median | quartiles | CPU ms | page faults |"
echo "|---|--:|--:|--:|--:|"
medians=()
for i in "${!commands[@]}"; do
  # shellcheck disable=SC2206
  words=(${commands[$i]})
  "${pinned[@]}" perf stat -r "$((RUNS < 200 ? RUNS : 200))" -x, -e task-clock,page-faults -o "$SIM_DIR/stat" \
    "${words[@]}" >/dev/null
  read -r low median high < <(sed -n "$((i + 1))p" "$SIM_DIR/wall")
  medians+=("$median")
  awk -F, -v name="${names[$i]}" -v low="$low" -v median="$median" -v high="$high" '
    $3 == "task-clock" { cpu = $1 } $3 == "page-faults" { faults = $1 }
    END { printf "| %s | %.2f | %.2f-%.2f | %.2f | %d |\n", name, median, low, high, cpu, faults }' "$SIM_DIR/stat"
done
awk -v tool="${medians[0]}" -v plain="${medians[1]}" -v runtime="${medians[3]}" -v c="${medians[5]}" 'BEGIN {
  printf "\nread against the libmodbus program: %.2fx; the C++ runtime alone adds %.2f ms, so the least\n", tool / plain, runtime - c
  printf "a C++ program doing what the libmodbus program does could take is %.2fx\n", (plain + runtime - c) / plain }'
