#!/usr/bin/env bash
# The installed programs and headers, from `cmake --install` into a scratch prefix: the version
# each program and the library report, the tool's JSON (read by Python's parser), the blocked
# move's exit status, '--', the environment's defaults, --quiet, the progress line, the hint
# lines after a connect failure and the refusal of a speed the serial line cannot be set to.
#   installed_test.sh BUILD_DIR VERSION
set -uo pipefail

BUILD=$1
VERSION=$2
# shellcheck source=prelude.sh
source "$(dirname "$0")/prelude.sh"

# json_is PYTHON_EXPRESSION: every line of stdout is one JSON object, and the expression over
# `rows` (the list of them) is true.
json_is() {
  python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin.read().splitlines()]
assert all(isinstance(row, dict) for row in rows), "not an object per line"
assert eval(sys.argv[1]), sys.argv[1]
' "$1" <<<"$out" 2>"$WORK/json.err" || bad "JSON: $(tail -n 1 "$WORK/json.err")"
}

PREFIX=$WORK/prefix
if ! cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1; then
  cat "$WORK/install.log" >&2
  echo "FAIL: cmake --install $BUILD" >&2
  exit 1
fi
ZT=$PREFIX/bin/zentravo
DEMO=$PREFIX/bin/zentravo-demo
SIM=$PREFIX/bin/zentravo-sim

# --- versions: the programs', the installed header's and the library's --------------------------
for program in zentravo zentravo-demo; do
  case_ "$program --version"
  run_command "$PREFIX/bin/$program" --version
  expect_status 0
  expect_out "$program $VERSION"
  expect_err ""
done

case_ "zentravo --version among other arguments"
run_command "$ZT" --port /nonexistent/port read --version
expect_status 0
expect_out "zentravo $VERSION"

case_ "version.h"
header=$PREFIX/include/zentravo/version.h
IFS=. read -r major minor patch <<<"$VERSION"
out=$(cat "$header" 2>/dev/null)
err=""
grep -qx "#define ZENTRAVO_VERSION \"$VERSION\"" "$header" || bad "no ZENTRAVO_VERSION \"$VERSION\""
grep -qx "#define ZENTRAVO_VERSION_MAJOR $major" "$header" || bad "no ZENTRAVO_VERSION_MAJOR $major"
grep -qx "#define ZENTRAVO_VERSION_MINOR $minor" "$header" || bad "no ZENTRAVO_VERSION_MINOR $minor"
grep -qx "#define ZENTRAVO_VERSION_PATCH $patch" "$header" || bad "no ZENTRAVO_VERSION_PATCH $patch"
[ -e "$PREFIX/include/zentravo/version.h.in" ] && bad "the template is installed"

case_ "zentravo::version() against the installed header"
cat >"$WORK/version.cpp" <<'CPP'
#include <cstdio>
#include <cstring>
#include "zentravo/version.h"
int main()
{
    std::printf("%s %d.%d.%d\n", zentravo::version(), ZENTRAVO_VERSION_MAJOR, ZENTRAVO_VERSION_MINOR,
                ZENTRAVO_VERSION_PATCH);
    return std::strcmp(zentravo::version(), ZENTRAVO_VERSION) == 0 ? 0 : 1;
}
CPP
# shellcheck disable=SC2086
if "${CXX:-c++}" ${CXXFLAGS:-} -std=c++17 -I"$PREFIX/include" "$WORK/version.cpp" -o "$WORK/version" \
  "$PREFIX/lib/libzentravo_codec.a" ${LDFLAGS:-} 2>"$WORK/err"; then
  run_command "$WORK/version"
  expect_status 0
  expect_out "$VERSION $VERSION"
else
  out=""
  err=$(cat "$WORK/err")
  bad "does not build"
fi

# --- a speed the serial line cannot be set to: refused before the port is opened ---------------
# The missing port would fail the connect with status 1; the refusal comes first, with status 2.
for program in zentravo zentravo-demo; do
  case_ "$program --baud 12345"
  args=(--port /nonexistent/port --baud 12345)
  [ "$program" = zentravo ] && args+=(read)
  run_command "$PREFIX/bin/$program" "${args[@]}"
  expect_status 2
  expect_out ""
  first=${err%%$'\n'*}
  [[ $first =~ ^$program:\ bad\ value\ for\ --baud:\ \'12345\'\ \(the\ serial\ line\ takes\ .*\ 9600,\ 19200,\ .*\ 115200,\ .*\ bit/s\)$ ]] ||
    bad "the first line does not list the speeds"
  [[ $err == *"Error opening"* ]] && bad "the port was opened"
done

# --- against a simulated controller -----------------------------------------------------------
start_sim --slave 1,2 --object-at 2000 || exit 1
P=(--port "$SIM_PORT")

case_ "read --json"
run_command "$ZT" "${P[@]}" read --json
expect_status 0
json_is 'rows == [{"slave": 1, "position": 0, "speed": 0, "current": 0}]'

case_ "read --json of two slaves"
run_command "$ZT" "${P[@]}" --slave 1,2 read --json
expect_status 0
json_is '[row["slave"] for row in rows] == [1, 2] and all(row["position"] == 0 for row in rows)'

case_ "move --wait --json reaches its target"
run_command "$ZT" "${P[@]}" move 1500 --wait --json
expect_status 0
json_is 'rows == [{"slave": 1, "position": 1500, "target": 1500, "current": 0, "result": "reached"}]'

case_ "move --wait on the object: blocked, its own exit status"
run_command "$ZT" "${P[@]}" move 5000 --wait --json
expect_status 3
json_is 'len(rows) == 1 and rows[0]["result"] == "blocked" and rows[0]["position"] == 2000 and rows[0]["target"] == 5000'

case_ "move --together --wait --json: JSON lines only, the start first"
run_command "$ZT" "${P[@]}" --slave 1,2 --quiet move 1000 --speed 100 --together --wait --json
expect_status 0
expect_err ""
json_is 'rows[0] == {"started": "together", "slaves": [1, 2], "target": 1000, "speed": 100, "force": 25} and sorted((r["slave"], r["result"]) for r in rows[1:]) == [(1, "reached"), (2, "reached")]'
run_command "$ZT" "${P[@]}" --slave 1,2 move 0 --speed 100 --together --wait
expect_status 0

case_ "move --wait past nothing back to 0, as text"
run_command "$ZT" "${P[@]}" move 0 --wait
expect_status 0
expect_out "motion started to position 0, speed 50%, force 25%"$'\n'"stopped at 0, target reached; current 0"

case_ "read-register --json"
run_command "$ZT" "${P[@]}" read-register 0x418 2 --json
expect_status 0
json_is '[row["register"] for row in rows] == [0x418, 0x419] and all(0 <= row["value"] <= 65535 for row in rows)'

case_ "monitor --json"
run_command "$ZT" "${P[@]}" --slave 1,2 monitor --json --count 2 --interval 0.05
expect_status 0
json_is 'len(rows) == 4 and [row["slave"] for row in rows] == [1, 2, 1, 2] and all(isinstance(row["time_s"], float) for row in rows)'

case_ "scan --json"
run_command "$ZT" "${P[@]}" scan --json --slaves 1-3 --bauds 115200 --parity none
expect_status 0
json_is 'rows == [{"slave": s, "baud": 115200, "frame": "8N1", "position": 0} for s in (1, 2)]'

case_ "--json without --wait"
run_command "$ZT" "${P[@]}" move 10 --json
expect_status 2
expect_out ""

case_ "--quiet drops the trigger line"
run_command "$ZT" "${P[@]}" --quiet move 0
expect_status 0
expect_out ""
expect_err ""

case_ "-- before a negative position"
run_command "$ZT" "${P[@]}" --quiet move --wait -- -250
expect_status 0
expect_out "stopped at -250, target reached; current 0"
run_command "$ZT" "${P[@]}" --quiet move 0 --wait

case_ "the environment's port, slave and speed"
# A line of its own at 9600 bit/s, which does not answer at the default 115200.
shared_port=$SIM_PORT shared_pid=$SIM_PID
start_sim --slave 2 --baud 9600 || exit 1
ZENTRAVO_PORT=$SIM_PORT ZENTRAVO_SLAVE=2 ZENTRAVO_BAUD=9600 run_command "$ZT" --trace read
expect_status 0
expect_out "position 0, speed 0, current 0"
# Slave 2's request, 02 03 ..., on the port from the environment.
expect_err_match "^\[ *[0-9.]+\] -> 02 03 "
stop_sim
SIM_PORT=$shared_port SIM_PID=$shared_pid

case_ "options override the environment"
ZENTRAVO_PORT=/nonexistent/port ZENTRAVO_SLAVE=2 run_command "$ZT" --port "$SIM_PORT" --slave 1 --json read
expect_status 0
json_is 'rows[0]["slave"] == 1'

case_ "an empty variable is as if unset"
ZENTRAVO_PORT= ZENTRAVO_SLAVE= ZENTRAVO_BAUD= run_command "$ZT" "${P[@]}" read
expect_status 0

for variable in "ZENTRAVO_SLAVE=300" "ZENTRAVO_SLAVE=x" "ZENTRAVO_BAUD=12345" "ZENTRAVO_BAUD=fast"; do
  case_ "bad $variable"
  run_command env "$variable" "$ZT" "${P[@]}" read
  expect_status 2
  expect_out ""
  expect_err_match "^zentravo: bad value for ${variable%%=*} in the environment: '${variable#*=}'"
done

case_ "the progress line of move --wait on a terminal"
# script(1) runs the tool on a pseudo-terminal of its own, standard error included.
SCRIPT_CMD="$ZT --port $SIM_PORT --quiet move 900 --speed 20 --wait"
script -qec "$SCRIPT_CMD" /dev/null >"$WORK/tty" 2>&1
status=$?
out=$(tr '\r' '\n' <"$WORK/tty")
err=""
expect_status 0
grep -qE "^position [0-9]+, target 900 *$" <<<"$out" || bad "no progress line 'position N, target 900'"
grep -qE "^stopped at 900, target reached; current 0" <<<"$out" || bad "no stopped line"

case_ "no progress line when standard error is a file"
run_command "$ZT" "${P[@]}" --quiet move 0 --speed 20 --wait
expect_status 0
expect_out "stopped at 0, target reached; current 0"
expect_err ""

# --- the hint after a connect failure -----------------------------------------------------------
case_ "a port in use"
"$ZT" "${P[@]}" monitor --interval 0.05 --count 400 >"$WORK/holder" 2>&1 &
holder=$!
for _ in $(seq $((100 * time_factor))); do
  [ -s "$WORK/holder" ] && break
  sleep 0.05
done
[ -s "$WORK/holder" ] || bad "the holder printed nothing: it may not hold the port yet"
run_command "$ZT" "${P[@]}" read
signal_child TERM "$holder" || bad "the holder had ended: $(cat "$WORK/holder")"
wait "$holder" 2>/dev/null
expect_status 1
expect_err_match "^Error opening serial port: $SIM_PORT \(Error: (11|16)\)"$'\n'"zentravo: $SIM_PORT is in use by another program \(.*\); end it and try again$"
stop_sim

case_ "a missing port"
run_command "$ZT" --port /nonexistent/ttyUSB7 read
expect_status 1
expect_err_match "^Error opening serial port: /nonexistent/ttyUSB7 \(Error: 2\)"$'\n'"zentravo: no such port /nonexistent/ttyUSB7; (the serial ports here: /dev/.+|no serial port is here .+)$"

case_ "not a serial device"
run_command "$ZT" --port /dev/null read
expect_status 1
expect_err_match "^Error getting serial state"$'\n'"zentravo: /dev/null is not a serial device \(it has no line settings\): name a serial port; "

end_checks "installed programs: all checks"
