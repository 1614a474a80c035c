#!/usr/bin/env bash
# Builds the reply fuzzer (clang, libFuzzer with ASan and UBSan; preset fuzz, build/fuzz) and runs it for a
# bounded time, starting from the seed corpus. Prints the number of executions and the findings;
# any finding (a crash, a sanitizer report or a check that disagrees) fails.
#   FUZZ_SECONDS  length of the run, default 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The run grows its own corpus; the seeds in the tree stay as they are.
corpus=$build/corpus
findings=$build/findings
mkdir -p "$corpus"
rm -rf "$findings"
mkdir -p "$findings"
log=$build/fuzz.log

set +e
"$build/fuzz/fuzz_reply" -max_total_time="$seconds" -max_len=256 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus" fuzz/corpus >"$log" 2>&1
status=$?
set -e

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
count=$(find "$findings" -type f | wc -l)
echo "fuzz_reply: ${executions:-unknown} executions in ${seconds} s, ${count} findings, exit status ${status}"
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
if [ "$status" -ne 0 ] || [ "$count" -ne 0 ]; then
  tail -n 40 "$log"
  for f in "$findings"/*; do
    [ -e "$f" ] && echo "finding $f: $(od -An -tx1 "$f" | tr -s ' \n' ' ')"
  done
  exit 1
fi
