# The console's HTTP helpers, for a fixture that has WORK, fail, WEB_PIDS and the time factor:
# start_web runs zentravo-web (WEB) with a free port on 127.0.0.1 and waits for the line that
# names its address (WEB_URL, WEB_PID, WEB_OUT, WEB_LOG); post, get and expect ask it.
WEB_STARTED=${WEB_STARTED:-0}
# Under ThreadSanitizer: see tsan.supp.
if [ -n "${TSAN_OPTIONS:-}" ]; then
  export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tsan.supp"
fi

start_web() {
  WEB_STARTED=$((WEB_STARTED + 1))
  WEB_OUT=$WORK/web-$WEB_STARTED.out
  WEB_LOG=$WORK/web-$WEB_STARTED.log
  "$WEB" --listen 127.0.0.1:0 "$@" >"$WEB_OUT" 2>"$WEB_LOG" &
  WEB_PID=$!
  WEB_PIDS+=("$WEB_PID")
  local tries
  for tries in $(seq $((100 * time_factor))); do
    WEB_URL=$(grep -o 'http://[^ ]*' "$WEB_OUT" || true)
    [ -z "$WEB_URL" ] || return 0
    child_running "$WEB_PID" || fail "zentravo-web $*: ended before serving: $(cat "$WEB_LOG")"
    sleep 0.05
  done
  fail "zentravo-web $*: named no address within $((5 * time_factor)) s"
}

# post PATH BODY [CURL_OPTIONS...]: the status on the first line of $WORK/answer, the body after it.
post() {
  local path=$1 body=$2
  shift 2
  curl -s -o "$WORK/body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' "$@" \
    --data "$body" "${WEB_URL}${path#/}" >"$WORK/status"
  ANSWER_STATUS=$(cat "$WORK/status")
  ANSWER=$(cat "$WORK/body")
}

get() {
  local path=$1
  shift
  ANSWER_STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' "$@" "${WEB_URL}${path#/}")
  ANSWER=$(cat "$WORK/body")
}

expect() {
  local what=$1 status=$2 text=$3
  [ "$ANSWER_STATUS" = "$status" ] || fail "$what: HTTP $ANSWER_STATUS, not $status: $ANSWER"
  case $ANSWER in
  *"$text"*) ;;
  *) fail "$what: the answer lacks '$text': $ANSWER" ;;
  esac
}
