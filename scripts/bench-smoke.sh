#!/usr/bin/env bash
# Builds the benchmarks with warnings as errors and runs each for a short pass: a check that
# they build and run, not a measurement. The full run is in docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRAVO_WERROR=ON -DZENTRAVO_BENCH=ON \
  -DZENTRAVO_BUILD_TESTS=OFF
cmake --build build/bench -j "$(nproc)" --target zentravo_bench_rtu zentravo_bench_transactions \
  zentravo_bench_sweep zentravo_bench_tcp
build/bench/bench/zentravo_bench_rtu --benchmark_min_time=0.01
build/bench/bench/zentravo_bench_transactions --smoke
build/bench/bench/zentravo_bench_sweep --smoke
build/bench/bench/zentravo_bench_tcp --smoke
