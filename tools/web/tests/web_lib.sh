# The console's test fixture: start_web runs zentravo-web (WEB, the program) with a free port on
# 127.0.0.1 and waits for the line that names its address (WEB_URL, WEB_PID, WEB_OUT, WEB_LOG);
# the simulators come from scripts/lib/simulator.sh (SIM, the program). Source it after setting
# WEB and SIM; everything started is stopped at exit and WORK removed. Waits give up after their
# bound times the suite's time factor.
set -euo pipefail

# shellcheck source=../../../scripts/lib/simulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/simulator.sh"
# shellcheck source=../../../scripts/lib/time_factor.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/time_factor.sh"
WORK=$(mktemp -d)
SIM_DIR=$WORK
WEB_PIDS=()
WEB_STARTED=0

# The consoles before the simulators, whose lines they hold open.
cleanup() {
  local pid
  for pid in "${WEB_PIDS[@]}"; do
    end_child "$pid" 5 || true
  done
  stop_all_sims
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$WORK"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log"):" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# shellcheck source=web_http.sh
source "$(dirname "${BASH_SOURCE[0]}")/web_http.sh"

# The target loaded into slave $1's motion block (registers 0x0102-0x0103), as the register read
# gives it: unchanged means no move went out.
target_of() {
  post /api/registers/read "{\"slave\":$1,\"register\":258,\"count\":2}"
  [ "$ANSWER_STATUS" = 200 ] || fail "reading the target of slave $1: HTTP $ANSWER_STATUS: $ANSWER"
  echo "$ANSWER" | python3 -c 'import json, sys; v = json.load(sys.stdin)["values"]; print((v[0] << 16 | v[1]) - ((v[0] >> 15) << 32))'
}
