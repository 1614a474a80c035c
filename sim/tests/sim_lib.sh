# Helpers for the tests that run zentravo-sim as a process. Source after setting SIM to the
# program's path. Each test gets a scratch directory WORK, removed at exit with every simulator
# still running.
set -euo pipefail

WORK=$(mktemp -d)
SIM_PIDS=()
cleanup() {
  for pid in "${SIM_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${SIM_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_sim NAME [OPTION...]: starts the simulator with its log on $WORK/NAME.log; sets SIM_PID
# and PORT from the one line it prints.
start_sim() {
  local name=$1
  shift
  : >"$WORK/$name.out"
  "$SIM" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  SIM_PID=$!
  SIM_PIDS+=("$SIM_PID")
  PORT=
  for _ in $(seq 100); do
    if [ "$(wc -l <"$WORK/$name.out")" -ge 1 ]; then
      read -r PORT <"$WORK/$name.out"
      return 0
    fi
    kill -0 "$SIM_PID" 2>/dev/null || fail "the simulator ended before naming its port: $(cat "$WORK/$name.log")"
    sleep 0.1
  done
  fail "the simulator named no port within 10 s"
}

# stop_sim PID: SIGTERM, then its exit status must be 0 within 5 s.
stop_sim() {
  local pid=$1 status=0
  kill -TERM "$pid"
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the simulator did not end within 5 s of SIGTERM"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the simulator exited with $status after SIGTERM"
}
