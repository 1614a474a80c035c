# The checks of the tool's shell tests, sourced by each. Needs WORK (a scratch directory). Sets no
# shell option and installs no trap.
#   run_command COMMAND...  runs it; sets status, out and err (its standard output and error)
#   case_ NAME              names the checks that follow in a failure's line
#   bad WHY                 counts a failure, printing it with out and err
#   expect_status N, expect_out TEXT, expect_err TEXT, expect_out_match RE, expect_err_match RE
#   end_checks WHAT         exits 1 if any check failed, else says WHAT passed
#   time_factor             ZENTRAVO_TEST_TIME_FACTOR rounded up, 1 where it is not set

failures=0
current=""

# shellcheck source=../../../scripts/lib/time_factor.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/time_factor.sh"

run_command() {
  "$@" >"$WORK/out" 2>"$WORK/err"
  status=$?
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
}

bad() {
  echo "FAIL [$current]: $*" >&2
  echo "  stdout: $out" >&2
  echo "  stderr: $err" >&2
  failures=$((failures + 1))
}

case_() { current=$1; }
expect_status() { [ "$status" -eq "$1" ] || bad "status $status, expected $1"; }
expect_out() { [ "$out" = "$1" ] || bad "stdout is not '$1'"; }
expect_err() { [ "$err" = "$1" ] || bad "stderr is not '$1'"; }
expect_out_match() { [[ $out =~ $1 ]] || bad "stdout does not match /$1/"; }
expect_err_match() { [[ $err =~ $1 ]] || bad "stderr does not match /$1/"; }

end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1 passed"
}
