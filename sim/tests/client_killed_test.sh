#!/usr/bin/env bash
# A client killed while it holds the pseudo-terminal (SIGKILL: nothing of it can close the port)
# leaves the exclusive-use flag set; the simulator clears it once the client is gone, and the next
# client, not root, gets in. While a client is there, another program's open and close of the
# line leave its hold alone.
# Usage: client_killed_test.sh ZENTRAVO_SIM ZENTRAVO PTY_STATE
SIM=$1
ZT=$2
PTY_STATE=$3
source "$(dirname "$0")/prelude.sh"
# shellcheck source=../../scripts/lib/time_factor.sh
source "$(dirname "$0")/../../scripts/lib/time_factor.sh"

as_client=()
if [ "$(id -u)" -eq 0 ]; then
  as_client=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# lines_at_least N: waits until the client has printed N lines, or has ended.
lines_at_least() {
  for _ in $(seq $((200 * time_factor))); do
    [ "$(wc -l <"$WORK/client.out")" -ge "$1" ] || ! child_running "$client" && break
    sleep 0.05
  done
  [ "$(wc -l <"$WORK/client.out")" -ge "$1" ] || fail "the client printed no line $1: $(cat "$WORK/client.err")"
}

start_sim --log
[ "$(id -u)" -ne 0 ] || chmod a+rw "$SIM_PORT"
"${as_client[@]}" "$ZT" --port "$SIM_PORT" monitor --interval 0.05 >"$WORK/client.out" 2>"$WORK/client.err" &
client=$!
lines_at_least 1
state=$("$PTY_STATE" "$SIM_PORT") || fail "cannot read the line"
[[ $state == exclusive* ]] || fail "the client does not hold the line: $state"
# That open and close (as root, where the flag lets it in) is not the client's end: a poll
# answered after it shows the simulator has taken it.
lines=$(wc -l <"$WORK/client.out")
lines_at_least $((lines + 2))
state=$("$PTY_STATE" "$SIM_PORT") || fail "cannot read the line"
[[ $state == exclusive* ]] || fail "the hold of a running client was cleared: $state"

signal_child KILL "$client" || fail "the client ended before the signal: $(cat "$WORK/client.err")"
status=0
wait "$client" || status=$?
[ "$status" -eq 137 ] || fail "the client exited with $status, not 137 (SIGKILL)"
for _ in $(seq $((100 * time_factor))); do
  ! grep -q 'client -- gone' "$SIM_LOG" || break
  sleep 0.05
done
grep -q 'client -- gone, and the exclusive-use flag it left set is cleared' "$SIM_LOG" ||
  fail "the simulator did not clear the flag the killed client left: $("$PTY_STATE" "$SIM_PORT")"
state=$("$PTY_STATE" "$SIM_PORT") || fail "cannot read the line"
[[ $state == shared* ]] || fail "the flag is still set: $state"

status=0
"${as_client[@]}" "$ZT" --port "$SIM_PORT" read >"$WORK/read.out" 2>"$WORK/read.err" || status=$?
[ "$status" -eq 0 ] || fail "the next client got $status: $(cat "$WORK/read.err")"
grep -qE '^position [0-9]+, speed -?[0-9]+, current -?[0-9]+$' "$WORK/read.out" ||
  fail "no answer for the next client: $(cat "$WORK/read.out")"
# It closed the port itself: nothing more to clear.
[ "$(grep -c 'client -- gone' "$SIM_LOG")" -eq 1 ] || fail "the simulator cleared a flag again: $(grep 'client -- gone' "$SIM_LOG")"
stop_sim
echo "killed client: the simulator cleared its flag; the next client read the line"
