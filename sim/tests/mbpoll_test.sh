#!/usr/bin/env bash
# The simulator against an independent Modbus master, Debian's mbpoll (libmodbus): reads of the
# reported values, the motion block and the trigger, signed 32-bit positions, and the exceptions
# for a bad address and a bad function. mbpoll checks quantities itself (1-125 on reads), so it
# cannot ask for a bad one; the engine's tests and the SDK's cover exception 03. Then slave 2 of
# three on one line, stop bits that match or not, and Modbus TCP (-m tcp) against --mbtcp.
# Usage: mbpoll_test.sh ZENTRAVO_SIM
SIM=$1
source "$(dirname "$0")/prelude.sh"
# shellcheck source=../../scripts/lib/time_factor.sh
source "$(dirname "$0")/../../scripts/lib/time_factor.sh"
command -v mbpoll >/dev/null || fail "mbpoll is not installed (bash scripts/deps.sh)"

start_sim --log
device=$SIM_PORT
master=(mbpoll -m rtu -b 115200 -d 8 -s 1 -P none -a 1 -0 -1 -o 1)

# values OPTION...: the registers mbpoll read, as "ADDRESS=VALUE ..." in decimal.
values() {
  "${master[@]}" "$@" "$device" >"$WORK/mbpoll.out" 2>"$WORK/mbpoll.err" ||
    fail "mbpoll $* failed: $(cat "$WORK/mbpoll.err")"
  sed -n 's/^\[\([0-9]*\)\]:[[:space:]]*\([^[:space:]]*\).*$/\1=\2/p' "$WORK/mbpoll.out" | paste -sd ' ' -
}
write() {
  "${master[@]}" "$@" >"$WORK/mbpoll.out" 2>"$WORK/mbpoll.err" || fail "mbpoll write $* failed: $(cat "$WORK/mbpoll.err")"
  grep -q '^Written [0-9]* references\.' "$WORK/mbpoll.out" || fail "mbpoll wrote nothing: $(cat "$WORK/mbpoll.out")"
}
# refused EXCEPTION-TEXT ARGUMENT...: mbpoll must report the slave's exception.
refused() {
  local text=$1
  shift
  "${master[@]}" "$@" >"$WORK/mbpoll.out" 2>"$WORK/mbpoll.err" || true
  grep -q "$text" "$WORK/mbpoll.err" || fail "mbpoll $*: expected '$text', got: $(cat "$WORK/mbpoll.err")"
}
expect() {
  [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"
}
# settles EXPECTED WHAT OPTION...: reads with values OPTION... until they are EXPECTED, for up to
# 10 s on a build at full speed; a motion's end is waited for, not slept past.
settles() {
  local expected=$1 what=$2 got
  shift 2
  for _ in $(seq $((200 * time_factor))); do
    got=$(values "$@")
    [ "$got" != "$expected" ] || return 0
    sleep 0.05
  done
  fail "$what: still '$got' after $((10 * time_factor)) s, expected '$expected'"
}

expect "$(values -r 0x0418 -c 4)" "1048=0 1049=0 1050=0 1051=0" "at rest"

# The motion block without its trigger, read back; then the trigger alone (function 0x06).
write -r 0x0102 "$device" 0 9000 50 25 60 60 0
expect "$(values -r 0x0102 -c 7)" "258=0 259=9000 260=50 261=25 262=60 263=60 264=0" "motion block"
expect "$(values -r 0x0418 -c 2)" "1048=0 1049=0" "before the trigger"
write -r 0x0108 "$device" 1
# The first reading that has left 0 is of a motion under way (it takes 2 s or so).
for _ in $(seq $((200 * time_factor))); do
  read -r high low speed current <<<"$(values -r 0x0418 -c 4 | sed 's/[0-9]*=//g')"
  [ "$high $low" = "0 0" ] || break
  sleep 0.05
done
[ "$high" -eq 0 ] && [ "$low" -gt 0 ] && [ "$low" -lt 9000 ] || fail "not on its way: $high $low"
expect "$speed $current" "50 12" "speed and current while moving"
expect "$(values -r 0x0108)" "264=0" "the trigger word reads back"
settles "1048=0 1049=9000 1050=0 1051=0" "arrived" -r 0x0418 -c 4

# A signed 32-bit target, high word first, with the trigger in the same frame.
write -t 4:int -B -r 0x0102 "$device" -- -100
write -r 0x0104 "$device" 100 25 60 60 1
settles "1048=-100" "signed position" -t 4:int -B -r 0x0418
expect "$(values -t 4:hex -r 0x0418 -c 2)" "1048=0xFFFF 1049=0xFF9C" "two's complement on the wire"

refused "Illegal data address" -r 0x0000 "$device"
refused "Illegal data address" -r 0x0418 -c 5 "$device"
refused "Illegal data address" -r 0x0418 "$device" 1
refused "Illegal data address" -r 0x0107 "$device" 1 2 3
refused "Illegal function" -t 3 -r 0x0418 "$device"
refused "Illegal function" -t 0 -r 0 "$device"
refused "Illegal function" -t 1 -r 0 "$device"
refused "Illegal function" -u "$device"

stop_sim
motions=$(grep -c ' request 01 10 01 02 00 07 0E ' "$SIM_LOG" || true)
expect "$motions" 1 "seven-register writes at 0x0102 in the log"
grep -q ' request 01 11 C0 2C$' "$SIM_LOG" || fail "the report-slave-id request is not in the log"

# timed_out ARGUMENT...: mbpoll must get no answer (its timeout is 0.3 s here).
timed_out() {
  "${master[@]}" "$@" >"$WORK/mbpoll.out" 2>"$WORK/mbpoll.err" && fail "mbpoll $* was answered: $(cat "$WORK/mbpoll.out")"
  grep -q 'timed out' "$WORK/mbpoll.err" || fail "mbpoll $*: expected a timeout, got: $(cat "$WORK/mbpoll.err")"
}

# Three slaves on one line: slave 2 gets a speed of its own, the others keep theirs.
start_sim --slave 1-3 --log
device=$SIM_PORT
rtu_master() { master=(mbpoll -m rtu -b 115200 -d 8 -s "$2" -P none -a "$1" -0 -1 -o 0.3); }
rtu_master 2 1
write -r 0x0104 "$device" 77
expect "$(values -r 0x0104)" "260=77" "slave 2's speed"
rtu_master 1 1
expect "$(values -r 0x0104)" "260=0" "slave 1's speed"
rtu_master 3 1
expect "$(values -r 0x0104)" "260=0" "slave 3's speed"
rtu_master 4 1
timed_out -r 0x0104 "$device"
stop_sim
grep -q ' request 04 03 01 04 00 01 .* -- ignored: for slave 4$' "$SIM_LOG" || fail "three-slave log: $(cat "$SIM_LOG")"

# Two stop bits on the simulator: mbpoll with two is answered, with one it is not heard.
start_sim --stop-bits 2 --log
device=$SIM_PORT
rtu_master 1 2
expect "$(values -r 0x0418 -c 2)" "1048=0 1049=0" "two stop bits on both ends"
rtu_master 1 1
timed_out -r 0x0418 -c 2 "$device"
stop_sim
[ "$(grep -c -- '-- ignored: stop bits differ$' "$SIM_LOG")" -ge 1 ] || fail "stop-bit log: $(cat "$SIM_LOG")"

# Modbus TCP: slave 2 of three behind one listener, and the exceptions as on the line.
start_sim --mbtcp 0 --slave 1,2,3 --log
[[ "$SIM_PORT" =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "--mbtcp printed '$SIM_PORT'"
# mbpoll takes the host where a serial master takes the device, and the port apart.
tcp_port=${SIM_PORT##*:}
device=127.0.0.1
tcp_master() { master=(mbpoll -m tcp -p "$tcp_port" -a "$1" -0 -1 -o 0.5); }
tcp_master 2
write -r 0x0102 "$device" 0 900 100 25 60 60 1
settles "1048=0 1049=900 1050=0 1051=0" "slave 2 arrived" -r 0x0418 -c 4
tcp_master 1
expect "$(values -r 0x0418 -c 4)" "1048=0 1049=0 1050=0 1051=0" "slave 1 stayed"
tcp_master 2
refused "Illegal data address" -r 0x0000 "$device"
refused "Illegal function" -t 3 -r 0x0418 "$device"
stop_sim
grep -qE ' request [0-9A-F]{2} [0-9A-F]{2} 00 00 00 06 02 03 04 18 00 04$' "$SIM_LOG" ||
  fail "no ADU in the log: $(cat "$SIM_LOG")"
echo "mbpoll: reads, writes, trigger, signed positions, exceptions 01 and 02, three slaves, stop bits and Modbus TCP as expected"
