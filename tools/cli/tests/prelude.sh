# The set-up of the tool's shell tests; source it first. A scratch directory WORK, removed at exit
# after every simulator still running is stopped; the simulator launcher's functions
# (scripts/lib/simulator.sh) keeping their files in WORK; and the checks (checks.sh).

WORK=$(mktemp -d)
# shellcheck source=../../../scripts/lib/simulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/simulator.sh"
SIM_DIR=$WORK
trap 'stop_all_sims; rm -rf "$WORK"' EXIT

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
