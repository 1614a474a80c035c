#!/usr/bin/env bash
# The demo's full run against the simulator process: exit 0, eleven motion frames on the line,
# and monitor positions that travel toward 9000 and back to 0 in every cycle. Its exact lines,
# frames and pauses are Demo.FullRun's, against a scripted controller that does not travel.
# Usage: demo_run_test.sh ZENTRAVO_SIM ZENTRAVO_DEMO
SIM=$1
DEMO=$2
source "$(dirname "$0")/prelude.sh"

start_sim --log
status=0
timeout 100 "$DEMO" --port "$SIM_PORT" >"$WORK/demo.out" 2>"$WORK/demo.err" || status=$?
stop_sim

[ "$status" -eq 0 ] || fail "the demo exited with $status: $(cat "$WORK/demo.err")"
[ ! -s "$WORK/demo.err" ] || fail "the demo wrote on standard error: $(cat "$WORK/demo.err")"
[ "$(tail -n 1 "$WORK/demo.out")" = "程序已完成。" ] || fail "the demo's last line: $(tail -n 1 "$WORK/demo.out")"
motions=$(grep -c ' request 01 10 01 02 00 07 0E ' "$SIM_LOG" || true)
[ "$motions" -eq 11 ] || fail "the simulator saw $motions motion frames, not 11"

# Positions between two trigger lines move toward the last target: upward after a trigger for
# 9000, downward after one for 0, and the segment ends on the target. A monitor line printed
# just after a trigger line may carry a position read before it, which keeps that order.
awk '
  function close_segment() {
    if (target == "") return
    if (last != target) { printf "segment for %s ended at %s\n", target, last; bad = 1 }
    if (target == 9000) reached++
  }
  /^已触发运动到位置 / {
    close_segment()
    target = $2; sub(/，.*/, "", target); target += 0; last = ""
    next
  }
  /^\[实时数据\] 位置: / {
    line = $0
    sub(/^\[实时数据\] 位置: */, "", line); sub(/,.*/, "", line); position = line + 0
    if (target == "") { last = position; next }
    if (last != "" && target == 9000 && position < last) { printf "went down to %d toward 9000\n", position; bad = 1 }
    if (last != "" && target == 0 && position > last) { printf "went up to %d toward 0\n", position; bad = 1 }
    if (position > 0 && position < 9000) between++
    last = position
    lines++
  }
  END {
    close_segment()
    if (reached != 5) { printf "reached 9000 in %d cycles, not 5\n", reached; bad = 1 }
    if (between < 10) { printf "only %d positions on the way\n", between; bad = 1 }
    if (lines < 40) { printf "only %d monitor lines\n", lines; bad = 1 }
    exit bad
  }
' "$WORK/demo.out" || fail "monitor positions (output follows)
$(cat "$WORK/demo.out")"
echo "demo run: exit 0, 11 motion frames, positions to 9000 and back in 5 cycles"
