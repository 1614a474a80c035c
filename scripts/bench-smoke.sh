#!/usr/bin/env bash
# Builds the benchmarks with warnings as errors (preset bench, build/bench) and runs each for a
# short pass: a check that they build and run, not a measurement. The full run is in
# docs/performance.md.
#   bench-smoke.sh [TREE]  runs those that the build tree TREE has built already (the ci preset's
#                          build/ci builds them too) instead of building build/bench
set -euo pipefail
cd "$(dirname "$0")/.."

tree=${1:-}
if [ -z "$tree" ]; then
  tree=build/bench
  cmake --preset bench
  cmake --build --preset bench
fi
bench=$tree/bench
[ -x "$bench/zentravo_bench_rtu" ] || { echo "bench-smoke: $tree has no benchmarks built" >&2; exit 1; }
"$bench/zentravo_bench_rtu" --benchmark_min_time=0.01
# The others compare with libmodbus, and are built only where it is installed.
if [ ! -x "$bench/zentravo_bench_transactions" ]; then
  echo "libmodbus is not installed (Debian: libmodbus-dev): the benchmarks that compare with it were not built or run"
  bash bench/bridge_bench.sh "$tree" 1
  exit 0
fi
# A word a benchmark does not take ends it with status 2 and the usage, before it measures.
for words in "zentravo_bench_transactions --line fast" "zentravo_bench_sweep --rounds 0" \
  "zentravo_bench_tcp --placement=three-cpus" "zentravo_bench_sweep --smoke=yes" "zentravo_bench_tcp --count"; do
  set +e
  # shellcheck disable=SC2086
  "$bench"/$words >/dev/null 2>"$tree/refused.err"
  status=$?
  set -e
  [ "$status" -eq 2 ] && grep -q '^usage: ' "$tree/refused.err" ||
    { echo "$words: status $status, expected 2 with the usage" >&2; cat "$tree/refused.err" >&2; exit 1; }
  echo "refused, status 2: $words: $(head -n 1 "$tree/refused.err")"
done
# Its CDF plot into the build tree, so that the gnuplot step is checked too.
"$bench/zentravo_bench_transactions" --smoke --cdf "$tree/latency-cdf"
"$bench/zentravo_bench_sweep" --smoke
"$bench/zentravo_bench_tcp" --smoke
for line in unpaced paced tcp mbtcp; do
  "$bench/zentravo_bench_line" --line "$line" --registers 125 --count 20 --rounds 2
done
bash bench/bridge_bench.sh "$tree" 1 "1 4" "0.05"
# The Python package's status reads beside the C++ client's (and pymodbus's where installed).
cmake --preset python >/dev/null
cmake --build --preset python
PYTHONPATH=build/python/python /usr/bin/python3 bench/python_bench.py --sim "$tree/sim/zentravo-sim" \
  --cpp "$bench/zentravo_bench_status" --count 20 --rounds 1
