#!/usr/bin/env bash
# The picture in docs/tool.md: runs the demo against the simulated controller, turns the demo's own
# monitor lines into the CSV of `zentravo monitor --csv` (timed as they arrive) and draws it.
#   bash scripts/demo-plot.sh              writes build/plot/demo-plot.png and build/plot/demo-plot.csv
#   bash scripts/demo-plot.sh --refresh    rewrites the tracked docs/demo-plot.png and docs/demo-plot.csv
#   bash scripts/demo-plot.sh OUTPUT.png   writes OUTPUT.png and the CSV beside it
set -euo pipefail
cd "$(dirname "$0")/.."

plots=build/plot
usage="usage: bash scripts/demo-plot.sh [--refresh | OUTPUT.png]"
case ${1:-} in
'') output=$plots/demo-plot.png ;;
--refresh) output=docs/demo-plot.png ;;
-h | --help)
  echo "$usage"
  exit 0
  ;;
-*)
  echo "demo-plot.sh: unknown option '$1'" >&2
  echo "$usage" >&2
  exit 2
  ;;
*.png) output=$1 ;;
*)
  echo "demo-plot.sh: the output must be a .png file, not '$1'" >&2
  echo "$usage" >&2
  exit 2
  ;;
esac
if [ $# -gt 1 ]; then
  echo "demo-plot.sh: one argument at most" >&2
  echo "$usage" >&2
  exit 2
fi
csv=${output%.png}.csv
mkdir -p "$(dirname "$output")"

bash scripts/deps.sh
# The demo's own tree, as scripts/demo.sh builds it.
cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null

source scripts/lib/simulator.sh
SIM=build/demo-run/sim/zentravo-sim
SIM_DIR=$(mktemp -d)
trap 'stop_all_sims; rm -rf "$SIM_DIR"' EXIT
start_sim

# Microseconds since the epoch, from bash's own clock.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }

monitor='^\[实时数据\] 位置: *(-?[0-9]+), 速度: *(-?[0-9]+), 电流: *(-?[0-9]+)$'
# Passes the demo's output on to the terminal and writes its monitor lines as CSV rows.
to_csv() {
  local start line elapsed
  start=$(now_us)
  echo "time_s,position,speed,current"
  while IFS= read -r line; do
    echo "$line" >&2
    if [[ $line =~ $monitor ]]; then
      elapsed=$(($(now_us) - start))
      printf '%d.%03d,%s,%s,%s\n' $((elapsed / 1000000)) $((elapsed % 1000000 / 1000)) \
        "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
    fi
  done
}

if ! build/demo-run/demo/zentravo-demo --port "$SIM_PORT" | to_csv >"$csv"; then
  echo "demo-plot.sh: the demo failed; no plot" >&2
  exit 1
fi

stop_sim

bash scripts/plot.sh "$csv" "$output" "zentravo-demo against zentravo-sim: the monitor's samples"
