#!/usr/bin/env bash
# zentravo-web's HTTP side against the built-in simulated controllers, over 127.0.0.1 only.
#   api_test.sh WEB SIM SCENARIO
WEB=$1
SIM=$2
scenario=$3
source "$(dirname "$0")/web_lib.sh"

case $scenario in
refused_values)
  # Each bad request is refused with its reason, and none of them loads a motion.
  start_web --allow-commands
  before=$(target_of 1)
  while IFS='|' read -r body reason; do
    post /api/move "$body"
    expect "$body" 400 "$reason"
  done <<'CASES'
{"slaves":[1],"position":1000,"speed":101}|bad value for speed: 101 (0 to 100)
{"slaves":[1],"position":1000,"speed":-1}|bad value for speed: -1 (0 to 100)
{"slaves":[1],"position":1000,"force":250}|bad value for force: 250 (0 to 100)
{"slaves":[1],"position":2147483648}|bad value for position: 2147483648 (-2147483648 to 2147483647)
{"slaves":[1],"position":18446744073709551615}|bad value for position: 18446744073709551615
{"slaves":[1],"position":1000,"a":65536}|bad value for a: 65536 (0 to 65535)
{"slaves":[1],"position":1000,"b":-1}|bad value for b: -1 (0 to 65535)
{"slaves":[1],"position":"1000"}|bad value for position: \"1000\" (an integer
{"slaves":[1],"position":1.5}|bad value for position: 1.5 (an integer
{"slaves":[1]}|missing field 'position'
{"slaves":[3],"position":1000}|slave 3 is not on this line
{"slaves":[0],"position":1000}|bad slave: 0 (an address 1 to 247)
{"slaves":[1,1],"position":1000}|slave 1 named twice
{"slaves":[],"position":1000}|bad value for slaves
{"slaves":[1],"position":1000,"speeed":5}|unknown field 'speeed'
[1,2]|not a JSON object
{"slaves":[1],|not JSON
CASES
  post /api/registers/write '{"slave":1,"register":65536,"value":1}'
  expect "register beyond 0xFFFF" 400 "bad value for register: 65536 (0 to 65535)"
  post /api/registers/write '{"slave":1,"register":258,"value":70000}'
  expect "value beyond 16 bits" 400 "bad value for value: 70000 (0 to 65535)"
  post /api/registers/read '{"slave":1,"register":1048,"count":126}'
  expect "read of 126" 400 "bad value for count: 126 (1 to 125)"
  post /api/registers/read '{"slave":1,"register":65535,"count":2}'
  expect "read past 0xFFFF" 400 "registers beyond 0xFFFF"
  [ "$(target_of 1)" = "$before" ] || fail "a refused request loaded a target: $(target_of 1), was $before"
  # The same request with good values does load it, so the check above can see a change.
  post /api/move '{"slaves":[1],"position":1234,"speed":100}'
  expect "a good move" 200 '"ok":true'
  [ "$(target_of 1)" = 1234 ] || fail "the good move loaded $(target_of 1), not 1234"
  ;;
commands_off)
  start_web
  get /api/state
  expect "the state" 200 '"commands":false'
  before=$(target_of 1)
  post /api/move '{"slaves":[1],"position":777}'
  expect "a move" 403 "commands are off: start zentravo-web with --allow-commands"
  post /api/registers/write '{"slave":1,"register":258,"value":1}'
  expect "a register write" 403 "commands are off"
  [ "$(target_of 1)" = "$before" ] || fail "a refused command loaded a target"
  post /api/scan '{"slaves":[1]}'
  expect "a scan" 403 "commands are off"
  post /api/scan/stop '{}'
  expect "a scan's stop" 403 "commands are off"
  ;;
origin)
  start_web --allow-commands
  port=${WEB_URL#http://127.0.0.1:}
  port=${port%/}
  post /api/move '{"slaves":[1],"position":555}' -H 'Origin: http://evil.example'
  expect "another origin" 403 "a request from another origin (http://evil.example) is refused"
  post /api/move '{"slaves":[1],"position":555}' -H "Origin: http://localhost:$port"
  expect "the console's name but another host" 403 "another origin"
  post /api/move '{"slaves":[1],"position":555}' -H "Host: evil.example:$port"
  expect "a rebound name" 403 "not served under the name 'evil.example:$port'"
  get /api/state -H "Host: evil.example:$port"
  expect "a rebound name reading" 403 "not served under the name"
  curl -s -o "$WORK/body" -w '%{http_code}' -X POST -H 'Content-Type: text/plain' \
    --data '{"slaves":[1],"position":555}' "${WEB_URL}api/move" >"$WORK/status"
  [ "$(cat "$WORK/status")" = 415 ] || fail "a text/plain POST: HTTP $(cat "$WORK/status")"
  [ "$(target_of 1)" != 555 ] || fail "a refused request moved slave 1"
  post /api/move '{"slaves":[1],"position":555}' -H "Origin: http://127.0.0.1:$port"
  expect "the page's own origin" 200 '"ok":true'
  ;;
token)
  echo "s3cret-token" >"$WORK/token"
  start_web --allow-commands --token-file "$WORK/token"
  get /api/state
  expect "no token" 401 "a valid token is required (header X-Zentravo-Token)"
  get /api/state -H 'X-Zentravo-Token: s3cret-tokeN'
  expect "a wrong token" 401 "a valid token is required"
  get /api/state -H 'X-Zentravo-Token: s3cret-token-and-more'
  expect "a longer token" 401 "a valid token is required"
  get /api/events -H 'X-Zentravo-Token: s3cret'
  expect "events with a prefix of the token" 401 "a valid token is required"
  post /api/move '{"slaves":[1],"position":99}'
  expect "a move without the token" 401 "a valid token is required"
  get /api/state -H 'X-Zentravo-Token: s3cret-token'
  expect "the token" 200 '"slaves":[1,2]'
  get /
  expect "the page, which carries no secret" 200 "zentravo console"
  ;;
beyond_loopback)
  # Refused before anything is bound: no address but 127.0.0.1 is used.
  status=0
  ZENTRAVO_WEB_TOKEN='' "$WEB" --listen 192.0.2.1:8080 >"$WORK/out" 2>"$WORK/err" || status=$?
  [ "$status" = 2 ] || fail "an empty token: status $status"
  status=0
  env -u ZENTRAVO_WEB_TOKEN "$WEB" --listen 192.0.2.1:8080 >"$WORK/out" 2>"$WORK/err" || status=$?
  [ "$status" = 2 ] || fail "beyond loopback without a token: status $status: $(cat "$WORK/err")"
  grep -q "beyond this machine, needs a token" "$WORK/err" || fail "no reason given: $(cat "$WORK/err")"
  status=0
  "$WEB" --listen 192.0.2.1:8080 --token secret >"$WORK/out" 2>"$WORK/err" || status=$?
  [ "$status" = 2 ] && grep -q "a token on the command line is seen" "$WORK/err" ||
    fail "--token on the command line: status $status: $(cat "$WORK/err")"
  ;;
one_at_a_time)
  # A slow motion holds the line's command slot until it settles; every other command waits its turn.
  start_web --allow-commands
  post /api/move '{"slaves":[1],"position":100000,"speed":1}'
  expect "a slow move" 200 '"ok":true'
  post /api/move '{"slaves":[2],"position":100}'
  expect "a second move" 409 "a motion is under way on this line; wait for it to settle"
  post /api/registers/write '{"slave":2,"register":258,"value":1}'
  expect "a register write" 409 "a motion is under way"
  [ "$(target_of 1)" = 100000 ] || fail "a read during the motion"
  [ "$(target_of 2)" = 0 ] || fail "a refused move loaded slave 2"
  ;;
sample_clock)
  # A sample's wall is the server's clock at the read, in ms since 1970: between the clock read
  # before the program's start and after the stream, and in step with its t.
  before=$(date +%s%3N)
  start_web
  curl -sN --max-time $((2 * time_factor)) "${WEB_URL}api/events" >"$WORK/events" || true
  after=$(date +%s%3N)
  python3 - "$WORK/events" "$before" "$after" <<'PY' || fail "the samples' wall clock"
import json, sys
events = [json.loads(line[6:]) for line in open(sys.argv[1]) if line.startswith("data: ")]
samples = [e for e in events if e["type"] == "sample"]
before, after = int(sys.argv[2]), int(sys.argv[3])
assert len(samples) >= 10, len(samples)
for e in samples:
    assert before <= e["wall"] <= after, (before, e, after)
offsets = [e["wall"] - e["t"] for e in samples]
assert max(offsets) - min(offsets) < 50, (min(offsets), max(offsets))
PY
  ;;
dead_controller)
  # A controller that never answers beside two that do: from its second failure in a row it is
  # polled with the library's backoff, a try now and then instead of one at every round, so the
  # others' samples keep coming. Over 8 s of the server's time: about 5 tries of it with the
  # backoff, about 17 without, at a timeout base of 0.2 s.
  start_sim --slave 1-2
  start_web --port "$SIM_PORT" --slave 1-3 --timeout 0.2
  curl -sN --max-time $((8 * time_factor + 1)) "${WEB_URL}api/events" >"$WORK/events" || true
  python3 - "$WORK/events" <<'PY' || fail "the controller that does not answer"
import json, sys
events = [json.loads(line[6:]) for line in open(sys.argv[1]) if line.startswith("data: ")]
first = min(e["t"] for e in events if "t" in e)
window = [e for e in events if "t" in e and e["t"] <= first + 8000]
failed = [e for e in window if e["type"] == "frame" and e.get("slave") == 3 and "error" in e]
samples = [e for e in window if e["type"] == "sample" and e["slave"] == 1]
assert 1 <= len(failed) <= 7, [e["error"] for e in failed]
assert len(samples) >= 40, len(samples)
told = [e for e in events if e["type"] == "frame" and "polled less often until it answers" in e.get("error", "")]
assert len(told) <= 1, told
PY
  ;;
scan)
  # A scan holds the line: every other command is refused while it runs, the polls pause, and
  # after it the line is polled again. Only the line's own speed answers (the simulator's rule).
  start_web --allow-commands
  scan_ended() {
    local tries
    for tries in $(seq $((200 * time_factor))); do
      get /api/state
      case $ANSWER in *'"scanning":false'*) return 0 ;; esac
      sleep 0.05
    done
    fail "the scan did not end within $((10 * time_factor)) s: $ANSWER"
  }
  post /api/scan '{"slaves":[1,248]}'
  expect "a bad address" 400 "bad value in slaves: 248 (1 to 247)"
  post /api/scan/stop '{}'
  expect "a stop with no scan" 409 "no scan is under way on this line"
  post /api/scan '{"slaves":[1,2,3],"bauds":[9600,115200],"parities":["none","even"]}'
  expect "a scan" 200 '"scanning":true'
  post /api/registers/read '{"slave":1,"register":258,"count":2}'
  expect "a read during the scan" 409 "a scan is under way on this line"
  post /api/move '{"slaves":[1],"position":100}'
  expect "a move during the scan" 409 "a scan is under way on this line"
  post /api/scan '{}'
  expect "a second scan" 409 "a scan is under way on this line"
  scan_ended
  echo "$ANSWER" | python3 -c '
import json, sys
scan = json.load(sys.stdin)["scan"]
found = [(f["slave"], f["setting"], f["position"]) for f in scan["found"]]
assert found == [(1, "115200 8N1", 0), (2, "115200 8N1", 0)], found
assert [(r["frame"], r["bauds"]) for r in scan["refused"]] == [("8E1", [9600, 115200])], scan["refused"]
assert scan["stopped"] is False and scan["error"] is None, scan' || fail "the scan found the wrong things: $ANSWER"
  expect "the line after the scan" 200 '"line":"connected"'
  [ "$(target_of 1)" = 0 ] || fail "a read after the scan"
  curl -sN --max-time $((2 * time_factor)) "${WEB_URL}api/events" >"$WORK/after" || true
  grep -q '"type":"sample"' "$WORK/after" || fail "no sample after the scan"
  post /api/scan '{}'
  expect "a whole scan" 200 '"scanning":true'
  post /api/scan/stop '{}'
  expect "its stop" 200 '"stopping":true'
  scan_ended
  case $ANSWER in *'"stopped":true'*) ;; *) fail "the stopped scan: $ANSWER" ;; esac
  ;;
watchers)
  # Eight pages may watch at once and a ninth is refused; pages that went away leave their places.
  start_web
  streams=()
  for n in $(seq 8); do
    curl -sN "${WEB_URL}api/events" >"$WORK/stream-$n" &
    streams+=($!)
  done
  for n in $(seq 8); do
    for tries in $(seq $((100 * time_factor))); do
      [ ! -s "$WORK/stream-$n" ] || break
      sleep 0.05
    done
    grep -q '^data: {' "$WORK/stream-$n" || fail "stream $n got no event"
  done
  get /api/events --max-time 5
  expect "a ninth page" 503 "too many pages watching at once (8)"
  for pid in "${streams[@]}"; do
    end_child "$pid" 5 || true
  done
  # Each place is given back once its stream's next write fails: within the keep-alive's second.
  for tries in $(seq $((100 * time_factor))); do
    ANSWER_STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' --max-time 1 "${WEB_URL}api/events" || true)
    [ "$ANSWER_STATUS" = 503 ] || break
    sleep 0.05
  done
  grep -q '^data: {' "$WORK/body" || fail "no event for a page after the others went away: HTTP $ANSWER_STATUS"
  ;;
line_lost)
  # The simulator goes away and comes back on the same path: the state says lost, then back.
  start_sim --slave 1 --link "$WORK/line"
  start_web --port "$WORK/line" --slave 1
  line_state() {
    local want=$1 tries
    for tries in $(seq $((100 * time_factor))); do
      get /api/state
      case $ANSWER in *"\"line\":\"$want\""*) return 0 ;; esac
      sleep 0.05
    done
    fail "the line is not $want within $((5 * time_factor)) s: $ANSWER"
  }
  line_state connected
  stop_sim
  line_state lost
  start_sim --slave 1 --link "$WORK/line"
  line_state back
  ;;
*)
  fail "no scenario '$scenario'"
  ;;
esac
echo "ok $scenario"
