# The set-up of the tool's shell tests; source it first. An English locale; a scratch directory
# WORK, removed at exit after every simulator still running is stopped; the simulator launcher's
# functions (scripts/lib/simulator.sh) keeping their files in WORK; and the checks (checks.sh).

# The tool's lines in English, whatever the locale the tests run in (cli_test.sh tries others).
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8

WORK=$(mktemp -d)
# shellcheck source=../../../scripts/lib/simulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/simulator.sh"
SIM_DIR=$WORK
trap 'stop_all_sims; rm -rf "$WORK"' EXIT

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
