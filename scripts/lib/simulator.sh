# Runs zentravo-sim on a new pseudo-terminal for the scripts that drive a program against it.
# Source it, then `start_simulator PROGRAM [OPTION...]`: sets SIM_PID and SIM_PORT from the one
# line the simulator prints. The simulator is stopped on exit, or earlier by `stop_simulator`.

SIM_PID=
SIM_PORT=
SIM_WORK=$(mktemp -d)

stop_simulator() {
  if [ -n "$SIM_PID" ]; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
  fi
}

trap 'stop_simulator; rm -rf "$SIM_WORK"' EXIT

start_simulator() {
  local program=$1
  shift
  "$program" "$@" >"$SIM_WORK/sim.out" &
  SIM_PID=$!
  for _ in $(seq 100); do
    read -r SIM_PORT <"$SIM_WORK/sim.out" || true
    [ -n "$SIM_PORT" ] && return 0
    kill -0 "$SIM_PID" 2>/dev/null || { echo "$(basename "$0"): the simulator did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "$(basename "$0"): the simulator named no port within 10 s" >&2
  exit 1
}
