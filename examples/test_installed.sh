#!/usr/bin/env bash
# Puts the built project where a user would get it and builds the example against that, with
# CMake's find_package and with pkg-config, then runs the example against the simulator.
#   test_installed.sh install BUILD_DIR [SIMULATOR]   cmake --install into a temporary prefix
#   test_installed.sh deb BUILD_DIR [SIMULATOR]       cpack -G DEB, then the unpacked package
#   test_installed.sh subdirectory BUILD_DIR          no install: the SDK's folder added with add_subdirectory
# Both builds of the example take the compiler and flags from CXX, CXXFLAGS and LDFLAGS.
# The install and the package are also checked for the manual pages (rendered by man without a
# warning, each naming every option its program's help names), the bash completion (offering
# each program's own options, and the tool's commands) and the copyright file (parsed as Debian's
# format); the package also passes lintian without an error or a warning.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
SIM=${3:-}
examples=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
# shellcheck source=../scripts/lib/simulator.sh
source "$examples/../scripts/lib/simulator.sh"
SIM_DIR=$WORK
trap 'stop_all_sims; rm -rf "$WORK"' EXIT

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
  pc_dir=$prefix/lib/pkgconfig
  ;;
deb)
  (cd "$build" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.log") || { cat "$WORK/cpack.log"; fail "cpack"; }
  deb=$(ls "$WORK"/pkg/*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' >"$WORK/contents"
  # The .pc file is where pkg-config for this architecture, a cross one too, looks.
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for path in ./usr/bin/zentravo ./usr/bin/zentravo-demo ./usr/bin/zentravo-sim \
    ./usr/lib/libzentravo_sdk.a ./usr/include/Zentravo_p_rtu_Servo.h ./usr/include/zentravo/modbus_rtu.h \
    ./usr/lib/cmake/zentravo/zentravoConfig.cmake "./usr/lib/$multiarch/pkgconfig/zentravo.pc" \
    ./usr/share/man/man1/zentravo.1.gz ./usr/share/man/man1/zentravo-demo.1.gz ./usr/share/man/man1/zentravo-sim.1.gz \
    ./usr/share/bash-completion/completions/zentravo ./usr/share/bash-completion/completions/zentravo-demo \
    ./usr/share/bash-completion/completions/zentravo-sim \
    ./usr/share/doc/zentravo/copyright ./usr/share/doc/zentravo/changelog.gz; do
    grep -qx "$path" "$WORK/contents" || fail "$path is not in $(basename "$deb")"
  done
  ! grep -qx ./usr/lib/pkgconfig/zentravo.pc "$WORK/contents" || fail "zentravo.pc is in /usr/lib/pkgconfig too"
  # The bridge and the console are built only where their libraries are; each one's manual and
  # completion come with it.
  for program in zentravo-bridge zentravo-web; do
    grep -qx "./usr/bin/$program" "$WORK/contents" || continue
    for path in "./usr/share/man/man1/$program.1.gz" "./usr/share/bash-completion/completions/$program"; do
      grep -qx "$path" "$WORK/contents" || fail "$path is not in $(basename "$deb")"
    done
  done
  command -v lintian >/dev/null || fail "no lintian: install Debian's lintian (scripts/deps.sh)"
  # The hardening tags are only information to lintian, but each one here is a program built
  # without the flags; the sanitizer builds leave them out (ZENTRAVO_HARDENING=OFF).
  lintian --fail-on error,warning --display-info "$deb" >"$WORK/lintian.log" 2>&1 ||
    { cat "$WORK/lintian.log" >&2; fail "lintian finds errors or warnings in $(basename "$deb")"; }
  if [ "${ZENTRAVO_HARDENING:-ON}" != OFF ]; then
    ! grep '^I: [^ ]* hardening-' "$WORK/lintian.log" >&2 || fail "lintian finds programs built without hardening"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  case $depends in *libc6*) ;; *) fail "Depends lacks libc6: '$depends'" ;; esac
  echo "$(basename "$deb"): $(wc -l <"$WORK/contents") entries, Depends: $depends"
  dpkg-deb -x "$deb" "$WORK/root"
  prefix=$WORK/root/usr
  pc_dir=$prefix/lib/$multiarch/pkgconfig
  "$prefix/bin/zentravo" --help >/dev/null || fail "the packaged zentravo does not run"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac

for path in include/Zentravo_p_rtu_Servo.h lib/libzentravo_sdk.a lib/cmake/zentravo/zentravoConfig.cmake \
  lib/cmake/zentravo/zentravoConfigVersion.cmake bin/zentravo; do
  [ -e "$prefix/$path" ] || fail "$path is not installed"
done
[ -e "$pc_dir/zentravo.pc" ] || fail "$pc_dir/zentravo.pc is not installed"

# The simulator's version is the installed library's, and asking for it starts nothing.
version=$(sed -n 's/^#define ZENTRAVO_VERSION "\(.*\)"$/\1/p' "$prefix/include/zentravo/version.h")
[ -n "$version" ] || fail "no ZENTRAVO_VERSION in the installed zentravo/version.h"
for arguments in "--version" "--slave 1-3 --log --version"; do
  # shellcheck disable=SC2086
  reported=$(timeout 10 "$prefix/bin/zentravo-sim" $arguments 2>"$WORK/sim-version.err") ||
    fail "zentravo-sim $arguments exited with $?"
  [ "$reported" = "zentravo-sim $version" ] || fail "zentravo-sim $arguments printed '$reported', not 'zentravo-sim $version'"
  [ ! -s "$WORK/sim-version.err" ] || fail "zentravo-sim $arguments wrote on standard error: $(cat "$WORK/sim-version.err")"
done
if [ -e "$prefix/bin/zentravo-bridge" ]; then
  reported=$(timeout 10 "$prefix/bin/zentravo-bridge" --version) || fail "zentravo-bridge --version exited with $?"
  [ "$reported" = "zentravo-bridge $version" ] || fail "zentravo-bridge --version printed '$reported', not 'zentravo-bridge $version'"
fi

# The options a program's help names anywhere, and those it describes (a line of its own for
# each), one per line, sorted.
options_in() {
  grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}
options_described() {
  grep -o -- '^ *--[a-z][a-z0-9-]*' | tr -d ' ' | sort -u
}

# Each manual page renders without a warning from man or groff, and names every option its
# program's help names.
pages=(zentravo zentravo-demo zentravo-sim)
[ ! -e "$prefix/bin/zentravo-bridge" ] || pages+=(zentravo-bridge)
[ ! -e "$prefix/bin/zentravo-web" ] || pages+=(zentravo-web)
for page in "${pages[@]}"; do
  manual=$prefix/share/man/man1/$page.1.gz
  [ -f "$manual" ] || fail "$manual is not installed (the configure says when scdoc is missing)"
  MANWIDTH=80 man --warnings -l "$manual" >"$WORK/$page.txt" 2>"$WORK/$page.warnings" || fail "man -l $manual failed"
  [ ! -s "$WORK/$page.warnings" ] || { cat "$WORK/$page.warnings" >&2; fail "man -l $manual warns"; }
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" "$WORK/$page.txt" || fail "$page(1) has no section $section"
  done
  grep -q "^ *$page - " "$WORK/$page.txt" || fail "$page(1) does not name itself under NAME"
  "$prefix/bin/$page" --help >"$WORK/$page.help" || fail "$page --help failed"
  if [ "$page" = zentravo ]; then
    for command in $(sed -n '/^commands:/,/^[^ ]/s/^  \([a-z-]*\) .*/\1/p' "$WORK/$page.help"); do
      "$prefix/bin/zentravo" "$command" --help >>"$WORK/$page.help" || fail "zentravo $command --help failed"
      grep -q "^ *$command\b" "$WORK/$page.txt" || fail "zentravo(1) does not describe the command $command"
    done
  fi
  missing=$(comm -23 <(options_in <"$WORK/$page.help") <(options_in <"$WORK/$page.txt"))
  [ -z "$missing" ] || fail "$page(1) lacks options its --help names: $missing"
done

# A program's completion, loaded as bash-completion loads it (its functions first, then the
# program's own file), called as bash calls it for the words given, the last one being
# completed; prints what it offers, one per line.
bash_completion=$(pkg-config --variable=datadir bash-completion 2>/dev/null || echo /usr/share)/bash-completion/bash_completion
[ -r "$bash_completion" ] || fail "no $bash_completion: install Debian's bash-completion"
complete_program() {
  bash --norc -c '
    source "$1" && source "$2" || exit 1
    program=$3
    shift 3
    function=$(complete -p "$program" | sed -n "s/^complete -F \([^ ]*\) $program$/\1/p")
    [ -n "$function" ] || { echo "no completion function for $program" >&2; exit 1; }
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$prefix/share/bash-completion/completions/$1" "$@" 2>/dev/null | sort
}
complete_words() {
  complete_program zentravo "$@"
}
for page in "${pages[@]}"; do
  [ -f "$prefix/share/bash-completion/completions/$page" ] || fail "the completion of $page is not installed"
done
help_commands=$(sed -n '/^commands:/,/^[^ ]/s/^  \([a-z-]*\) .*/\1/p' "$WORK/zentravo.help" | sort)
[ -n "$help_commands" ] || fail "zentravo --help lists no commands"
offered=$(complete_words --port /dev/ttyUSB0 '')
[ "$offered" = "$help_commands" ] || fail "the completion offers commands '$(echo $offered)', zentravo --help lists '$(echo $help_commands)'"
"$prefix/bin/zentravo" --help | options_described >"$WORK/global.options"
offered=$(complete_words --)
[ "$offered" = "$(cat "$WORK/global.options")" ] || fail "before a command the completion offers '$(echo $offered)', zentravo --help names '$(echo $(cat "$WORK/global.options"))'"
for command in $help_commands; do
  offered=$(complete_words --slave 2 "$command" --)
  expected=$("$prefix/bin/zentravo" "$command" --help | options_described)
  [ "$offered" = "$expected" ] || fail "for $command the completion offers '$(echo $offered)', its --help names '$(echo $expected)'"
done
[ "$(complete_words scan --parity '' | tr '\n' ' ')" = "even none odd " ] || fail "the completion offers no parities"
[ "$(complete_words set '' | tr '\n' ' ')" = "force param-a param-b position speed " ] || fail "the completion offers no fields for set"
mkdir -p "$WORK/ports" && : >"$WORK/ports/link-to-a-line"
[ "$(complete_words --port "$WORK/ports/l")" = "$WORK/ports/link-to-a-line" ] || fail "the completion offers no path after --port"
complete_words --port '' | grep -qx 'mbtcp://' || fail "the completion offers no mbtcp:// after --port"
# The other programs take no arguments but options: each offers exactly its --help's options.
for page in "${pages[@]}"; do
  [ "$page" != zentravo ] || continue
  offered=$(complete_program "$page" --)
  [ -n "$offered" ] || fail "the completion of $page offers no option"
  [ "$offered" = "$(options_in <"$WORK/$page.help")" ] ||
    fail "the completion of $page offers '$(echo $offered)', its --help names '$(echo $(options_in <"$WORK/$page.help"))'"
done
[ "$(complete_program zentravo-sim --stop-bits '' | tr '\n' ' ')" = "1 2 " ] || fail "the simulator's completion offers no stop bits"
[ "$(complete_program zentravo-sim --link "$WORK/ports/l")" = "$WORK/ports/link-to-a-line" ] ||
  fail "the simulator's completion offers no path after --link"
complete_program zentravo-demo --port '' | grep -qx 'tcp://' || fail "the demo's completion offers no tcp:// after --port"
[ "$(complete_program zentravo-demo --baud=1 | tr '\n' ' ')" = "115200 19200 " ] || fail "the demo's completion offers no speed after --baud="
if [ -e "$prefix/bin/zentravo-bridge" ]; then
  [ "$(complete_program zentravo-bridge --broker '' | tr '\n' ' ')" = "mqtt:// mqtts:// " ] ||
    fail "the bridge's completion offers no scheme after --broker"
fi

# The copyright file is Debian's machine-readable format, with LICENSE's holder and text.
copyright=$prefix/share/doc/zentravo/copyright
[ -f "$copyright" ] || fail "$copyright is not installed"
/usr/bin/python3 - "$copyright" "$examples/../LICENSE" <<'PYTHON' || fail "$copyright does not carry LICENSE in Debian's format"
import sys
from debian.copyright import Copyright

with open(sys.argv[1], encoding="utf-8") as file:
    parsed = Copyright(file, strict=True)
license_text = open(sys.argv[2], encoding="utf-8").read()
files = parsed.find_files_paragraph("sdk/src/bus.cpp")
assert files is not None and files.license.synopsis == "Expat", "no Files: * paragraph under Expat"
assert files.copyright in license_text, f"'{files.copyright}' is not LICENSE's holder"
expat = [p.license for p in parsed.all_license_paragraphs() if p.license.synopsis == "Expat"]
assert expat and " ".join(expat[0].text.split()) in " ".join(license_text.split()), "not LICENSE's text"
assert "Permission is hereby granted" in expat[0].text
PYTHON
echo "manual pages, completion and copyright checked in $prefix"

# CMake: only the prefix may supply the package, not the build tree or a registry.
cmake -S "$examples" -B "$WORK/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/configure.log" || { cat "$WORK/configure.log"; fail "configure"; }
found=$(sed -n 's/^zentravo_DIR:PATH=//p' "$WORK/example/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/zentravo" ] || fail "zentravo found at '$found', not in $prefix"
cmake --build "$WORK/example" >"$WORK/build.log" || { cat "$WORK/build.log"; fail "build with CMake"; }

# pkg-config, from the same prefix.
flags=$(PKG_CONFIG_PATH="$pc_dir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs zentravo)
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
