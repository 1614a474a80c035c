# Sourced by the tests that need a simulated controller. Needs SIM (the zentravo-sim program)
# and WORK (a scratch directory) set.
#   start_sim [options]   starts one simulator; sets SIM_PID and SIM_PORT (its pseudo-terminal)
#   stop_sim              ends it with SIGTERM and waits for it

start_sim() {
  local out
  out=$(mktemp "$WORK/sim.XXXXXX")
  "$SIM" "$@" >"$out" 2>"$out.err" &
  SIM_PID=$!
  SIM_PORT=
  local tries
  for tries in $(seq 200); do
    SIM_PORT=$(head -n 1 "$out")
    if [ -n "$SIM_PORT" ]; then
      return 0
    fi
    if ! kill -0 "$SIM_PID" 2>/dev/null; then
      echo "zentravo-sim $* exited: $(cat "$out.err")" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "zentravo-sim $* printed no path after $tries tries" >&2
  return 1
}

stop_sim() {
  if [ -n "${SIM_PID:-}" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
  fi
}
