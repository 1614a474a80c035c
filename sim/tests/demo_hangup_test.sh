#!/usr/bin/env bash
# An adapter unplugged during the demo: the simulator closes the line after some requests and
# the demo ends at once through its error path, not after a timeout or the whole sequence.
# Usage: demo_hangup_test.sh ZENTRAVO_SIM ZENTRAVO_DEMO
SIM=$1
DEMO=$2
source "$(dirname "$0")/prelude.sh"

start_sim --hangup-after 12
start=$(date +%s)
status=0
timeout 60 "$DEMO" --port "$SIM_PORT" >"$WORK/demo.out" 2>"$WORK/demo.err" || status=$?
elapsed=$(( $(date +%s) - start ))

[ "$status" -eq 1 ] || fail "the demo exited with $status, not 1"
grep -qE '^发生异常: Zentravo_p_rtu_Servo Error: (Read|Write) failed$' "$WORK/demo.err" ||
  fail "no error line for the lost line: $(cat "$WORK/demo.err")"
grep -qx '实时监控已停止。' "$WORK/demo.out" || fail "monitoring was not stopped"
! grep -q '程序已完成。' "$WORK/demo.out" || fail "the demo claims completion"
! grep -q '第 4/5 次循环' "$WORK/demo.out" || fail "the demo went on to cycle 4"
# Twelve requests take about two seconds of polling; the next motion command fails at once.
[ "$elapsed" -lt 15 ] || fail "the demo took $elapsed s to end"

# The simulator ends by itself once it has closed the line, with status 0.
for _ in $(seq 50); do
  child_running "$SIM_PID" || break
  sleep 0.1
done
sim_status=0
wait "$SIM_PID" || sim_status=$?
[ "$sim_status" -eq 0 ] || fail "the simulator exited with $sim_status"
grep -q 'zentravo-sim: line closed after 12 requests' "$SIM_LOG" || fail "no hang-up message: $(cat "$SIM_LOG")"
echo "hang-up: demo ended with status 1 after $elapsed s: $(cat "$WORK/demo.err")"
