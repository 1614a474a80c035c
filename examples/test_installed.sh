#!/usr/bin/env bash
# Puts the built project where a user would get it and builds the example against that, with
# CMake's find_package and with pkg-config, then runs the example against the simulator.
#   test_installed.sh install BUILD_DIR [SIMULATOR]   cmake --install into a temporary prefix
#   test_installed.sh deb BUILD_DIR [SIMULATOR]       cpack -G DEB, then the unpacked package
#   test_installed.sh subdirectory BUILD_DIR          no install: the SDK's folder added with add_subdirectory
# Both builds of the example take the compiler and flags from CXX, CXXFLAGS and LDFLAGS.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
SIM=${3:-}
examples=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
SIM_PID=
# shellcheck source=../tools/cli/tests/sim_session.sh
source "$examples/../tools/cli/tests/sim_session.sh"
trap 'stop_sim; rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
subdirectory)
  mkdir -p "$WORK/project"
  cat >"$WORK/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(uses_the_sdk_folder LANGUAGES CXX)
add_subdirectory($examples/../sdk zentravo_sdk)
add_executable(zentravo-example $examples/main.cpp)
target_link_libraries(zentravo-example PRIVATE zentravo::sdk)
CMAKE
  cmake -S "$WORK/project" -B "$WORK/project/build" >"$WORK/configure.log" || { cat "$WORK/configure.log"; fail "configure"; }
  cmake --build "$WORK/project/build" >"$WORK/build.log" || { cat "$WORK/build.log"; fail "build"; }
  set +e
  "$WORK/project/build/zentravo-example" >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "the example without arguments: status $status, expected 2"
  echo "example built with the SDK's folder added by add_subdirectory"
  exit 0
  ;;
install)
  prefix=$WORK/prefix
  cmake --install "$build" --prefix "$prefix" >"$WORK/install.log"
  ;;
deb)
  (cd "$build" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.log") || { cat "$WORK/cpack.log"; fail "cpack"; }
  deb=$(ls "$WORK"/pkg/*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' >"$WORK/contents"
  for path in ./usr/bin/zentravo ./usr/bin/zentravo-demo ./usr/bin/zentravo-sim \
    ./usr/lib/libzentravo_sdk.a ./usr/include/Zentravo_p_rtu_Servo.h ./usr/include/zentravo/modbus_rtu.h \
    ./usr/lib/cmake/zentravo/zentravoConfig.cmake ./usr/lib/pkgconfig/zentravo.pc; do
    grep -qx "$path" "$WORK/contents" || fail "$path is not in $(basename "$deb")"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  case $depends in *libc6*) ;; *) fail "Depends lacks libc6: '$depends'" ;; esac
  echo "$(basename "$deb"): $(wc -l <"$WORK/contents") entries, Depends: $depends"
  dpkg-deb -x "$deb" "$WORK/root"
  prefix=$WORK/root/usr
  "$prefix/bin/zentravo" --help >/dev/null || fail "the packaged zentravo does not run"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac

for path in include/Zentravo_p_rtu_Servo.h lib/libzentravo_sdk.a lib/cmake/zentravo/zentravoConfig.cmake \
  lib/cmake/zentravo/zentravoConfigVersion.cmake lib/pkgconfig/zentravo.pc bin/zentravo; do
  [ -e "$prefix/$path" ] || fail "$path is not installed"
done

# CMake: only the prefix may supply the package, not the build tree or a registry.
cmake -S "$examples" -B "$WORK/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/configure.log" || { cat "$WORK/configure.log"; fail "configure"; }
found=$(sed -n 's/^zentravo_DIR:PATH=//p' "$WORK/example/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/zentravo" ] || fail "zentravo found at '$found', not in $prefix"
cmake --build "$WORK/example" >"$WORK/build.log" || { cat "$WORK/build.log"; fail "build with CMake"; }

# pkg-config, from the same prefix.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs zentravo)
case $flags in *"$prefix"*) ;; *) fail "pkg-config flags do not point into $prefix: $flags" ;; esac
# shellcheck disable=SC2086
"${CXX:-c++}" ${CXXFLAGS:-} -std=c++17 "$examples/main.cpp" -o "$WORK/example-pc" $flags ${LDFLAGS:-} ||
  fail "build with pkg-config"

for program in "$WORK/example/zentravo-example" "$WORK/example-pc"; do
  set +e
  "$program" >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$program without arguments: status $status, expected 2"
done

if [ -n "$SIM" ]; then
  start_sim
  for program in "$WORK/example/zentravo-example" "$WORK/example-pc"; do
    line=$("$program" "$SIM_PORT" 1200 | tail -n 1) || fail "$program against the simulator"
    [[ $line =~ ^position\ -?[0-9]+,\ speed\ -?[0-9]+,\ current\ -?[0-9]+$ ]] || fail "$program printed '$line'"
  done
  stop_sim
fi
echo "example built and run against the $mode prefix"
