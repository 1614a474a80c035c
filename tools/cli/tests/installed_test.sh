#!/usr/bin/env bash
# The installed programs and headers, from `cmake --install` into a scratch prefix: the version
# each program and the library report.
#   installed_test.sh BUILD_DIR VERSION
set -uo pipefail

BUILD=$1
VERSION=$2
WORK=$(mktemp -d)
# shellcheck source=../../../scripts/lib/simulator.sh
source "$(dirname "$0")/../../../scripts/lib/simulator.sh"
SIM_DIR=$WORK
trap 'stop_all_sims; rm -rf "$WORK"' EXIT

failures=0
current=""

run() {
  "$@" >"$WORK/out" 2>"$WORK/err"
  status=$?
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
}

bad() {
  echo "FAIL [$current]: $*" >&2
  echo "  stdout: $out" >&2
  echo "  stderr: $err" >&2
  failures=$((failures + 1))
}

case_() { current=$1; }
expect_status() { [ "$status" -eq "$1" ] || bad "status $status, expected $1"; }
expect_out() { [ "$out" = "$1" ] || bad "stdout is not '$1'"; }
expect_err() { [ "$err" = "$1" ] || bad "stderr is not '$1'"; }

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
  run "$PREFIX/bin/$program" --version
  expect_status 0
  expect_out "$program $VERSION"
  expect_err ""
done

case_ "zentravo --version among other arguments"
run "$ZT" --port /nonexistent/port read --version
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
  run "$WORK/version"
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
  run "$PREFIX/bin/$program" "${args[@]}"
  expect_status 2
  expect_out ""
  first=${err%%$'\n'*}
  [[ $first =~ ^$program:\ bad\ value\ for\ --baud:\ \'12345\'\ \(the\ serial\ line\ takes\ .*\ 9600,\ 19200,\ .*\ 115200,\ .*\ bit/s\)$ ]] ||
    bad "the first line does not list the speeds"
  [[ $err == *"Error opening"* ]] && bad "the port was opened"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "installed programs: all cases passed"
