#!/usr/bin/env bash
# zentravo-sim as a program: its options, its one line on standard output, --link, signals, and
# the TCP modes' address line, hang-up and a port in use.
# Usage: sim_cli_test.sh ZENTRAVO_SIM
SIM=$1
source "$(dirname "$0")/prelude.sh"
# shellcheck source=../../scripts/lib/time_factor.sh
source "$(dirname "$0")/../../scripts/lib/time_factor.sh"

"$SIM" --help >"$WORK/help" || fail "--help exited with $?"
grep -q '^usage: zentravo-sim ' "$WORK/help" || fail "--help printed no usage"

bad_options=(
  "--bogus" "--slave 0" "--slave 248" "--baud fast" "--delay-ms -1" "--exception 0" "--exception 256"
  "--crc-error-every 0" "--drop-every 0" "--object-at 2147483648" "--hangup-after" "stray"
  "--late-every 0 --late-ms 100" "--late-every 2 --late-ms 0" "--late-every 2" "--late-ms 100"
  "--link $WORK/a --device $WORK/b"
  "--slave 1,1" "--slave 1-3,2" "--slave 3-1" "--slave 1," "--slave 0-2" "--slave 1-248" "--slave"
  "--stop-bits 0" "--stop-bits 3" "--tcp 65536" "--tcp x:1" "--tcp localhost:1" "--tcp [::1]" "--tcp"
  "--tcp 0 --mbtcp 0" "--tcp 0 --device $WORK/b" "--mbtcp 0 --link $WORK/a" "--tcp 0 --stop-bits 2"
  "--mbtcp 0 --crc-error-every 2"
)
for options in "${bad_options[@]}"; do
  status=0
  # shellcheck disable=SC2086
  "$SIM" $options >"$WORK/bad.out" 2>"$WORK/bad.err" || status=$?
  [ "$status" -eq 2 ] || fail "'$options' exited with $status, not 2"
  [ ! -s "$WORK/bad.out" ] || fail "'$options' wrote on standard output"
  grep -q '^zentravo-sim: ' "$WORK/bad.err" && grep -q '^usage: zentravo-sim ' "$WORK/bad.err" ||
    fail "'$options' gave no reason and usage: $(cat "$WORK/bad.err")"
done

status=0
"$SIM" --device "$WORK/no-such-tty" >"$WORK/dev.out" 2>"$WORK/dev.err" || status=$?
[ "$status" -eq 1 ] || fail "a missing device exited with $status, not 1"
grep -qx "zentravo-sim: cannot open $WORK/no-such-tty: No such file or directory" "$WORK/dev.err" ||
  fail "missing device message: $(cat "$WORK/dev.err")"

# A speed termios cannot name is refused on a line, which no client could set to it; over TCP,
# where --baud only paces the replies, it is taken.
status=0
timeout $((10 * time_factor)) "$SIM" --baud 12345 >"$WORK/speed.out" 2>"$WORK/speed.err" || status=$?
[ "$status" -eq 1 ] && grep -qx 'zentravo-sim: unsupported line speed 12345' "$WORK/speed.err" ||
  fail "--baud 12345 on a pseudo-terminal: status $status, $(cat "$WORK/speed.err")"
start_sim --tcp 0 --baud 12345 || fail "--tcp 0 --baud 12345 did not start"
stop_sim

# One line, the path, which is a terminal device; --link points there until the end.
start_sim --link "$WORK/ttyCTRL" --log
[ -c "$SIM_PORT" ] || fail "'$SIM_PORT' is not a character device"
[ "$(readlink "$WORK/ttyCTRL")" = "$SIM_PORT" ] || fail "the link points to '$(readlink "$WORK/ttyCTRL")', not $SIM_PORT"
mbpoll -m rtu -b 115200 -P none -a 1 -0 -1 -o 1 -r 0x0418 -c 2 "$WORK/ttyCTRL" >/dev/null ||
  fail "no answer through the link"
# mbpoll may have the reply before the simulator has logged it.
for _ in $(seq $((200 * time_factor))); do
  grep -q ' reply 01 03 04 ' "$SIM_LOG" && break
  sleep 0.05
done
stop_sim
[ ! -e "$WORK/ttyCTRL" ] && [ ! -L "$WORK/ttyCTRL" ] || fail "the link was not removed on exit"
[ "$(wc -l <"$SIM_OUT")" -eq 1 ] || fail "more than one line on standard output: $(cat "$SIM_OUT")"
grep -qE '^[0-9]+\.[0-9]{6} request 01 03 04 18 00 02 45 3C$' "$SIM_LOG" || fail "log: $(cat "$SIM_LOG")"
grep -qE '^[0-9]+\.[0-9]{6} reply 01 03 04 00 00 00 00 FA 33$' "$SIM_LOG" || fail "log: $(cat "$SIM_LOG")"

# Every second reply late by 400 ms: the log notes the fault on that reply, stamped when it goes out.
start_sim --late-every 2 --late-ms 400 --log
for _ in 1 2 3; do
  mbpoll -m rtu -b 115200 -P none -a 1 -0 -1 -o 2 -r 0x0418 -c 2 "$SIM_PORT" >/dev/null || fail "no answer with --late-every"
done
stop_sim
[ "$(grep -c ' reply .* -- late by 400 ms (--late-every)$' "$SIM_LOG")" -eq 1 ] || fail "late log: $(cat "$SIM_LOG")"
[ "$(grep -c ' reply ' "$SIM_LOG")" -eq 3 ] || fail "late log: $(cat "$SIM_LOG")"
# The late reply's stamp is 0.4 s after its request's.
awk '$2 == "request" { asked = $1 } / -- late by / { exit !($1 - asked >= 0.39 && $1 - asked < 0.6) }' "$SIM_LOG" ||
  fail "late reply not 400 ms after its request: $(cat "$SIM_LOG")"

# A stale link from an earlier run is replaced; anything else in the way is refused.
ln -s /nonexistent "$WORK/stale"
start_sim --link "$WORK/stale"
[ "$(readlink "$WORK/stale")" = "$SIM_PORT" ] || fail "the stale link was not replaced"
stop_sim
touch "$WORK/file"
status=0
"$SIM" --link "$WORK/file" >/dev/null 2>"$WORK/file.err" || status=$?
[ "$status" -eq 1 ] && grep -q 'exists and is not a symbolic link' "$WORK/file.err" || fail "a file in the link's way"

# --tcp: the address as the one line, an RTU frame over the stream answered, SIGTERM ends it.
start_sim --tcp 0 --slave 1,5 --log
[[ "$SIM_PORT" =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "--tcp printed '$SIM_PORT'"
exec 3<>"/dev/tcp/127.0.0.1/${SIM_PORT##*:}"
printf '\x05\x03\x04\x18\x00\x02\x44\xB8' >&3
reply=$(timeout 2 head -c 9 <&3 | od -An -tx1 | tr -s ' \n' ' ' | tr a-f A-F) || fail "no reply over TCP"
exec 3<&-
[ "$reply" = " 05 03 04 00 00 00 00 BF F3 " ] || fail "tcp reply: '$reply'"
# A second listener on the same port fails to start.
status=0
"$SIM" --mbtcp "$SIM_PORT" >/dev/null 2>"$WORK/busy.err" || status=$?
[ "$status" -eq 1 ] && grep -q "^zentravo-sim: cannot listen on $SIM_PORT: Address already in use$" "$WORK/busy.err" ||
  fail "a port in use: status $status, $(cat "$WORK/busy.err")"
stop_sim
grep -qE '^[0-9]+\.[0-9]{6} connection -- from 127\.0\.0\.1:[0-9]+$' "$SIM_LOG" || fail "tcp log: $(cat "$SIM_LOG")"
grep -qE '^[0-9]+\.[0-9]{6} reply 05 03 04 00 00 00 00 BF F3$' "$SIM_LOG" || fail "tcp log: $(cat "$SIM_LOG")"

# --hangup-after on TCP ends the program by itself, with status 0 and a line saying so.
start_sim --tcp 0 --hangup-after 0
exec 3<>"/dev/tcp/127.0.0.1/${SIM_PORT##*:}"
printf '\x01\x03\x04\x18\x00\x02\x45\x3C' >&3
for _ in $(seq $((50 * time_factor))); do
  child_running "$SIM_PID" || break
  sleep 0.1
done
exec 3<&-
status=0
wait "$SIM_PID" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after --hangup-after on TCP"
grep -qx 'zentravo-sim: connection closed after 0 requests (--hangup-after)' "$SIM_LOG" ||
  fail "tcp hang-up message: $(cat "$SIM_LOG")"

# SIGINT ends it cleanly too.
start_sim
signal_child INT "$SIM_PID" || fail "the simulator ended before SIGINT"
status=0
wait "$SIM_PID" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
echo "command line: options, output line, --link, signals and the TCP modes as expected"
