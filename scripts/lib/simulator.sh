# Starts zentravo-sim, reads the pseudo-terminal or address it names, stops it: for every script
# and test that drives a program against the simulated controller. Source it; it only defines
# functions, so it installs no trap and sets no shell option: the caller's exit trap calls
# stop_all_sims, and removes SIM_DIR if it made one.
#   SIM      the zentravo-sim program
#   SIM_DIR  a directory for each simulator's output and log
#
#   start_sim [OPTION...]  starts "$SIM" OPTION...; returns once it has printed its first line,
#                          the pseudo-terminal's path or the address it listens on. Sets SIM_PID,
#                          SIM_PORT (that line), SIM_OUT (the file with its standard output) and
#                          SIM_LOG (with its standard error: --log lines and messages). Returns 1,
#                          saying why, if it ends first or names nothing within 10 s (times
#                          ZENTRAVO_TEST_TIME_FACTOR, for an instrumented simulator).
#   stop_sim [PID]         SIGTERM to PID (default SIM_PID), then waits for it; returns its exit
#                          status, saying which when not 0. One that outlives 5 s is killed: 1.
#   stop_all_sims          stop_sim for each simulator started that still runs.
# The simulators are signalled and reaped through children.sh, so a stop never reaches a
# process that has taken an ended simulator's ID.

# shellcheck source=children.sh
source "$(dirname "${BASH_SOURCE[0]}")/children.sh"
# shellcheck source=time_factor.sh
source "$(dirname "${BASH_SOURCE[0]}")/time_factor.sh"

SIM_PIDS=()
SIM_STARTED=0

start_sim() {
  SIM_STARTED=$((SIM_STARTED + 1))
  SIM_OUT=$SIM_DIR/sim-$SIM_STARTED.out
  SIM_LOG=$SIM_DIR/sim-$SIM_STARTED.log
  SIM_PORT=
  "$SIM" "$@" >"$SIM_OUT" 2>"$SIM_LOG" &
  SIM_PID=$!
  SIM_PIDS+=("$SIM_PID")
  local tries
  for tries in $(seq $((200 * time_factor))); do
    if [ "$(wc -l <"$SIM_OUT")" -ge 1 ]; then
      read -r SIM_PORT <"$SIM_OUT"
      return 0
    fi
    if ! child_running "$SIM_PID"; then
      echo "zentravo-sim $*: ended before naming its port: $(cat "$SIM_LOG")" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "zentravo-sim $*: named no port within $((10 * time_factor)) s ($tries tries)" >&2
  return 1
}

stop_sim() {
  local pid=${1:-${SIM_PID:-}} status=0 kept=() p
  [ -n "$pid" ] || return 0
  end_child "$pid" 5 || status=$?
  # 127: the caller has waited for it already.
  [ "$status" -ne 127 ] || status=0
  if [ "$CHILD_KILLED" -eq 1 ]; then
    echo "zentravo-sim (pid $pid) did not end within 5 s of SIGTERM; killed" >&2
    status=1
  elif [ "$status" -ne 0 ]; then
    echo "zentravo-sim (pid $pid) ended with status $status" >&2
  fi
  for p in "${SIM_PIDS[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  SIM_PIDS=("${kept[@]}")
  [ "$pid" != "${SIM_PID:-}" ] || SIM_PID=
  return "$status"
}

stop_all_sims() {
  local pid
  for pid in "${SIM_PIDS[@]}"; do
    stop_sim "$pid" || true
  done
}
