#!/usr/bin/env bash
# The browser console's memory with pages open: zentravo-web on a line of the simulator (two
# controllers, 115200 bit/s, polled at the console's default 20 rounds a second), PAGES pages
# (3) open in headless chromium for SECONDS (600), its RSS read every 10 s from /proc. Prints
# each reading, then the start, the end and the least-squares slope in kB a minute, and each
# page's sample count at the end (the pages were live). The figures in docs/performance.md,
# "Browser console". Linux only; needs chromium and tools/web/node_modules (npm ci).
#   bench/web_soak.sh BUILD_DIR [SECONDS [PAGES]]
BUILD=$(cd "${1:?usage: bench/web_soak.sh BUILD_DIR [SECONDS [PAGES]]}" && pwd)
SOAK_SECONDS=${2:-600}
PAGES=${3:-3}
WEB=$BUILD/tools/web/zentravo-web
SIM=$BUILD/sim/zentravo-sim
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tools/web/tests/web_lib.sh"
chromium=$(command -v chromium) || fail "chromium is not installed"

start_sim --slave 1-2 --baud 115200
start_web --port "$SIM_PORT" --slave 1-2
URL=$WEB_URL CHROMIUM=$chromium PAGES=$PAGES SECONDS_OPEN=$SOAK_SECONDS node "$here/web_soak.mjs" >"$WORK/pages.out" 2>&1 &
pages_pid=$!
for tries in $(seq $((200 * time_factor))); do
  grep -q '^pages open' "$WORK/pages.out" && break
  child_running "$pages_pid" || fail "the pages did not open: $(cat "$WORK/pages.out")"
  sleep 0.05
done
grep -q '^pages open' "$WORK/pages.out" || fail "the pages did not open: $(cat "$WORK/pages.out")"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$WEB_PID/status"; }
: >"$WORK/rss"
for ((t = 0; t <= SOAK_SECONDS; t += 10)); do
  echo "$t $(rss)" | tee -a "$WORK/rss"
  ((t + 10 > SOAK_SECONDS)) || sleep 10
done
wait "$pages_pid" || fail "the pages failed: $(cat "$WORK/pages.out")"
child_running "$WEB_PID" || fail "zentravo-web ended"
python3 - "$WORK/rss" <<'PY'
import sys
points = [tuple(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
n = len(points)
mt = sum(t for t, _ in points) / n
mr = sum(r for _, r in points) / n
slope = sum((t - mt) * (r - mr) for t, r in points) / sum((t - mt) ** 2 for t, _ in points)
print(f"readings {n}; RSS start {points[0][1]:.0f} kB, end {points[-1][1]:.0f} kB, "
      f"min {min(r for _, r in points):.0f} kB, max {max(r for _, r in points):.0f} kB; "
      f"slope {slope * 60:+.1f} kB/min")
PY
grep '^page ' "$WORK/pages.out"
