#!/usr/bin/env bash
# The browser console with eight controllers on one paced line: zentravo-sim --slave 1-8 --baud
# 115200 --pace (each reply's bytes leave one every 86.8 us, as for the bridge's figures), and
# zentravo-web on it polling at each rate of RATES ("1000 20": more than the line carries, so the
# line is the limit, then the console's default), a fresh simulator and console for each. PAGES
# (3) pages in one headless chromium (bench/web_bench.mjs) each take a window of SECONDS (60):
# the samples a second of each controller as the page received them and as the console read them,
# the delay from the read to the chart's drawing on the page, and the console's CPU and RSS over
# the window. The figures in docs/performance.md, "Browser console". Linux only; needs chromium
# and tools/web/node_modules (npm ci).
#   bench/web_bench.sh BUILD_DIR [SECONDS [RATES [PAGES]]]
BUILD=$(cd "${1:?usage: bench/web_bench.sh BUILD_DIR [SECONDS [RATES [PAGES]]]}" && pwd)
BENCH_SECONDS=${2:-60}
RATES=${3:-1000 20}
PAGES=${4:-3}
WEB=$BUILD/tools/web/zentravo-web
SIM=$BUILD/sim/zentravo-sim
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tools/web/tests/web_lib.sh"
chromium=$(command -v chromium) || fail "chromium is not installed"

echo "cores $(taskset -pc $$ | sed 's/.*: //'); load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for rate in $RATES; do
  start_sim --slave 1-8 --baud 115200 --pace
  start_web --port "$SIM_PORT" --slave 1-8 --rate "$rate"
  echo "--rate $rate:"
  URL=$WEB_URL CHROMIUM=$chromium PAGES=$PAGES SECONDS_OPEN=$BENCH_SECONDS WEB_PID=$WEB_PID \
    CLK_TCK=$(getconf CLK_TCK) TIME_FACTOR=$time_factor node "$here/web_bench.mjs" ||
    fail "the pages failed at --rate $rate"
  child_running "$WEB_PID" || fail "zentravo-web ended at --rate $rate"
  end_child "$WEB_PID" 5 || true
  stop_sim
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
