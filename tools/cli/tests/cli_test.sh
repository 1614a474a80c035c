#!/usr/bin/env bash
# The zentravo tool end to end against the simulated controller: what each command prints,
# sends and leaves in the controller, its exit statuses, and device errors from the
# simulator's faults.
#   cli_test.sh ZENTRAVO ZENTRAVO_SIM
set -uo pipefail

ZT=$1
SIM=$2
# shellcheck source=prelude.sh
source "$(dirname "$0")/prelude.sh"

# The timeout base of the cases where some controllers answer and others are silent or lose a
# request, which each cost it: short, and still long enough that an answer a busy machine delays
# (a browser test starting beside this one on two CPUs, seen) is not taken for a lost one.
answered=0.25

# run ARGS...: runs the tool; sets status, out and err.
run() { run_command "$ZT" "$@"; }

# register REG: the decimal value of one register, read through the tool.
register() {
  "$ZT" --port "$SIM_PORT" read-register "$1" | sed -n 's/^0x[0-9A-F]* = 0x[0-9A-F]* = \([0-9]*\).*/\1/p'
}

# --- usage: exit 2 before any port is touched, nothing on standard output -------------------
for args in "" "spin" "move" "move 1 2" "move x" "move 10 --speed 101" "read --slave 300" \
  "monitor --count 0" "monitor --interval 0" "set torque 1" "read-register 0x10000" "write-register 0x108" "read --bogus" \
  "move 18446744073709551616" "read --slave 18446744073709551617" "read --retries 11" \
  "monitor --count 99999999999999999999" "write-register 0x108 0x10000000000000001" \
  "--slave 1,2 move 10" "--slave 1-3,2 read" "--slave 1,248 read" "--slave 1,2 trigger" "move 1 --together --no-trigger" \
  "--parity mark read" "--stop-bits 3 read" "scan --slaves 0-3" "scan --bauds 9600,9600" "scan --parity even,mark" \
  "--slave 2 scan"; do
  case_ "usage: zentravo $args"
  # shellcheck disable=SC2086
  run --port /nonexistent/port $args
  expect_status 2
  expect_out ""
  expect_err_match "^zentravo: .+"$'\n'"usage: zentravo"
done

case_ "a number past 64 bits is refused with its range, not wrapped"
run --port /nonexistent/port --slave 18446744073709551617 read
expect_status 2
expect_err_match "^zentravo: bad value for --slave: '18446744073709551617' \(1 to 247\)"$'\n'

case_ "help lists --retries, the line settings, scan and the exit statuses"
run --help
expect_out_match $'\n'"  --retries N  "
expect_out_match $'\n'"  --slave LIST  "
expect_out_match $'\n'"  --parity P  "
expect_out_match $'\n'"  --stop-bits N  "
expect_out_match $'\n'"  scan \\[\\.\\.\\.\\]  "
expect_out_match "129 by SIGHUP"
expect_out_match "141 by SIGPIPE"

for command in "" move read monitor set trigger read-register write-register scan; do
  case_ "help: $command"
  # shellcheck disable=SC2086
  run $command --help
  expect_status 0
  expect_err ""
  expect_out_match "^usage: zentravo ${command}"
done

# --- connection failure -------------------------------------------------------------------------
case_ "no such port"
run --port /nonexistent/port read
expect_status 1
expect_out ""
expect_err_match "^Error opening serial port: /nonexistent/port \(Error: 2\)"$'\n'"zentravo: no such port /nonexistent/port; [^"$'\n'"]+$"

# --- one simulator for the commands -------------------------------------------------------------
start_sim || exit 1
P=(--port "$SIM_PORT")

case_ "read at rest"
run "${P[@]}" read
expect_status 0
expect_out "position 0, speed 0, current 0"

case_ "move --wait reaches the target"
run "${P[@]}" move 3000 --wait
expect_status 0
expect_out "motion started to position 3000, speed 50%, force 25%"$'\n'"stopped at 3000, target reached; current 0"

# The trigger line follows the locale: LC_ALL, else LC_MESSAGES, else LANG; Chinese is the
# client library's own line.
while read -r -a words; do
  expected=${words[-1]}
  locale=${words[*]:0:${#words[@]}-1}
  case_ "trigger line with $locale"
  # shellcheck disable=SC2086
  run_command env -u LC_ALL -u LC_MESSAGES -u LANG $locale "$ZT" "${P[@]}" move 3000
  expect_status 0
  if [ "$expected" = zh ]; then
    expect_out "已触发运动到位置 3000，速度 50%，力 25%"
  else
    expect_out "motion started to position 3000, speed 50%, force 25%"
  fi
done <<'LOCALES'
LANG=zh_CN.UTF-8 zh
LANG=zh_TW.UTF-8 zh
LC_ALL=zh_CN.UTF-8 zh
LC_ALL=zh_CN.UTF-8 LANG=en_US.UTF-8 zh
LC_ALL=C LANG=zh_CN.UTF-8 en
LC_MESSAGES=zh_CN.UTF-8 LANG=en_US.UTF-8 zh
LC_MESSAGES=en_US.UTF-8 LANG=zh_CN.UTF-8 en
LC_ALL= LANG=zh_CN.UTF-8 zh
LANG=C.UTF-8 en
LANG=de_DE.UTF-8 en
LOCALES

case_ "read after the move"
run "${P[@]}" read
expect_out "position 3000, speed 0, current 0"

case_ "move to a negative position, then read while it moves"
run "${P[@]}" move -100 --speed 20 --force 40
expect_status 0
expect_out "motion started to position -100, speed 20%, force 40%"
run "${P[@]}" read
# 3100 units at 2000 per second: still on its way, opening at 20 %, current 40 / 2.
expect_out_match "^position [0-9]+, speed -20, current 20$"
run "${P[@]}" move -100 --speed 100 --wait
expect_out_match "stopped at -100, target reached; current 0$"

case_ "move --no-trigger loads the block only"
run "${P[@]}" move 1000 --no-trigger --speed 5 --force 30 --param-a 7 --param-b 0x10
expect_status 0
expect_out ""
run "${P[@]}" read-register 0x0102 7
expect_status 0
expect_out "0x0102 = 0x0000 = 0
0x0103 = 0x03E8 = 1000
0x0104 = 0x0005 = 5
0x0105 = 0x001E = 30
0x0106 = 0x0007 = 7
0x0107 = 0x0010 = 16
0x0108 = 0x0000 = 0"
run "${P[@]}" read
expect_out "position -100, speed 0, current 0"

case_ "trigger starts the loaded motion"
run "${P[@]}" trigger
expect_status 0
expect_out ""
run "${P[@]}" read
# 1100 units at 500 per second: over two seconds on its way.
expect_out_match "^position -?[0-9]+, speed 5, current 15$"
run "${P[@]}" move 1000 --speed 100 --wait
expect_out_match "stopped at 1000, target reached; current 0$"

case_ "set writes one field each"
run "${P[@]}" set speed 77
expect_status 0
run "${P[@]}" set force 0x0A
run "${P[@]}" set param-a 65535
run "${P[@]}" set param-b 1
run "${P[@]}" set position -100
expect_status 0
run "${P[@]}" read-register 258 6
expect_out "0x0102 = 0xFFFF = 65535 (signed -1)
0x0103 = 0xFF9C = 65436 (signed -100)
0x0104 = 0x004D = 77
0x0105 = 0x000A = 10
0x0106 = 0xFFFF = 65535 (signed -1)
0x0107 = 0x0001 = 1"

case_ "write-register, one value and several"
run "${P[@]}" write-register 0x0104 33
expect_status 0
[ "$(register 260)" = 33 ] || bad "register 0x0104 is not 33 after writing it"
run "${P[@]}" write-register 0x0105 11 12 0x0D
expect_status 0
run "${P[@]}" read-register 0x0105 3
expect_out "0x0105 = 0x000B = 11
0x0106 = 0x000C = 12
0x0107 = 0x000D = 13"

case_ "--trace shows each request and reply"
run "${P[@]}" --trace read-register 0x041A
expect_status 0
expect_out "0x041A = 0x0000 = 0"
expect_err_match "^\[ *[0-9]+\.[0-9]{6}\] -> 01 03 04 1A 00 01 A4 FD"$'\n'"\[ *[0-9]+\.[0-9]{6}\] <- 01 03 02 00 00 B8 44$"
run "${P[@]}" --trace write-register 0x108 0
expect_err_match "^\[ *[0-9.]+\] -> 01 06 01 08 00 00 09 F4"$'\n'"\[ *[0-9.]+\] <- 01 06 01 08 00 00 09 F4$"
run "${P[@]}" read
[ "$err" = "" ] || bad "trace output without --trace"

case_ "--silence-framing gives the same answers"
started=$(date +%s%N)
run "${P[@]}" --silence-framing --trace read
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
expect_status 0
# The reply ends 50 ms after its last byte, not at its length.
[ "$elapsed_ms" -ge 50 ] || bad "--silence-framing took $elapsed_ms ms: the reply did not wait its 50 ms"
expect_out "position 1000, speed 0, current 0"
# The report block in one transaction.
[ "$(grep -c ' -> 01 03 04 18 00 04 C5 3E' <<<"$err")" -eq 1 ] && [ "$(grep -c ' <- ' <<<"$err")" -eq 1 ] ||
  bad "expected one request of the report block and one reply"

case_ "monitor --csv during a motion"
run "${P[@]}" move 2000 --speed 20
run "${P[@]}" monitor --csv --count 6 --interval 0.1
expect_status 0
[ "$(head -n 1 <<<"$out")" = "time_s,position,speed,current" ] || bad "no CSV header"
[ "$(tail -n +2 <<<"$out" | grep -cE '^[0-9]+\.[0-9]{3},-?[0-9]+,-?[0-9]+,-?[0-9]+$')" -eq 6 ] || bad "not 6 CSV rows"
# Time and position rise together while the actuator closes toward 2000.
tail -n +2 <<<"$out" | awk -F, 'NR > 1 && ($1 <= t || $2 < p) { exit 1 } { t = $1; p = $2 }' ||
  bad "time or position not rising"
tail -n +2 <<<"$out" | awk -F, '$2 < 2000 && $3 != 20 { exit 1 }' || bad "speed not 20 while moving"

case_ "the monitor's CSV becomes a plot"
echo "$out" >"$WORK/motion.csv"
plot=$(dirname "$0")/../../../scripts/plot.sh
bash "$plot" "$WORK/motion.csv" "$WORK/motion.png" >/dev/null 2>"$WORK/plot.err" || bad "plot.sh failed: $(cat "$WORK/plot.err")"
[ "$(head -c 8 "$WORK/motion.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || bad "no PNG written"
echo "position,speed" >"$WORK/other.csv"
bash "$plot" "$WORK/other.csv" "$WORK/other.png" 2>/dev/null && bad "plot.sh drew a file that is not monitor CSV"
[ ! -e "$WORK/other.png" ] || bad "plot.sh wrote a PNG for a file that is not monitor CSV"

case_ "monitor, text lines"
run "${P[@]}" monitor --count 2 --interval 0.01
expect_status 0
expect_out_match "^ +0\.[0-9]{3} s  position +[0-9]+  speed +[0-9]+  current +[0-9]+"$'\n'" +[0-9]+\.[0-9]{3} s  position +[0-9]+  speed +[0-9]+  current +[0-9]+$"

stop_sim

# --- several controllers on one line ------------------------------------------------------------
start_sim --slave 1-3 || exit 1
P=(--port "$SIM_PORT")

case_ "read: a line per slave, in the order named"
run "${P[@]}" --slave 1-3 read
expect_status 0
expect_err ""
expect_out "slave 1: position 0, speed 0, current 0
slave 2: position 0, speed 0, current 0
slave 3: position 0, speed 0, current 0"
run "${P[@]}" --slave 3,1 read
expect_out "slave 3: position 0, speed 0, current 0
slave 1: position 0, speed 0, current 0"

case_ "read: a slave that does not answer is reported, the others are read"
run "${P[@]}" --slave 1,4,2 --fast --timeout "$answered" read
expect_status 1
expect_out "slave 1: position 0, speed 0, current 0
slave 2: position 0, speed 0, current 0"
expect_err "zentravo: slave 4: Zentravo_p_rtu_Servo Error: Read timeout (no data)"

case_ "monitor: a row per slave and poll"
run "${P[@]}" --slave 1-3 monitor --count 2 --interval 0.05
expect_status 0
[ "$(grep -cE '^ +[0-9]+\.[0-9]{3} s  slave +[1-3]  position +0  speed +0  current +0$' <<<"$out")" -eq 6 ] ||
  bad "not 6 rows with the slave"
[ "$(sed -E 's/.* slave +([0-9]+) .*/\1/' <<<"$out" | tr -d '\n')" = 123123 ] || bad "rows not in the order 1 2 3 1 2 3"

case_ "monitor --csv: a slave column"
run "${P[@]}" --slave 2,3 monitor --csv --count 3 --interval 0.05
expect_status 0
[ "$(head -n 1 <<<"$out")" = "time_s,slave,position,speed,current" ] || bad "no CSV header with the slave"
[ "$(tail -n +2 <<<"$out" | cut -d, -f2 | tr -d '\n')" = 232323 ] || bad "slave column not 2 3 2 3 2 3"
[ "$(tail -n +2 <<<"$out" | grep -cE '^[0-9]+\.[0-9]{3},[23],0,0,0$')" -eq 6 ] || bad "not 6 CSV rows"

case_ "move --together: loaded untriggered, started by one broadcast, seen by every actuator"
run "${P[@]}" --slave 1-3 --trace move 9000 --speed 1 --together
expect_status 0
expect_out "started together by one broadcast of the trigger word: slaves 1, 2, 3 to position 9000, speed 1%, force 25%"
for slave in 1 2 3; do
  [ "$(grep -c " -> 0$slave 10 01 02 00 07 0E 00 00 23 28 00 01 00 19 00 3C 00 3C 00 00 " <<<"$err")" -eq 1 ] ||
    bad "slave $slave: no motion block loaded with the trigger word 0"
done
# The only request to address 0, and the only trigger.
[ "$(grep -c ' -> 00 ' <<<"$err")" -eq 1 ] && grep -q ' -> 00 06 01 08 00 01 C9 E5$' <<<"$err" ||
  bad "not exactly one broadcast of 1 to 0x0108"
for slave in 1 2 3; do
  [ "$(grep -c " -> 0$slave 03 04 18 00 02 " <<<"$err")" -eq 1 ] || bad "slave $slave: its position not read once"
done
# Every member is known to answer before any is loaded.
[ "$(grep -n ' -> 0[1-3] 03 04 18 ' <<<"$err" | tail -n 1 | cut -d: -f1)" -lt \
  "$(grep -n ' -> 0[1-3] 10 01 02 ' <<<"$err" | head -n 1 | cut -d: -f1)" ] || bad "a load before the last read"
[ "$(grep -c ' <- ' <<<"$err")" -eq 6 ] || bad "not one reply per read and per load and none to the broadcast"
run "${P[@]}" --slave 1-3 read
# 100 units a second: each on its way, closing at 1 %, current 25 / 2.
[ "$(grep -cE '^slave [1-3]: position [0-9]+, speed 1, current 12$' <<<"$out")" -eq 3 ] || bad "not every actuator moving"

case_ "move --together --wait: a line per slave once it has settled"
run "${P[@]}" --slave 1-3 move 0 --speed 100 --together --wait
expect_status 0
expect_err ""
[ "$(head -n 1 <<<"$out")" = "started together by one broadcast of the trigger word: slaves 1, 2, 3 to position 0, speed 100%, force 25%" ] ||
  bad "first line is not the start"
[ "$(tail -n +2 <<<"$out" | sort)" = "slave 1: stopped at 0, target reached; current 0
slave 2: stopped at 0, target reached; current 0
slave 3: stopped at 0, target reached; current 0" ] || bad "not one settled line per slave"

case_ "move --together: a load that fails starts nothing"
run "${P[@]}" --slave 1,4 --fast --timeout "$answered" --trace move 500 --together
expect_status 1
expect_out ""
expect_err_match $'\n'"zentravo: slave 4: Zentravo_p_rtu_Servo Error: Read timeout \(no data\)"$'\n'"zentravo: no motion started$"
grep -q ' -> 00 ' <<<"$err" && bad "a broadcast after a failed load"
run "${P[@]}" --slave 1 read
expect_out "position 0, speed 0, current 0"
stop_sim

# The fourth request, slave 2's load, is dropped unexecuted: slave 1 holds 500 until put back.
start_sim --slave 1,2 --drop-every 4 || exit 1
case_ "move --together: a load that fails after another was loaded puts that one back"
run --port "$SIM_PORT" --slave 1,2 --timeout "$answered" --trace move 500 --together
expect_status 1
expect_out ""
expect_err_match $'\n'"zentravo: slave 2: Zentravo_p_rtu_Servo Error: Read timeout \(no data\)"$'\n'"zentravo: no motion started; slaves 1, 2 put back at their positions$"
grep -q ' -> 00 ' <<<"$err" && bad "a broadcast after a failed load"
for slave in 1 2; do
  grep -q " -> 0$slave 10 01 02 00 07 0E 00 00 00 00 00 32 00 19 00 3C 00 3C 00 00 " <<<"$err" ||
    bad "slave $slave: not put back at 0 with the trigger word 0"
done
[ "$(register 0x0103)" = 0 ] || bad "slave 1 still holds the target 500"
stop_sim

# --- scan ---------------------------------------------------------------------------------------
start_sim --slave 2,5 || exit 1
P=(--port "$SIM_PORT")
case_ "scan finds exactly the addresses served"
run "${P[@]}" scan --slaves 1-6 --bauds 115200 --parity none
expect_status 0
expect_err ""
expect_out "slave 2 at 115200 8N1: position 0
slave 5 at 115200 8N1: position 0"

case_ "scan: a parity the line cannot carry is reported once, the scan goes on"
# A pseudo-terminal has no parity; the line answers at its own speed only.
run "${P[@]}" scan --slaves 1-6 --bauds 9600,115200
expect_status 0
expect_out "slave 2 at 115200 8N1: position 0
slave 5 at 115200 8N1: position 0"
expect_err "zentravo: cannot scan at 8E1 on this line (9600, 115200 bit/s): Error setting serial state (the line cannot carry parity even: a pseudo-terminal has none)"

case_ "scan: none answers"
run "${P[@]}" scan --slaves 1,3-4,6 --bauds 115200 --parity none
expect_status 1
expect_out ""
expect_err "zentravo: no controller answered"

case_ "scan: the progress line on a terminal"
if command -v script >/dev/null; then
  # script gives the tool a terminal for its standard error.
  script -qec "'$ZT' --port '$SIM_PORT' scan --slaves 1-3 --bauds 115200 --parity none" /dev/null >"$WORK/tty" 2>&1
  status=$?
  out=$(tr -d '\r' <"$WORK/tty")
  err=
  expect_status 0
  grep -q $'\r''scanning 115200 8N1: slave 3, 3 of 3; 1 found' "$WORK/tty" || bad "no progress line on a terminal"
  expect_out_match "slave 2 at 115200 8N1: position 0"
else
  echo "SKIP [$current]: no script(1) to give the tool a terminal" >&2
fi

case_ "--parity reaches the line: a pseudo-terminal refuses it"
run "${P[@]}" --slave 2 --parity even read
expect_status 1
expect_out ""
expect_err "Error setting serial state (the line cannot carry parity even: a pseudo-terminal has none)"
stop_sim

start_sim --exception 2 || exit 1
case_ "scan: an exception reply shows a controller there"
run --port "$SIM_PORT" scan --slaves 1-2 --bauds 115200 --parity none
expect_status 0
expect_err ""
expect_out "slave 1 at 115200 8N1: found, but it answers the report block with Modbus exception 2"
stop_sim

start_sim --slave 3 --stop-bits 2 || exit 1
case_ "a line with two stop bits: scan finds it with --stop-bits 2 only"
run --port "$SIM_PORT" scan --slaves 1-4 --bauds 115200 --parity none
expect_status 1
expect_out ""
expect_err "zentravo: no controller answered"
run --port "$SIM_PORT" scan --slaves 1-4 --bauds 115200 --parity none --stop-bits 2
expect_status 0
expect_err ""
expect_out "slave 3 at 115200 8N2: position 0"
run --port "$SIM_PORT" --slave 3 --stop-bits 2 read
expect_status 0
expect_out "position 0, speed 0, current 0"
stop_sim

# Two lines at their own speeds: a scan over both speeds finds each line's controllers at its
# speed only, and a read at the other speed times out with no value.
start_sim --slave 1,3 --baud 9600 --log || exit 1
slow_port=$SIM_PORT slow_log=$SIM_LOG slow_pid=$SIM_PID
start_sim --slave 2 --baud 19200 --log || exit 1
fast_port=$SIM_PORT fast_log=$SIM_LOG
# port, slave served, a speed it is not at, its own speed, what the scan finds
speed_cases=(
  "$slow_port|1|19200|9600|slave 1 at 9600 8N1: position 0
slave 3 at 9600 8N1: position 0"
  "$fast_port|2|9600|19200|slave 2 at 19200 8N1: position 0"
)
for entry in "${speed_cases[@]}"; do
  IFS='|' read -r -d '' port slave other own found <<<"$entry"
  found=${found%$'\n'}
  case_ "a line at $own bit/s: scan finds it at that speed only"
  run --port "$port" scan --slaves 1-3 --bauds 9600,19200 --parity none
  expect_status 0
  expect_err ""
  expect_out "$found"
  case_ "a line at $own bit/s: a read at $other bit/s times out"
  run --port "$port" --slave "$slave" --baud "$other" --timeout 0.05 read
  expect_status 1
  expect_out ""
  expect_err "zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)"
  case_ "a line at $own bit/s: a read at that speed is answered"
  run --port "$port" --slave "$slave" --baud "$own" read
  expect_status 0
  expect_out "position 0, speed 0, current 0"
done
stop_sim
stop_sim "$slow_pid"
case_ "the simulators log what came at another speed"
out=$(cat "$slow_log" "$fast_log")
err=
expect_out_match "request 01 03 04 18 00 04 C5 3E -- ignored: speed differs \(19200 bit/s, not 9600\)"
expect_out_match "request 02 03 04 18 00 04 C5 0D -- ignored: speed differs \(9600 bit/s, not 19200\)"

# --- over TCP: the port name picks the transport ------------------------------------------------
for scheme in tcp mbtcp; do
  start_sim "--$scheme" 127.0.0.1:0 --slave 1,4 || exit 1
  url=$scheme://$SIM_PORT
  case_ "$url: read, move --together and scan"
  run --port "$url" --slave 4,1 read
  expect_status 0
  expect_out "slave 4: position 0, speed 0, current 0
slave 1: position 0, speed 0, current 0"
  run --port "$url" --slave 1,4 move 9000 --speed 1 --together
  expect_status 0
  run --port "$url" --slave 1,4 read
  [ "$(grep -cE '^slave [14]: position [0-9]+, speed 1, current 12$' <<<"$out")" -eq 2 ] || bad "not both moving"
  run --port "$url" scan --slaves 1-5
  expect_status 0
  expect_err ""
  expect_out_match "^slave 1 at $url: position [0-9]+"$'\n'"slave 4 at $url: position [0-9]+$"
  stop_sim
done

# --- an object in the way -----------------------------------------------------------------------
start_sim --object-at 2000 || exit 1
case_ "move --wait stops short on an object"
run --port "$SIM_PORT" move 5000 --force 30 --wait
expect_status 3
expect_out_match $'\n'"stopped at 2000, short of the target 5000 by 3000 \(blocked, as by an object\); current 60$"

case_ "move --wait gives up after --wait-timeout"
run --port "$SIM_PORT" move -1000000 --speed 1 --wait --wait-timeout 0.3
expect_status 1
expect_err_match "^zentravo: the motion did not settle within 0\.3 s \(at -?[0-9]+, target -1000000\)$"
stop_sim

# --- device errors: exit 1, the client's message on standard error -----------------------------
# An exception reply names its code and the code's meaning after the client's text, to a read
# (whose text is a length mismatch's), with or without --json, and to a write.
while IFS='|' read -r code shown; do
  start_sim --exception "$code" || exit 1
  case_ "exception $code reply to a read"
  run --port "$SIM_PORT" read
  expect_status 1
  expect_out ""
  expect_err "zentravo: Zentravo_p_rtu_Servo Error: Response data length mismatch ($shown)"
  case_ "exception $code reply to read-register --json"
  run --port "$SIM_PORT" --json read-register 0x0104 2
  expect_status 1
  expect_out ""
  expect_err "zentravo: Zentravo_p_rtu_Servo Error: Response data length mismatch ($shown)"
  case_ "exception $code reply to a write"
  run --port "$SIM_PORT" move 100
  expect_status 1
  expect_out ""
  expect_err "zentravo: Zentravo_p_rtu_Servo Error: Modbus exception (code $code) ($shown)"
  stop_sim
done <<'TABLE'
1|Modbus exception 1: illegal function
2|Modbus exception 2: illegal data address
3|Modbus exception 3: illegal data value
4|Modbus exception 4: server device failure
6|Modbus exception 6: server device busy
11|Modbus exception 11: gateway target failed to respond
7|Modbus exception 7
TABLE
start_sim --slave 1-2 --exception 2 || exit 1
case_ "exception reply to a read of several slaves: each named"
run --port "$SIM_PORT" --slave 1,2 read
expect_status 1
expect_out ""
expect_err "zentravo: slave 1: Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal data address)
zentravo: slave 2: Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal data address)"
stop_sim
start_sim || exit 1
case_ "a register the controller does not have"
run --port "$SIM_PORT" read-register 0x9999
expect_status 1
expect_out ""
expect_err "zentravo: Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal data address)"
stop_sim

start_sim --crc-error-every 1 || exit 1
case_ "--trace shows a reply that fails its check"
run --port "$SIM_PORT" --trace read
expect_status 1
expect_out ""
expect_err_match "^\[ *[0-9.]+\] -> 01 03 04 18 00 04 C5 3E"$'\n'"\[ *[0-9.]+\] <- 01 03 08 00 00 00 00 00 00 00 00 [0-9A-F]{2} [0-9A-F]{2}"$'\n'"zentravo: Zentravo_p_rtu_Servo Error: CRC Error$"
stop_sim

start_sim --silent || exit 1
case_ "silent controller"
run --port "$SIM_PORT" --timeout 0.1 write-register 0x104 1
expect_status 1
expect_err "zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)"
case_ "monitor goes on after failed polls"
# Length framing, the default, gives up on silence sooner; the monitor's handling is the same.
started=$(date +%s%N)
run --port "$SIM_PORT" --timeout 0.05 monitor --csv --count 2 --interval 0.01
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
expect_status 1
# Without length framing each silent read lasts 10 ms x 256 + 50 ms, over 5 s for the two.
[ "$elapsed_ms" -lt 2500 ] || bad "took $elapsed_ms ms for two silent polls: length framing is not the default"
expect_out "time_s,position,speed,current"
expect_err "zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)
zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)"
stop_sim

start_sim --drop-every 4 || exit 1
case_ "monitor recovers from a dropped request"
# A poll is one request and every 4th is lost: polls 1-3 good, 4 fails, 5-7 good, 8 fails.
run --port "$SIM_PORT" --fast --timeout "$answered" monitor --csv --count 8 --interval 0.01
expect_status 1
[ "$(grep -c '^zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)$' <<<"$err")" -eq 2 ] ||
  bad "expected 2 failed polls"
[ "$(tail -n +2 <<<"$out" | grep -c '^[0-9.]*,0,0,0$')" -eq 6 ] || bad "expected 6 good polls"
stop_sim

# --- --retries: a request whose reply failed is sent again -------------------------------------
# Every second request lost: the first read gets through, the second is lost.
start_sim --drop-every 2 || exit 1
case_ "--retries 0 fails where a request is dropped"
run --port "$SIM_PORT" --fast --timeout "$answered" read
expect_status 0
run --port "$SIM_PORT" --fast --timeout "$answered" read
expect_status 1
expect_out ""
expect_err "zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data)"
stop_sim
start_sim --drop-every 2 || exit 1
case_ "--retries 2 gets through where every second request is dropped"
run --port "$SIM_PORT" --fast --timeout "$answered" --retries 2 read
expect_status 0
run --port "$SIM_PORT" --fast --timeout "$answered" --retries 2 --trace read
expect_status 0
expect_out "position 0, speed 0, current 0"
[ "$(grep -c ' -> ' <<<"$err")" -eq 2 ] || bad "expected the lost request and its retry"
run --port "$SIM_PORT" --fast --timeout "$answered" --retries 2 monitor --csv --count 3 --interval 0.01
expect_status 0
expect_err ""
[ "$(tail -n +2 <<<"$out" | grep -c '^[0-9.]*,0,0,0$')" -eq 3 ] || bad "expected 3 good polls"
stop_sim

start_sim --silent || exit 1
case_ "--retries 2 makes three attempts, then fails"
run --port "$SIM_PORT" --fast --timeout 0.05 --retries 2 --trace write-register 0x104 1
expect_status 1
[ "$(grep -c ' -> 01 06 01 04 00 01 ' <<<"$err")" -eq 3 ] || bad "expected the request three times"
[ "$(tail -n 1 <<<"$err")" = "zentravo: Zentravo_p_rtu_Servo Error: Read timeout (no data) (after 2 retries)" ] ||
  bad "last line is not the failure after the retries"
stop_sim

start_sim --exception 2 || exit 1
case_ "a Modbus exception is the controller's answer: not retried"
run --port "$SIM_PORT" --retries 3 --trace move 100
expect_status 1
[ "$(grep -c ' -> ' <<<"$err")" -eq 1 ] || bad "expected one request"
[ "$(tail -n 1 <<<"$err")" = "zentravo: Zentravo_p_rtu_Servo Error: Modbus exception (code 2) (Modbus exception 2: illegal data address)" ] ||
  bad "last line is not the exception"
# To a read, with the text of a length mismatch: still an answer.
run --port "$SIM_PORT" --retries 3 --trace read
expect_status 1
[ "$(grep -c ' -> ' <<<"$err")" -eq 1 ] || bad "expected one request"
[ "$(tail -n 1 <<<"$err")" = "zentravo: Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal data address)" ] ||
  bad "last line is not the exception reply's failure"
stop_sim

# --- a lost line: closed, reopened at each poll, one line each way ------------------------------
link=$WORK/controller
# wait_for_line FILE PATTERN: waits up to 5 s (times the time factor) for a line matching
# PATTERN in FILE.
wait_for_line() {
  local _
  for _ in $(seq $((100 * time_factor))); do
    grep -qE "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}
# restart_sim_after_hangup: the simulator that hung up has ended; after a while with no port
# at the link, a new one serves it.
restart_sim_after_hangup() {
  wait "$SIM_PID"
  SIM_PID=
  [ ! -e "$link" ] || bad "the link outlived the simulator"
  # Several polls find no port, and must not say so each time.
  sleep 0.4
  start_sim --link "$link"
}
lost_line='^zentravo: line lost \(Zentravo_p_rtu_Servo Error: (Read|Write) failed\), reconnecting$'
back_line='^zentravo: line back$'

case_ "monitor across a controller restarted on the same path"
# Two polls of one request each, then the line closes on the third.
start_sim --link "$link" --hangup-after 2 || exit 1
"$ZT" --port "$link" --fast monitor --csv --interval 0.05 --count 50 >"$WORK/both" 2>&1 &
tool=$!
wait_for_line "$WORK/both" "$lost_line" || bad "no line saying the line was lost"
restart_sim_after_hangup || exit 1
wait "$tool"
status=$?
out=$(cat "$WORK/both")
err=
expect_status 1
[ "$(grep -cE "$lost_line" <<<"$out")" -eq 1 ] || bad "not exactly one line saying the line was lost"
[ "$(grep -cE "$back_line" <<<"$out")" -eq 1 ] || bad "not exactly one line saying the line is back"
sample='^[0-9]+\.[0-9]{3},0,0,0$'
[ "$(grep -vEc "$sample|$lost_line|$back_line|^time_s," <<<"$out")" -eq 0 ] || bad "other lines than samples, lost and back"
# In order: the header, the two samples, lost, back, samples again; none while lost.
shape=$(sed -E "s/$sample/s/; s/$lost_line/L/; s/$back_line/B/; s/^time_s.*/h/" <<<"$out" | tr -d '\n')
[[ $shape =~ ^hssLBs{3,}$ ]] || bad "lines not in the order header, 2 samples, lost, back, samples: $shape"
# Fifty polls: those while the line was away failed.
samples=$(grep -cE "$sample" <<<"$out")
[ "$samples" -le 44 ] || bad "$samples samples of 50 polls: the polls while the line was away did not count"
stop_sim

case_ "move --wait across a controller restarted on the same path"
# The position before the move, the move, two polls; the line closes on the next.
start_sim --link "$link" --hangup-after 4 || exit 1
"$ZT" --port "$link" --fast move 3000 --speed 1 --wait --wait-timeout 20 >"$WORK/out" 2>"$WORK/err" &
tool=$!
wait_for_line "$WORK/err" "$lost_line" || bad "no line saying the line was lost"
restart_sim_after_hangup || exit 1
wait "$tool"
status=$?
out=$(cat "$WORK/out")
err=$(cat "$WORK/err")
expect_status 3
[[ $err =~ ^zentravo:\ line\ lost\ .*$'\n'"zentravo: line back"$ ]] || bad "stderr is not lost, then back"
[ "$(wc -l <<<"$err")" -eq 2 ] || bad "other lines on standard error"
# The new controller starts at rest at 0 and reports just that.
expect_out_match $'\n'"stopped at 0, short of the target 3000 by 3000 \(blocked, as by an object\); current 0$"
stop_sim

# --- a hung-up line: attempts to reopen it keep to the interval ---------------------------------
# Through a link the simulator removes as it ends: the pseudo-terminal's own number may be taken
# at once by another program's new terminal, which the tool would then reach.
start_sim --link "$WORK/hung" --hangup-after 1 || exit 1
case_ "monitor on a hung-up line does not spin"
# The first poll takes the one request the line answers; the next one finds the line lost,
# and every later one fails to open the port, at once and quietly.
TIMEFORMAT='%U %S'
{ time timeout --preserve-status -s INT 1 "$ZT" --port "$WORK/hung" monitor --interval 0.01 >"$WORK/out" 2>"$WORK/err"; } 2>"$WORK/time"
status=$?
out=$(cat "$WORK/out")
err=$(cat "$WORK/err")
expect_status 130
expect_out_match "^ +0\.[0-9]{3} s  position +0  speed +0  current +0$"
expect_err_match "^zentravo: line lost \(Zentravo_p_rtu_Servo Error: Read failed\), reconnecting$"
# About 100 attempts in the second take next to no processor time; back to back, they would
# take most of the second.
read -r user system <"$WORK/time"
awk -v u="$user" -v s="$system" 'BEGIN { exit !(u + s < 0.4) }' ||
  bad "${user} s user and ${system} s system time in one second at --interval 0.01"
stop_sim

# --- ended by a signal: stops at once, closes the port, the next client gets in -----------------
# The pseudo-terminal's exclusive-use flag keeps out every client but root while it is set,
# so as root the next client runs as nobody.
as_next_client=()
if [ "$(id -u)" -eq 0 ]; then
  as_next_client=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# next_client_gets_in: a read by the next client, through the port the last one closed.
next_client_gets_in() {
  local run_as=("${as_next_client[@]}" "$ZT" --port "$SIM_PORT" read)
  "${run_as[@]}" >"$WORK/out" 2>"$WORK/err"
  status=$?
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
  # Left set, the flag refuses it: "Error opening serial port: ... (Error: 16)".
  expect_status 0
  expect_err ""
  expect_out_match "^position -?[0-9]+, speed -?[0-9]+, current [0-9]+$"
}

# A pipe's reader gone: the write fails (SIGPIPE is blocked, or ignored as the tool was started
# with it ignored), and the tool ends as SIGPIPE would have ended it, with the port closed.
for ignored in no yes; do
  case_ "monitor | head -n 2, SIGPIPE ignored at start: $ignored"
  start_sim || exit 1
  [ "$(id -u)" -ne 0 ] || chmod a+rw "$SIM_PORT"
  trap_pipe=
  [ "$ignored" = no ] || trap_pipe="trap '' PIPE;"
  # A tool that went on after head had gone would be killed, 137, after 20 s.
  bash -c "$trap_pipe"' exec timeout -s KILL 20 "$0" --port "$1" monitor --interval 0.05 2>"$2"' \
    "$ZT" "$SIM_PORT" "$WORK/err" | head -n 2 >"$WORK/out"
  status=${PIPESTATUS[0]}
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
  expect_status 141
  expect_err ""
  [ "$(grep -cE '^ +[0-9]+\.[0-9]{3} s  position ' <<<"$out")" -eq 2 ] || bad "head did not get two samples"
  next_client_gets_in
  stop_sim
done
# Job control, so that the tool in the background does not start with SIGINT ignored.
set -m
while read -r signal expected args; do
  case_ "SIG$signal ends: $args"
  start_sim || exit 1
  [ "$(id -u)" -ne 0 ] || chmod a+rw "$SIM_PORT"
  # shellcheck disable=SC2086
  "$ZT" --port "$SIM_PORT" $args >"$WORK/out" 2>"$WORK/err" &
  tool=$!
  # The signal comes once the tool is at work, shown by its first line; the bound only keeps a
  # tool that never prints from holding up the suite.
  launched=$(date +%s%N)
  for _ in $(seq $((400 * time_factor))); do
    [ -s "$WORK/out" ] || ! child_running "$tool" && break
    sleep 0.05
  done
  first_ms=$((($(date +%s%N) - launched) / 1000000))
  started=$(date +%s%N)
  signal_child "$signal" "$tool" || bad "the tool ended before the signal"
  wait "$tool"
  status=$?
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
  expect_status "$expected"
  expect_err ""
  [ -n "$out" ] || bad "no output within $first_ms ms, when the signal was sent"
  # The sleep before the next poll (5 s for the monitor) ends with the signal: a slow build's
  # wider window stays under those 5 s.
  limit_ms=$((2500 * time_factor))
  [ "$limit_ms" -le 4500 ] || limit_ms=4500
  [ "$elapsed_ms" -lt "$limit_ms" ] || bad "took $elapsed_ms ms to end after SIG$signal"
  next_client_gets_in
  stop_sim
done <<'CASES'
INT 130 monitor --interval 5
TERM 143 monitor --csv --interval 5
TERM 143 move -1000000 --speed 1 --wait
INT 130 move 1000000 --speed 1 --wait
HUP 129 monitor --interval 5
HUP 129 move 1000000 --speed 1 --wait
PIPE 141 monitor --csv --interval 5
INT 130 scan --bauds 115200 --parity none
CASES
set +m

end_checks "zentravo command-line tests"
