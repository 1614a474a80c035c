#!/usr/bin/env bash
# Builds the whole tree and runs the test suite twice, all but the packaging tests (package.*: they
# build and install the package, which the native suite checks): under AddressSanitizer with
# UndefinedBehaviorSanitizer (preset asan, build/asan) and under ThreadSanitizer (preset tsan,
# build/tsan). Every sanitizer stops the process at its first report, and every report, also one
# from a child process whose exit status a test does not look at, is written to a log file; any
# log file fails the run, and so does any test that fails. The instrumented programs run several
# times slower: the sanitizer test presets set ZENTRAVO_TEST_TIME_FACTOR, which widens the
# timing windows of the few tests that have room for it, and no test gets a second try.
#   SANITIZE_ONLY=asan|tsan  run one of the two
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# cache NAME BUILD: the value of a cache variable of the build tree
cache() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

run_suite() {
  local name=$1
  local build=build/$name
  local logs=$PWD/$build/sanitizer-logs
  echo "== $name"
  cmake --preset "$name" >/dev/null || return 1
  cmake --build --preset "$name" || return 1
  echo "   $(cache CMAKE_CXX_FLAGS "$build")"
  rm -rf "$logs"
  mkdir -p "$logs"
  # exitcode 86: a report is never mistaken for a program's own failure status (1 or 2).
  local common="halt_on_error=1:exitcode=86:log_path=$logs/report"
  local status=0
  # Tests that build a program of their own (the packaged example) build it the same way.
  CXX=$(cache CMAKE_CXX_COMPILER "$build") CXXFLAGS=$(cache CMAKE_CXX_FLAGS "$build") \
  LDFLAGS=$(cache CMAKE_EXE_LINKER_FLAGS "$build") \
  ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1" \
    ctest --preset "$name" -j "$jobs" || status=$?
  local reports
  reports=$(find "$logs" -type f | wc -l)
  if [ "$reports" -ne 0 ]; then
    for f in "$logs"/*; do
      echo "---- $f"
      cat "$f"
    done
  fi
  echo "== $name: ctest exit status $status, $reports sanitizer reports"
  summary+=("$name: ctest exit status $status, $reports sanitizer reports")
  if [ "$status" -ne 0 ] && [ -s "$build/Testing/Temporary/LastTestsFailed.log" ]; then
    summary+=("$name failed: $(cut -d: -f2 "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')")
  fi
  [ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
}

# What failed, again at the end, where a reader of the last lines finds it.
summary=()
print_summary() {
  local line
  for line in "${summary[@]}"; do
    echo "== $line"
  done
}

only=${SANITIZE_ONLY:-all}
result=0
if [ "$only" = all ] || [ "$only" = asan ]; then
  run_suite asan || result=1
fi
if [ "$only" = all ] || [ "$only" = tsan ]; then
  run_suite tsan || result=1
fi
print_summary
exit "$result"
