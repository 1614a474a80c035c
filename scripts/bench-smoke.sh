#!/usr/bin/env bash
# Builds the benchmarks with warnings as errors (preset bench, build/bench) and runs each for a
# short pass: a check that they build and run, not a measurement. The full run is in
# docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench
cmake --build --preset bench
build/bench/bench/zentravo_bench_rtu --benchmark_min_time=0.01
# Its CDF plot into the build tree, so that the gnuplot step is checked too.
build/bench/bench/zentravo_bench_transactions --smoke --cdf build/bench/latency-cdf
build/bench/bench/zentravo_bench_sweep --smoke
build/bench/bench/zentravo_bench_tcp --smoke
bash bench/bridge_bench.sh build/bench 1
