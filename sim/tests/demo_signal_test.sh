#!/usr/bin/env bash
# The demo ended by SIGINT or SIGTERM mid-run: it ends as that signal ends a program (130, 143)
# with nothing printed beyond the run's own lines, and leaves the line as it found it: the
# exclusive-use flag clear and the line settings as before, with nothing for the simulator to
# clear, and the next client, not root, gets in and is answered.
# Usage: demo_signal_test.sh ZENTRAVO_SIM ZENTRAVO_DEMO ZENTRAVO PTY_STATE
SIM=$1
DEMO=$2
ZT=$3
PTY_STATE=$4
source "$(dirname "$0")/prelude.sh"
# shellcheck source=../../scripts/lib/time_factor.sh
source "$(dirname "$0")/../../scripts/lib/time_factor.sh"
SEQUENCE=$(dirname "$0")/../../tests/data/demo_sequence.txt

# The flag keeps out every client but root, so as root the clients run as nobody.
as_client=()
if [ "$(id -u)" -eq 0 ]; then
  as_client=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# Job control, so that the demo in the background does not start with SIGINT ignored.
set -m

# Each signal comes at another point of the run: once the first motion has started, and in the
# pause after it.
while read -r signal expected after; do
  start_sim --log
  [ "$(id -u)" -ne 0 ] || chmod a+rw "$SIM_PORT"
  found=$("$PTY_STATE" "$SIM_PORT") || fail "cannot read the line before the demo"
  "${as_client[@]}" "$DEMO" --port "$SIM_PORT" >"$WORK/demo.out" 2>"$WORK/demo.err" &
  demo=$!
  for _ in $(seq $((400 * time_factor))); do
    grep -qxF "$after" "$WORK/demo.out" || ! child_running "$demo" && break
    sleep 0.05
  done
  grep -qxF "$after" "$WORK/demo.out" || fail "SIG$signal: no line '$after': $(cat "$WORK/demo.out" "$WORK/demo.err")"
  signal_child "$signal" "$demo" || fail "SIG$signal: the demo ended before the signal"
  status=0
  wait "$demo" || status=$?

  [ "$status" -eq "$expected" ] || fail "SIG$signal: the demo exited with $status, not $expected"
  [ ! -s "$WORK/demo.err" ] || fail "SIG$signal: the demo wrote on standard error: $(cat "$WORK/demo.err")"
  # Its lines but the monitor's samples are the first ones of a whole run's, and no more.
  grep -v '^\[实时数据\] 位置: ' "$WORK/demo.out" >"$WORK/lines" || true
  sed "s|@PORT@|$SIM_PORT|" "$SEQUENCE" | head -n "$(wc -l <"$WORK/lines")" >"$WORK/expected"
  cmp -s "$WORK/lines" "$WORK/expected" ||
    fail "SIG$signal: lines other than the run's: $(diff "$WORK/expected" "$WORK/lines")"
  left=$("$PTY_STATE" "$SIM_PORT") || fail "SIG$signal: cannot read the line after the demo"
  [ "$left" = "$found" ] || fail "SIG$signal: the line is left '$left', not as found: '$found'"

  # Left set, the flag refuses it: "Error opening serial port: ... (Error: 16)".
  status=0
  "${as_client[@]}" "$ZT" --port "$SIM_PORT" read >"$WORK/read.out" 2>"$WORK/read.err" || status=$?
  [ "$status" -eq 0 ] || fail "SIG$signal: the next client got $status: $(cat "$WORK/read.err")"
  grep -qE '^position [0-9]+, speed -?[0-9]+, current -?[0-9]+$' "$WORK/read.out" ||
    fail "SIG$signal: no answer for the next client: $(cat "$WORK/read.out")"
  # Its request was answered, so the simulator has seen the demo's close before it.
  ! grep -q 'client -- gone' "$SIM_LOG" || fail "SIG$signal: the simulator cleared a flag the demo left set"
  stop_sim
  echo "SIG$signal after '$after': exit status $expected, the line as found, the next client answered"
done <<'CASES'
INT 130 已触发运动到位置 9000，速度 50%，力 25%
TERM 143 执行阶段 2: 移动到位置 0...
CASES
