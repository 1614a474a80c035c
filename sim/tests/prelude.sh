# The set-up of the tests that run zentravo-sim as a process; source it after setting SIM to the
# program's path. Strict mode, a scratch directory WORK that is removed at exit after every
# simulator still running is stopped, fail MESSAGE, and the simulator launcher's functions
# (scripts/lib/simulator.sh) keeping their files in WORK.
set -euo pipefail

# shellcheck source=../../scripts/lib/simulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/simulator.sh"
WORK=$(mktemp -d)
SIM_DIR=$WORK
trap 'stop_all_sims; rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
