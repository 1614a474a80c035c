# Signals and reaps a shell's own background children by what bash knows of them, never by the
# process ID alone. Bash reaps a child as soon as it ends, and from then on its ID is free: on a
# busy machine (a test suite's, with IDs up to 32768) the kernel soon hands it to another
# program, another test's among them, which a `kill` by number would then reach; and a subshell
# that a stray signal ends runs its script's exit trap. Source it; it only defines functions.
#   child_running PID          PID is a background job of this shell that has not ended
#   signal_child SIGNAL PID    sends SIGNAL to PID while it runs; returns 1 if it had ended
#   end_child PID [SECONDS]    SIGTERM while it runs, up to SECONDS (default 5) to end, then
#                              SIGKILL; reaps it and returns its exit status as `wait` gives
#                              it (127: reaped already). Sets CHILD_KILLED to 1 when it had to
#                              be killed, else 0.

child_running() {
  local pid
  for pid in $(jobs -pr); do
    [ "$pid" != "$1" ] || return 0
  done
  return 1
}

signal_child() {
  child_running "$2" || return 1
  kill -s "$1" "$2" 2>/dev/null
}

end_child() {
  local pid=$1 seconds=${2:-5} status=0 _
  CHILD_KILLED=0
  signal_child TERM "$pid" || true
  for _ in $(seq $((seconds * 10))); do
    child_running "$pid" || break
    sleep 0.1
  done
  if child_running "$pid"; then
    kill -s KILL "$pid" 2>/dev/null
    CHILD_KILLED=1
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
