#!/usr/bin/env bash
# The soak benchmark and the memory check of the demo's error paths; not part of CI.
#  1. zentravo_soak: clients polling simulators through mixed faults for SOAK_TRANSACTIONS
#     transactions (default 12000) on SOAK_LANES lines (default 8), and two lines (with and
#     without length framing) where every third reply is late: it prints the transactions, the
#     late replies injected and the wrong values returned, which must be 0.
#  2. valgrind memcheck on zentravo-demo: a port that does not exist, and a controller whose
#     replies fail the first motion while the monitor runs. No leak and no invalid access allowed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/soak
cmake --preset soak >/dev/null
cmake --build --preset soak

result=0
echo "== soak"
set +e
"$build/bench/soak/zentravo_soak" --transactions "${SOAK_TRANSACTIONS:-12000}" --lanes "${SOAK_LANES:-8}"
status=$?
set -e
# 128 + N: killed by signal N.
if [ "$status" -ge 128 ]; then
  echo "soak: crashed (status $status)"
  result=1
elif [ "$status" -ne 0 ]; then
  echo "soak: failed (status $status)"
  result=1
else
  echo "soak: crashes 0"
fi

work=$(mktemp -d)
source scripts/lib/simulator.sh
SIM=$build/sim/zentravo-sim
SIM_DIR=$work
trap 'stop_all_sims; rm -rf "$work"' EXIT

# Runs the demo under memcheck; the demo must exit 1 (its error path), not memcheck's 99.
memcheck() {
  local name=$1
  shift
  local log=$build/memcheck-$name.log
  set +e
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
    --error-exitcode=99 --log-file="$log" "$build/demo/zentravo-demo" "$@" >"$work/out" 2>"$work/err"
  local status=$?
  set -e
  local summary
  summary=$(grep -E "ERROR SUMMARY|in use at exit|All heap blocks" "$log" | sed 's/^==[0-9]*== //' | tr '\n' ';')
  echo "memcheck $name: demo exit status $status; $summary"
  echo "  last line: $(tail -n 1 "$work/err")"
  if [ "$status" -ne 1 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$log" || ! grep -q "All heap blocks were freed" "$log"; then
    cat "$log"
    result=1
  fi
}

echo "== memcheck"
memcheck no-port --port /dev/zentravo-no-such-port --timeout 0.1
for fault in "--silent" "--exception 4" "--hangup-after 5"; do
  # shellcheck disable=SC2086
  if start_sim $fault; then
    memcheck "sim${fault// /}" --port "$SIM_PORT" --timeout 0.1
    # Once it has hung up, the simulator has ended by itself.
    stop_sim || result=1
  else
    # Without the line the demo would only take the no-port path again.
    echo "memcheck sim${fault// /}: no simulator"
    result=1
  fi
done
exit "$result"
