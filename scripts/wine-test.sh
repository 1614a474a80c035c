#!/usr/bin/env bash
# Builds the Windows programs with the MinGW-w64 cross compiler and runs them under Wine, in a
# fresh Wine prefix of their own, against the simulated controller on a pseudo-terminal that
# the prefix's COM3 points to:
#   - the unit tests built for Windows;
#   - the unmodified zentravo-demo.exe, with no arguments: a full run, no COM3 at all, and a
#     controller that never answers;
#   - a port named COM12, which Windows reaches only through the "\\.\" device path, and one
#     named with that path already.
# Prints one line per check and "N passed, M failed"; exits non-zero if any check failed.
#   wine-test.sh [TREE]  runs the simulator that the native build tree TREE (a path from the top of
#                        the checkout: scripts/test.sh gives build/ci) has built already, instead of
#                        building build/win-ci-sim for it
#   wine-test.sh --cross-build  the cross build alone (scripts/test.sh has it built beside the
#                        native tests), its output in build/win-ci.log
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# The trees of the presets wine and wine-sim.
cross=build/win-ci
cross_build_only=0
if [ "${1:-}" = --cross-build ]; then
    cross_build_only=1
    shift
fi
native=${1:-build/win-ci-sim}
work=$PWD/$cross/wine-test
export WINEPREFIX=$PWD/$cross/wineprefix
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

passed=0
failed=0
check() {  # check NAME COMMAND...: runs the command, counts and prints the result
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "PASS  $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
    fi
}

# Debian's wine64 package keeps its loader and server outside PATH.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
objdump=x86_64-w64-mingw32-objdump

source scripts/lib/simulator.sh
SIM=$PWD/$native/sim/zentravo-sim
SIM_DIR=$work
cleanup() {
    stop_all_sims
    "$wineserver" -k 2>/dev/null
}
trap cleanup EXIT

# serve NAME OPTIONS...: a simulator logging every frame, its log at NAME.log; on a new
# pseudo-terminal that the prefix's COM3 points to, or at the address it prints (sim_addr) with
# --tcp or --mbtcp.
serve() {
    local name=$1
    shift
    start_sim --log "$@" || return 1
    ln -sfn "$SIM_LOG" "$work/$name.log"
    sim_addr=$SIM_PORT
    if [ -c "$SIM_PORT" ]; then
        ln -sfn "$SIM_PORT" "$WINEPREFIX/dosdevices/com3"
    fi
}

# run_demo NAME ARGS...: runs the Windows demo; NAME.out and NAME.err are its output with the
# CR of Windows line ends removed, NAME.rc its exit status, NAME.ms its run time.
run_demo() {
    local name=$1
    shift
    local start end
    start=$(date +%s%N)
    timeout 120 "$wine" "$cross/demo/zentravo-demo.exe" "$@" >"$work/$name.rawout" 2>"$work/$name.rawerr"
    echo $? >"$work/$name.rc"
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >"$work/$name.ms"
    tr -d '\r' <"$work/$name.rawout" >"$work/$name.out"
    tr -d '\r' <"$work/$name.rawerr" >"$work/$name.err"
}

exit_status_is() { [ "$(cat "$work/$1.rc")" = "$2" ]; }
# same_text EXPECTED ACTUAL: identical, or the difference is shown
same_text() { diff -u "$1" "$2" | sed 's/^/      /' | head -n 60; cmp -s "$1" "$2"; }
# The demo's lines on COM3, monitor lines left out (the C++ demo test reads the same file).
sequence() { sed 's/@PORT@/COM3/' tests/data/demo_sequence.txt; }
# The monitoring thread's lines fall between the sequence's lines wherever their timing puts them.
without_monitor() { grep -v -e '^\[实时数据\] ' -e '^监控错误: ' "$1"; }
# Windows text mode: every line of standard output ends with CR LF.
crlf_lines() { [ -s "$1" ] && ! grep -q -v $'\r$' "$1"; }
# request_times LOG: the simulator's time stamp of each request it took, in seconds
request_times() { awk '$2 == "request" { print $1 }' "$1"; }

echo "== cross build ($cross)"
check "cross build, warnings as errors" \
    bash -c "cmake --preset wine -DCMAKE_CROSSCOMPILING_EMULATOR='$wine' >'$cross.log' 2>&1 &&
             cmake --build --preset wine >>'$cross.log' 2>&1 || { tail -n 40 '$cross.log'; exit 1; }"
if [ "$cross_build_only" = 1 ]; then
    [ "$failed" -eq 0 ]
    exit
fi
echo "== simulator ($native)"
if [ $# -eq 0 ]; then
    check "simulator, native build" \
        bash -c "cmake --preset wine-sim >'$native.log' 2>&1 &&
                 cmake --build --preset wine-sim >>'$native.log' 2>&1 || { tail -n 40 '$native.log'; exit 1; }"
else
    check "simulator, built already in $native" test -x "$SIM"
fi
rm -rf "$work"
mkdir -p "$work"

only_system_dlls() {
    [ -f "$1" ] || return 1
    local dlls
    dlls=$("$objdump" -p "$1" | awk '/DLL Name:/ { print $3 }')
    echo "      $(basename "$1") imports: $(echo $dlls)"
    ! echo "$dlls" | grep -q -i -E '^(libstdc|libgcc|libwinpthread)'
}
check "zentravo-demo.exe needs no DLL of the compiler's" only_system_dlls "$cross/demo/zentravo-demo.exe"

echo "== fresh Wine prefix ($WINEPREFIX)"
"$wineserver" -k 2>/dev/null
rm -rf "$WINEPREFIX"
check "wineboot" bash -c "'$wine' wineboot -i >'$work/wineboot.log' 2>&1 && '$wineserver' -w"
# One server for all the runs below, so that each program starts at once. It opens the COM
# port's pseudo-terminal itself, which makes it the terminal's controlling process: when the
# simulator closes the terminal, the server gets SIGHUP and answers with a dump of its objects
# on standard error, hence its own log.
"$wineserver" -p >"$work/wineserver.log" 2>&1
rm -f "$WINEPREFIX/dosdevices/com3"

echo "== unit tests under Wine"
rtu_tests() {
    timeout 120 "$wine" "$cross/tests/zentravo_rtu_tests.exe" >"$work/rtu_tests.log" 2>&1
    local status=$?
    grep -E '^\[  (PASSED|FAILED) ' "$work/rtu_tests.log" | sed 's/^/      /'
    [ $status -eq 0 ] && grep -q '^\[  PASSED  \] [1-9]' "$work/rtu_tests.log"
}
check "zentravo_rtu_tests.exe (frames, CRC, reply checks)" rtu_tests
# Wine's own error lines are kept here, so that a program that fails before printing anything
# (a start that failed, an exception before main) says why in ctest's output.
all_tests() {
    WINEDEBUG=fixme-all ctest --preset wine -j "$jobs" >"$work/ctest.log" 2>&1
    local status=$?
    grep -E 'tests passed|tests failed' "$work/ctest.log" | sed 's/^/      /'
    awk '/^\[  PASSED  \] [0-9]+ test/ { n += $4 } END { printf "      %d GoogleTest tests passed in all\n", n }' \
        "$cross/Testing/Temporary/LastTest.log"
    grep -E '\*\*\*(Failed|Timeout|Exception)' "$work/ctest.log" | head -n 20 | sed 's/^ */      failed: /'
    return $status
}
check "every test built for Windows, through ctest" all_tests

echo "== full demo run against zentravo-sim on COM3"
serve full
run_demo full
stop_sim
sequence >"$work/full.expected"
without_monitor "$work/full.out" >"$work/full.sequence"
echo "      run took $(cat "$work/full.ms") ms"
check "full run: exit status 0" exit_status_is full 0
check "full run: standard output is the demo sequence" same_text "$work/full.expected" "$work/full.sequence"
check "full run: standard output lines end with CR LF" crlf_lines "$work/full.rawout"
check "full run: nothing on standard error" same_text /dev/null "$work/full.err"
monitor_lines() {
    local data errors bad
    data=$(grep -c '^\[实时数据\] ' "$work/full.out")
    errors=$(grep -c '^监控错误: ' "$work/full.out")
    bad=$(grep '^\[实时数据\] ' "$work/full.out" | grep -v -c -E '^\[实时数据\] 位置: +-?[0-9]+, 速度: +-?[0-9]+, 电流: +-?[0-9]+$')
    echo "      $data live data lines, $errors monitoring errors, $bad malformed"
    # One poll about every half second for some 31 s.
    [ "$data" -ge 40 ] && [ "$errors" -eq 0 ] && [ "$bad" -eq 0 ] &&
        grep -q -E '^\[实时数据\] 位置: +9000,' "$work/full.out" && grep -q -E '^\[实时数据\] 位置: +0,' "$work/full.out"
}
check "full run: live data every half second, reaching 9000 and 0" monitor_lines
motion_frames() {
    local far="01 10 01 02 00 07 0E 00 00 23 28 00 32 00 19 00 3C 00 3C 00 01 09 59"
    local home="01 10 01 02 00 07 0E 00 00 00 00 00 32 00 19 00 3C 00 3C 00 01 0D 42"
    local expected seen
    expected=$(for k in 1 2 3 4 5; do echo "$far"; echo "$home"; done; echo "$home")
    seen=$(awk '$2 == "request" && $4 == "10"' "$work/full.log" | cut -d ' ' -f 3-)
    echo "      $(echo "$seen" | grep -c .) motion frames at the simulator"
    [ "$seen" = "$expected" ]
}
check "full run: eleven motion frames at the simulator, 9000/0 x5 then 0" motion_frames

echo "== no COM3"
rm -f "$WINEPREFIX/dosdevices/com3"
run_demo nolink
sequence | head -n 1 >"$work/nolink.expected.out"
printf '%s\n' "Error opening serial port: COM3 (Error: 2)" "连接失败！" >"$work/nolink.expected.err"
check "no COM3: exit status 1" exit_status_is nolink 1
check "no COM3: the banner alone on standard output" same_text "$work/nolink.expected.out" "$work/nolink.out"
check "no COM3: open error 2 and 连接失败！ on standard error" same_text "$work/nolink.expected.err" "$work/nolink.err"

echo "== a controller that never answers"
serve silent --silent
run_demo silent
stop_sim
# The first cycle's first phase, then the monitor's stop.
{ sequence | head -n 6; echo "实时监控已停止。"; } >"$work/silent.expected"
without_monitor "$work/silent.out" >"$work/silent.sequence"
echo "      run took $(cat "$work/silent.ms") ms"
check "silent: exit status 1" exit_status_is silent 1
check "silent: output stops after the first motion and ends with 实时监控已停止。" \
    same_text "$work/silent.expected" "$work/silent.sequence"
printf '%s\n' "发生异常: Zentravo_p_rtu_Servo Error: Read timeout (no data)" >"$work/silent.expected.err"
check "silent: 发生异常: ... Read timeout (no data) on standard error" \
    same_text "$work/silent.expected.err" "$work/silent.err"
first_read_time() {
    # The next request goes out once the first read has given up and the line has settled: the
    # timeout base since the failure, then 50 ms of quiet.
    local times first second ms
    times=$(request_times "$work/silent.log")
    first=$(echo "$times" | sed -n 1p)
    second=$(echo "$times" | sed -n 2p)
    [ -n "$first" ] && [ -n "$second" ] || { echo "      fewer than two requests at the simulator"; return 1; }
    ms=$(awk -v a="$first" -v b="$second" 'BEGIN { printf "%d", (b - a) * 1000 }')
    echo "      next request after $ms ms (10 ms x 256 + 1000 ms = 3560 ms, then 1000 + 50 ms = 4610 ms)"
    [ "$ms" -ge 4300 ] && [ "$ms" -le 6500 ]
}
check "silent: the first read times out after about 3.56 s, the next request waits 1.05 s more" first_read_time

echo "== COM12, reached as \\\\.\\COM12, and a name given as \\\\.\\COM13"
serve ports --silent
rm -f "$WINEPREFIX/dosdevices/com3"
ln -sfn "$SIM_PORT" "$WINEPREFIX/dosdevices/com12"
ln -sfn "$SIM_PORT" "$WINEPREFIX/dosdevices/com13"
run_demo com12 --port COM12
com12_requests=$(request_times "$work/ports.log" | grep -c .)
run_demo com13 --port '\\.\COM13'
com13_requests=$(( $(request_times "$work/ports.log" | grep -c .) - com12_requests ))
stop_sim
rm -f "$WINEPREFIX/dosdevices/com12" "$WINEPREFIX/dosdevices/com13"
opened() {  # opened NAME REQUESTS: connected, and its requests reached the simulator
    grep -q -x "连接成功！" "$work/$1.out" && [ "$2" -ge 1 ]
}
check "COM12: connects and its requests reach the simulator" opened com12 "$com12_requests"
check "\\\\.\\COM13: used as given, connects and its requests reach the simulator" opened com13 "$com13_requests"

echo "== the tool over tcp:// and mbtcp://, against the simulator on loopback"
# run_tool NAME ARGS...: the Windows tool; NAME.out is its standard output without CRs.
run_tool() {
    local name=$1
    shift
    timeout 60 "$wine" "$cross/tools/cli/zentravo.exe" "$@" 2>"$work/$name.err" | tr -d '\r' >"$work/$name.out"
}
moved_and_read() {  # moved_and_read NAME: the motion settled at 3000 and a read says so
    grep -q -x "stopped at 3000, target reached; current 0" "$work/$1-move.out" &&
        grep -q -x "position 3000, speed 0, current 0" "$work/$1-read.out"
}
for scheme in tcp mbtcp; do
    serve "$scheme" "--$scheme" 0
    run_tool "$scheme-move" --port "$scheme://$sim_addr" --fast move 3000 --speed 100 --wait
    run_tool "$scheme-read" --port "$scheme://$sim_addr" read
    stop_sim
    check "$scheme://: a motion waited for and read back through Winsock" moved_and_read "$scheme"
done

echo "== the tool on a port that does not exist"
# After the library's line, the tool's hint names the COM ports the prefix has, in their order.
missing_port_hint() {
    rm -f "$WINEPREFIX/dosdevices/com9"
    timeout 60 "$wine" "$cross/tools/cli/zentravo.exe" --port COM9 read >"$work/noport.rawout" 2>"$work/noport.rawerr"
    local status=$? ports
    ports=$(find "$WINEPREFIX/dosdevices" -maxdepth 1 -iname 'com*' -printf '%f\n' | grep -i -x 'com[0-9]*' |
        sort -t m -k 2 -n | tr '[:lower:]' '[:upper:]' | paste -s -d ',' | sed 's/,/, /g')
    local hint="no COM port is here: is the adapter plugged in?"
    [ -z "$ports" ] || hint="the serial ports here: $ports"
    printf '%s\n' "Error opening serial port: COM9 (Error: 2)" "zentravo: no such port COM9; $hint" >"$work/noport.expected"
    tr -d '\r' <"$work/noport.rawerr" >"$work/noport.err"
    [ "$status" -eq 1 ] && [ ! -s "$work/noport.rawout" ] && same_text "$work/noport.expected" "$work/noport.err"
}
check "no COM9: exit status 1, the open error and a hint naming the COM ports there are" missing_port_hint

echo "== the example built against the installed Windows SDK with pkg-config"
# The library is static: its .pc file must name every system library it needs (Winsock too).
example_with_pkg_config() {
    cmake --install "$cross" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; return 1; }
    local flags
    flags=$(PKG_CONFIG_LIBDIR=$work/prefix/lib/pkgconfig pkg-config --cflags --libs zentravo) || return 1
    echo "      pkg-config: $flags"
    # shellcheck disable=SC2086
    x86_64-w64-mingw32-g++-posix -std=c++17 examples/main.cpp -o "$work/example.exe" $flags -static \
        >"$work/example-build.log" 2>&1 || { tail -n 20 "$work/example-build.log"; return 1; }
    serve example --tcp 0
    timeout 60 "$wine" "$work/example.exe" "tcp://$sim_addr" 2>"$work/example.err" | tr -d '\r' >"$work/example.out"
    stop_sim
    grep -q -x "position 0, speed 0, current 0" "$work/example.out" || { cat "$work/example.out" "$work/example.err"; return 1; }
}
check "the example, linked with pkg-config's flags alone, reads a controller over tcp://" example_with_pkg_config

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
