#!/usr/bin/env bash
# zentravo-web --broker against the bridge's own test fixture (tools/bridge/tests/bridge_lib.sh):
# mosquitto on a free port of 127.0.0.1 with its users and ACL, the simulator, a bridge on it,
# and the console as the broker's user operator, asked with curl (or chromium, for `browser`).
#   broker_test.sh WEB BRIDGE SIM SCENARIO
WEB=$1
BRIDGE=$2
SIM=$3
scenario=$4
here=$(cd "$(dirname "$0")" && pwd)
if [ "$scenario" = browser ]; then
  chromium=$(command -v chromium || true)
  if [ -z "$chromium" ]; then
    echo "SKIP: chromium is not installed (apt install chromium, as scripts/deps.sh does)"
    exit 77
  fi
fi
source "$here/../../bridge/tests/bridge_lib.sh"
WEB_PIDS=()
source "$here/web_http.sh"

# start_console [OPTION...]: the console on the test's broker as the operator; its processes are
# the fixture's, stopped at exit.
start_console() {
  ZENTRAVO_MQTT_PASSWORD=$OPERATOR_PASSWORD start_web --broker "mqtt://127.0.0.1:$MQTT_PORT" --username operator \
    --id test "$@"
  PIDS+=("$WEB_PID")
}

# state_has TEXT: whether the console's state has TEXT (for wait_until).
state_has() {
  get /api/state
  [ "$ANSWER_STATUS" = 200 ] && case $ANSWER in *"$1"*) true ;; *) false ;; esac
}

# start_line [OPTION...]: two simulated controllers on one line and a bridge that serves them,
# with OPTIONs of its own, @LINE@ in them the simulator's port.
start_line() {
  start_sim --slave 1-2
  start_bridge --controller left="$SIM_PORT:1" --controller right="$SIM_PORT:2" --group pair=left,right --rate 10 \
    "${@//@LINE@/$SIM_PORT}"
  wait_for_log "left: connected to the broker" 10
  wait_for_log "right: connected to the broker" 10
}

start_broker
case $scenario in
controllers)
  # The controllers appear by their names, online, with their samples; a move from the console's
  # API goes to the bridge, its result comes back, the motion reaches the simulated controller and
  # its outcome, as the bridge's status tells it, comes as the settle event.
  start_line --allow-commands
  start_console --allow-commands
  wait_until 10 "left online in the console's state" state_has '{"error":null,"name":"left","online":true}'
  wait_until 10 "right online in the console's state" state_has '{"error":null,"name":"right","online":true}'
  expect "the state" 200 '"broker":"mqtt://127.0.0.1:'"$MQTT_PORT"'"'
  curl -sN --max-time $((20 * time_factor)) "${WEB_URL}api/events" >"$WORK/events.txt" 2>/dev/null &
  PIDS+=("$!")
  wait_until 5 "a sample of left in the event stream" grep -q '"slave":"left","speed":0' "$WORK/events.txt"
  post /api/move '{"slaves":["left"],"position":4321,"speed":100}'
  expect "a move" 200 '"ok":true'
  expect "a move" 200 '"id":"test-web-'
  wait_until 10 "the outcome of left's move" grep -q '"result":"reached","slave":"left","target":4321' "$WORK/events.txt"
  grep -q '"position":4321,"slave":"left","speed":0' "$WORK/events.txt" || fail "no sample of left at rest at 4321"
  # Start together through the bridge's group; a group the bridge has not is its refusal.
  post /api/move '{"slaves":["left","right"],"position":-200,"together":"pair"}'
  expect "a move together" 200 '"together":true'
  wait_until 10 "right's outcome after the group's start" grep -q '"result":"reached","slave":"right","target":-200' \
    "$WORK/events.txt"
  post /api/move '{"slaves":["left"],"position":10,"together":"nosuch"}'
  expect "an unknown group" 502 "left: unknown group 'nosuch'"
  # The console's own checks, with today's limits, before anything is published.
  while IFS='|' read -r body status reason; do
    post /api/move "$body"
    expect "$body" "$status" "$reason"
  done <<'CASES'
{"slaves":["left"],"position":1000,"speed":101}|400|bad value for speed: 101 (0 to 100)
{"slaves":["left"],"position":2147483648}|400|bad value for position: 2147483648 (-2147483648 to 2147483647)
{"slaves":["left"],"position":1000,"a":60}|400|a is not available in broker mode
{"slaves":["nobody"],"position":1000}|400|no controller 'nobody' on the broker
{"slaves":[1],"position":1000}|400|bad controller: 1 (a controller's name)
{"slaves":["left","right"],"position":1000}|400|through a group of their bridge: name it in together
{"slaves":["left","left"],"position":1000}|400|controller left named twice
{"slaves":["left"],"position":1000,"together":"a/b"}|400|bad value for together
CASES
  for path in /api/registers/read /api/registers/write /api/scan /api/scan/stop; do
    post "$path" '{"slave":1,"register":258,"count":1}'
    expect "$path" 501 "not available in broker mode: the bridges' topics carry"
  done
  ;;
refused)
  # A bridge without --allow-commands takes no command: the console says that no result came,
  # and why that may be, after its bound; the controller does not move.
  # Nobody answers at address 7: its status carries the error, which the console shows.
  start_line --controller ghost=@LINE@:7
  start_console --allow-commands
  wait_until 10 "left in the console's state" state_has '"name":"left","online":true'
  wait_until 10 "ghost's error in the console's state" \
    state_has '{"error":"Zentravo_p_rtu_Servo Error: Read timeout (no data)","name":"ghost","online":true}'
  post /api/move '{"slaves":["left"],"position":777}'
  expect "a move nobody takes" 504 "no result from the bridge of left within 5 s"
  expect "a move nobody takes" 504 "the bridge may not take commands (zentravo-bridge --allow-commands)"
  sub viewer 1 5 zentravo/left/status >"$WORK/last.status"
  grep -q '"position":0,' "$WORK/last.status" || fail "left moved: $(cat "$WORK/last.status")"
  commanding=$WEB_URL
  # Commands off in the console: refused there, as on a line.
  start_console
  wait_until 10 "left in the second console's state" state_has '"name":"left"'
  post /api/move '{"slaves":["left"],"position":777}'
  expect "a move, commands off" 403 "commands are off: start zentravo-web with --allow-commands"
  # The bridge gone: its controllers are offline, and a move for one is refused at once.
  WEB_URL=$commanding
  signal_child TERM "$BRIDGE_PID"
  wait "$BRIDGE_PID" 2>/dev/null || true
  wait_until 10 "left offline in the console's state" state_has '"name":"left","online":false'
  post /api/move '{"slaves":["left"],"position":777}'
  expect "a move for an offline controller" 502 "left is offline: its bridge is not on the broker; no command sent"
  ;;
browser)
  start_line --allow-commands
  start_console --allow-commands
  CHROMIUM=$chromium BROKER_URL=$WEB_URL TIME_FACTOR=$time_factor node "$here/browser_test.mjs" ||
    fail "the browser cases failed"
  ;;
*)
  fail "no scenario '$scenario'"
  ;;
esac
echo "PASS $scenario"
