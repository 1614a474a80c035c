#!/usr/bin/env bash
# zentravo-bridge end to end: mosquitto with a password file and an ACL on 127.0.0.1, the
# simulator, the bridge, and mosquitto_sub/mosquitto_pub as a viewer and an operator.
#   bridge_test.sh BRIDGE SIM TOOL SCENARIO
BRIDGE=$1
SIM=$2
TOOL=$3
SCENARIO=$4
source "$(dirname "$0")/bridge_lib.sh"

three_controllers() {
  echo --controller "a=$SIM_PORT:1" --controller "b=$SIM_PORT:2" --controller "c=$SIM_PORT:3"
}

wait_connected() {
  local name
  for name in "$@"; do
    wait_for_log "$name: connected to the broker" 20
  done
}

# Status content and rate, and the retained online=true of each controller.
telemetry() {
  start_broker
  start_sim --slave 1-3
  # shellcheck disable=SC2046
  start_bridge $(three_controllers) --rate 10
  wait_connected a b c
  local online
  online=$(sub viewer 3 5 'zentravo/+/online' --retained-only -v | sort)
  [ "$online" = $'zentravo/a/online true\nzentravo/b/online true\nzentravo/c/online true' ] ||
    fail "retained online: $online"
  listen status 'zentravo/+/status'
  # A window, not a wait: the rate is counted over 3 s of the samples' own times, which a busy
  # machine's late delivery cannot shorten. Every sample in it has come once a later one has.
  local from to name
  from=$(stamp_now)
  to=$(stamp_now 3)
  for name in a b c; do
    wait_until 20 "a status of $name after the window" at_least 1 stamped status "$name" "$to"
  done
  stop_listening status
  python3 - "$WORK/status.sub" "$from" "$to" <<'PY' || fail "telemetry"
import datetime, json, sys
def parse(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
start, end = parse(sys.argv[2]), parse(sys.argv[3])
samples = {}
for line in open(sys.argv[1]):
    topic, payload = line.rstrip("\n").split(" ", 1)
    if not topic.endswith("/status"):
        continue
    status = json.loads(payload)
    assert list(status) == ["time", "position", "speed", "current", "state"], status
    assert status["position"] == 0 and status["speed"] == 0 and status["current"] == 0, status
    assert status["state"] == "reached", status
    time = parse(status["time"])
    # Stamped now: not ahead of the clock, nor much older than the subscription.
    age = (datetime.datetime.now(datetime.timezone.utc) - time).total_seconds()
    assert age >= 0 and (start - time).total_seconds() < 10, f"sample {age} s old"
    if start <= time < end:
        samples.setdefault(topic.split("/")[1], []).append(time)
assert sorted(samples) == ["a", "b", "c"], sorted(samples)
for name, times in samples.items():
    rate = (len(times) - 1) / (times[-1] - times[0]).total_seconds()
    print(f"{name}: {len(times)} samples, {rate:.2f} per second")
    assert len(times) >= 20, f"{name}: {len(times)} samples in 3 s at 10 per second"
    assert 8.5 <= rate <= 11.5, f"{name}: {rate:.2f} per second, not 10"
PY
}

# A move of one controller, a blocked one, and a group started by one broadcast.
commands() {
  start_broker
  start_sim --slave 1-3 --object-at 4000 --log
  # shellcheck disable=SC2046
  start_bridge $(three_controllers) --rate 10 --allow-commands --group all=a,b,c
  wait_connected a b c
  listen out 'zentravo/+/result' 'zentravo/+/status'
  pub operator zentravo/a/command '{"id":"one","position":3000,"speed":20,"force":30}'
  wait_for_line out 'zentravo/a/result {"id":"one","ok":true}' 10
  wait_for_line out '"speed":20,"current":15,"state":"moving"' 10
  wait_for_line out 'zentravo/a/status {"time"' 10
  wait_for_line out '"position":3000,"speed":0,"current":0,"state":"reached"' 20
  [ "$(motion_writes 01)" -eq 1 ] || fail "slave 1: $(motion_writes 01) motion writes"
  [ "$(motion_writes 02)" -eq 0 ] || fail "slave 2 was written to"
  # Toward larger positions the object at 4000 stops it: held there, current 2 x force.
  pub operator zentravo/a/command '{"id":"two","position":9000,"speed":100,"force":30}'
  wait_for_line out 'zentravo/a/result {"id":"two","ok":true}' 10
  wait_for_line out '"position":4000,"speed":0,"current":60,"state":"blocked"' 20
  pub operator zentravo/b/command '{"id":"three","position":2000,"speed":100,"force":10,"together":"all"}'
  wait_for_line out 'zentravo/b/result {"id":"three","ok":true}' 10
  local name
  for name in a b c; do
    wait_for_line out "zentravo/$name/status {\"time\"" 10
    wait_until 10 "$name at 2000, reached together with the others" last_status_has out "$name" \
      '"position":2000,"speed":0,"current":0,"state":"reached"'
  done
  local broadcasts
  broadcasts=$(grep -c ' request 00 06 01 08 00 01' "$SIM_LOG" || true)
  [ "$broadcasts" -eq 1 ] || fail "$broadcasts broadcasts of the trigger word, not 1"
  [ "$(count_lines out '/result ')" -eq 3 ] || fail "not one result per command: $(grep /result "$WORK/out.sub")"
}

# A group start refused for a member that does not answer loads none of the others: a later
# start of another group, by the broadcast every controller hears, does not move them.
refused_group() {
  start_broker
  start_sim --slave 1-3 --log
  # Nobody answers at address 7.
  start_bridge --controller "left=$SIM_PORT:1" --controller "right=$SIM_PORT:2" --controller "third=$SIM_PORT:3" \
    --controller "ghost=$SIM_PORT:7" --rate 10 --timeout 0.2 --allow-commands --group pair=left,ghost \
    --group others=right,third
  wait_connected left right third ghost
  listen out 'zentravo/+/result' 'zentravo/+/status'
  wait_for_line out 'zentravo/left/status {"time"' 10
  pub operator zentravo/left/command '{"id":"g1","position":3000,"speed":100,"force":20,"together":"pair"}'
  wait_for_line out 'zentravo/left/result {"id":"g1","ok":false,"error":"no motion started: ghost: Zentravo_p_rtu_Servo Error: Read timeout (no data)"}' 10
  [ "$(motion_writes 01)" -eq 0 ] || fail "left was loaded for a start that was refused"
  pub operator zentravo/right/command '{"id":"g2","position":2000,"speed":100,"force":10,"together":"others"}'
  wait_for_line out 'zentravo/right/result {"id":"g2","ok":true}' 10
  local name
  for name in right third; do
    wait_until 10 "$name at 2000" last_status_has out "$name" '"position":2000,"speed":0,"current":0,"state":"reached"'
  done
  # The broadcast has been heard by then: left's statuses from now on show where it went.
  local from
  from=$(stamp_now)
  wait_until 10 "3 statuses of left after the others arrived" at_least 3 stamped out left "$from"
  local moved
  moved=$(grep '^zentravo/left/status ' "$WORK/out.sub" |
    grep -vF '"position":0,"speed":0,"current":0,"state":"reached"' || true)
  [ -z "$moved" ] || fail "left moved or was reported otherwise: $(head -n 3 <<<"$moved")"
  [ "$(grep -c ' request 00 06 01 08 00 01' "$SIM_LOG" || true)" -eq 1 ] || fail "not one broadcast of the trigger word"
}

# Each bad payload gets its reason on the result topic and moves nothing.
bad_payloads() {
  start_broker
  start_sim --slave 1-3 --log
  # A retained command, there before the bridge subscribes, would run at every subscription.
  pub operator zentravo/c/command '{"id":"t16","position":1,"speed":5,"force":5}' -r
  listen results 'zentravo/+/result'
  # shellcheck disable=SC2046
  start_bridge $(three_controllers) --allow-commands --group ab=a,b
  wait_for_line results 'zentravo/c/result {"id":"t16","ok":false,"error":"a retained command is refused' 20
  wait_connected a b c
  # Clearing it the usual way sends the bridge an empty payload, which is no command: no answer,
  # which the count of answers at the end shows.
  mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -u operator -P "$OPERATOR_PASSWORD" -q 1 -t zentravo/c/command -r -n
  local long
  long="{\"id\":\"t20\",\"pad\":\"$(head -c 5000 /dev/zero | tr '\0' x)\"}"
  # controller | publish options | payload | the result expected
  local cases=(
    "a||not json|{\"id\":null,\"ok\":false,\"error\":\"not JSON: parse error at line 1, column 2: syntax error"
    "a||[1,2]|{\"id\":null,\"ok\":false,\"error\":\"not a JSON object\"}"
    "a||{\"id\":\"t1\",\"position\":1,\"speed\":5,\"force\":5,\"extra\":1}|{\"id\":\"t1\",\"ok\":false,\"error\":\"unknown field 'extra'\"}"
    "a||{\"id\":\"t2\",\"position\":1,\"position\":2,\"speed\":5,\"force\":5}|{\"id\":\"t2\",\"ok\":false,\"error\":\"field 'position' given twice\"}"
    "a||{\"id\":\"t3\",\"speed\":5,\"force\":5}|{\"id\":\"t3\",\"ok\":false,\"error\":\"missing field 'position'\"}"
    "a||{\"id\":\"t4\",\"position\":1,\"force\":5}|{\"id\":\"t4\",\"ok\":false,\"error\":\"missing field 'speed'\"}"
    "a||{\"position\":1,\"speed\":5,\"force\":5}|{\"id\":null,\"ok\":false,\"error\":\"missing field 'id'\"}"
    "a||{\"id\":\"t5\",\"position\":\"100\",\"speed\":5,\"force\":5}|{\"id\":\"t5\",\"ok\":false,\"error\":\"bad value for position: \\\"100\\\" (an integer, -2147483648 to 2147483647)\"}"
    "a||{\"id\":\"t6\",\"position\":2147483648,\"speed\":5,\"force\":5}|{\"id\":\"t6\",\"ok\":false,\"error\":\"bad value for position: 2147483648 (an integer, -2147483648 to 2147483647)\"}"
    "a||{\"id\":\"t7\",\"position\":-2147483649,\"speed\":5,\"force\":5}|{\"id\":\"t7\",\"ok\":false,\"error\":\"bad value for position: -2147483649 (an integer"
    "a||{\"id\":\"t8\",\"position\":100.5,\"speed\":5,\"force\":5}|{\"id\":\"t8\",\"ok\":false,\"error\":\"bad value for position: 100.5 (an integer"
    "a||{\"id\":\"t9\",\"position\":1,\"speed\":101,\"force\":5}|{\"id\":\"t9\",\"ok\":false,\"error\":\"bad value for speed: 101 (an integer, 0 to 100)\"}"
    "a||{\"id\":\"t10\",\"position\":1,\"speed\":5,\"force\":-1}|{\"id\":\"t10\",\"ok\":false,\"error\":\"bad value for force: -1 (an integer, 0 to 100)\"}"
    "a||{\"id\":\"t11\",\"position\":1,\"speed\":true,\"force\":5}|{\"id\":\"t11\",\"ok\":false,\"error\":\"bad value for speed: true (an integer, 0 to 100)\"}"
    "a||{\"id\":\"t12\",\"position\":1,\"speed\":5,\"force\":18446744073709551615}|{\"id\":\"t12\",\"ok\":false,\"error\":\"bad value for force: 18446744073709551615"
    "a||{\"id\":\"\",\"position\":1,\"speed\":5,\"force\":5}|{\"id\":null,\"ok\":false,\"error\":\"bad value for id: \\\"\\\" (a string of 1 to 128 bytes)\"}"
    "a||{\"id\":7,\"position\":1,\"speed\":5,\"force\":5}|{\"id\":null,\"ok\":false,\"error\":\"bad value for id: 7"
    "a||{\"id\":\"t13\",\"position\":1,\"speed\":5,\"force\":5,\"together\":\"nope\"}|{\"id\":\"t13\",\"ok\":false,\"error\":\"unknown group 'nope'\"}"
    "c||{\"id\":\"t14\",\"position\":1,\"speed\":5,\"force\":5,\"together\":\"ab\"}|{\"id\":\"t14\",\"ok\":false,\"error\":\"'c' is not in group 'ab'\"}"
    "a||{\"id\":\"t15\",\"position\":1,\"speed\":5,\"force\":5,\"together\":5}|{\"id\":\"t15\",\"ok\":false,\"error\":\"bad value for together: 5 (a group's name)\"}"
    "a||$long|{\"id\":null,\"ok\":false,\"error\":\"payload of 5021 bytes (at most 4096)\"}"
  )
  local entry controller options payload expected seen=1 options_array
  for entry in "${cases[@]}"; do
    IFS='|' read -r controller options payload expected <<<"$entry"
    read -r -a options_array <<<"$options"
    pub operator "zentravo/$controller/command" "$payload" "${options_array[@]}"
    seen=$((seen + 1))
    wait_until 10 "an answer to ${payload:0:80}" at_least "$seen" count_lines results '/result '
    local got
    got=$(grep '/result ' "$WORK/results.sub" | sed -n "${seen}p")
    case "$got" in
      "zentravo/$controller/result $expected"*) ;;
      *) fail "payload ${payload:0:80}: got '$got', expected '$expected'" ;;
    esac
  done
  # A move after them on each controller that had payloads: the line runs commands in turn, so
  # once both are answered, anything a payload had set going has been run and answered too.
  pub operator zentravo/a/command '{"id":"pa","position":77,"speed":5,"force":5}'
  pub operator zentravo/c/command '{"id":"pc","position":78,"speed":5,"force":5}'
  wait_for_line results 'zentravo/a/result {"id":"pa","ok":true}' 10
  wait_for_line results 'zentravo/c/result {"id":"pc","ok":true}' 10
  [ "$(count_lines results '/result ')" -eq $((${#cases[@]} + 3)) ] || fail "not one answer per payload"
  local motions probes
  motions=$(grep -c ' request 0[0-3] \(10 01 02\|06 01 0[2-8]\)' "$SIM_LOG" || true)
  probes=$(grep -c ' request \(01 10 01 02 00 07 0E 00 00 00 4D\|03 10 01 02 00 07 0E 00 00 00 4E\) ' "$SIM_LOG" || true)
  [ "$probes" -eq 2 ] || fail "the two moves after the payloads: $probes motion writes"
  [ "$motions" -eq 2 ] || fail "$((motions - 2)) writes to the controllers besides the two moves after the payloads"
  echo "$((${#cases[@]} + 1)) bad payloads refused, each answered once, nothing written for them"
}

# The broker refuses the viewer's command (nothing moves) and a wrong password; the operator's
# command is taken.
viewer_refused() {
  start_broker
  start_sim --slave 1 --log
  start_bridge --controller "a=$SIM_PORT:1" --allow-commands --rate 5
  wait_connected a
  listen results 'zentravo/a/result'
  pub viewer zentravo/a/command '{"id":"v1","position":3000,"speed":100,"force":20}' -V mqttv5 2>"$WORK/viewer.err"
  grep -q 'Not authorized' "$WORK/viewer.err" || fail "the broker took the viewer's command: $(cat "$WORK/viewer.err")"
  if mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -u operator -P wrong -q 1 -t zentravo/a/command \
    -m '{"id":"w1","position":3000,"speed":100,"force":20}' 2>"$WORK/wrong.err"; then
    fail "a wrong password was let in"
  fi
  grep -q 'not authorised' "$WORK/wrong.err" || fail "wrong password: $(cat "$WORK/wrong.err")"
  # The bridge runs a controller's commands in turn: a refused one that reached it would have
  # been run and answered before the operator's, sent after it.
  pub operator zentravo/a/command '{"id":"o1","position":3000,"speed":100,"force":20}'
  wait_for_line results 'zentravo/a/result {"id":"o1","ok":true}' 10
  [ "$(count_lines results '/result ')" -eq 1 ] || fail "a refused command was answered: $(cat "$WORK/results.sub")"
  [ "$(motion_writes 01)" -eq 1 ] || fail "the operator's command: $(motion_writes 01) motion writes, not 1"
  # The bridge with a wrong password: refused, told once, retried, and publishes nothing.
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "exit status $? after SIGTERM"
  echo wrong >"$WORK/bridge.password"
  listen status 'zentravo/a/status'
  local refused_before refused
  refused_before=$(grep -c 'not authorised' "$WORK/broker.log" || true)
  local started elapsed most
  started=$(date +%s.%N)
  start_bridge --controller "a=$SIM_PORT:1" --rate 10
  wait_for_log 'a: the broker refused the connection' 10
  # A window, not a wait: how often it tries again is what is counted. Tries at 0, 0.5 and 1.5 s
  # (the backoff doubling), the next at 3.5 s: 2.5 s after the first, at least one more, and no
  # more than the doubling fits in the time since the start, however late a busy machine ends
  # the window.
  sleep 2.5
  refused=$(($(grep -c 'not authorised' "$WORK/broker.log") - refused_before))
  elapsed=$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "%.2f", to - from }')
  most=$(awk -v s="$elapsed" 'BEGIN { n = 0; while (0.5 * (2 ^ n - 1) <= s) n++; print n }')
  [ "$(grep -c 'a: the broker refused the connection: Connection Refused: not authorised; retrying' \
    "$WORK/bridge.log")" -eq 1 ] || fail "the refusal not told once: $(cat "$WORK/bridge.log")"
  [ "$(wc -l <"$WORK/bridge.log")" -eq 1 ] || fail "more than the refusal logged: $(cat "$WORK/bridge.log")"
  [ "$(count_lines status 'zentravo/a/status {')" -eq 0 ] || fail "status published without a connection"
  [ "$refused" -ge 2 ] && [ "$refused" -le "$most" ] ||
    fail "$refused refusals in $elapsed s, not 2 to $most"
}

# The same id again, even with another payload, is answered from the record, never executed.
duplicate_id() {
  start_broker
  start_sim --slave 1 --log
  start_bridge --controller "a=$SIM_PORT:1" --allow-commands --rate 10
  wait_connected a
  listen out 'zentravo/a/result' 'zentravo/a/status'
  local command='{"id":"d1","position":3000,"speed":100,"force":20}'
  pub operator zentravo/a/command "$command"
  wait_for_line out 'zentravo/a/result {"id":"d1","ok":true}' 10
  pub operator zentravo/a/command "$command"
  pub operator zentravo/a/command '{"id":"d1","position":6000,"speed":100,"force":20}'
  # Commands are answered in turn: once a fresh one sent after the copies is, every copy has been
  # answered, and run if it were to be. It goes to the same place, so it moves nothing.
  pub operator zentravo/a/command '{"id":"d2","position":3000,"speed":100,"force":20}'
  wait_for_line out 'zentravo/a/result {"id":"d2","ok":true}' 10
  [ "$(count_lines out 'zentravo/a/result {"id":"d1","ok":true}')" -eq 3 ] || fail "each copy not answered once"
  wait_for_line out '"position":3000,"speed":0,"current":0,"state":"reached"' 10
  [ "$(motion_writes 01)" -eq 2 ] || fail "id d1 executed $(($(motion_writes 01) - 1)) times"
  # 6000 is 0x1770: the position's low word in the motion block.
  ! grep -q ' request 01 10 01 02 00 07 0E 00 00 17 70 ' "$SIM_LOG" || fail "the second d1 was written"
  ! grep -q '"position":6000' "$WORK/out.sub" || fail "the second d1 moved the controller"
  [ "$(grep -c 'command d1 again: answered from the record' "$WORK/bridge.log")" -eq 2 ] || fail "bridge log"
}

# The broker stops for 3 s and comes back on the same port: polling goes on meanwhile, the
# bridge is back within the backoff's bound and says online again.
broker_restart() {
  start_broker
  start_sim --slave 1-2 --log
  start_bridge --controller "a=$SIM_PORT:1" --controller "b=$SIM_PORT:2" --rate 10
  wait_connected a b
  listen before 'zentravo/a/status'
  wait_for_line before 'zentravo/a/status {' 10
  stop_listening before
  stop_broker
  # A window, not a wait: the polls in the 3 s from the broker's stop, by the simulator's clock,
  # are what is counted (60 at 10 a second each); all of them are logged once a later one is.
  local from to reads
  from=$(last_poll)
  to=$(awk -v t="$from" 'BEGIN { printf "%.6f", t + 3 }')
  wait_until 20 "a poll 3 s after the broker stopped" at_least 1 polls "$to" 1e9
  reads=$(polls "$from" "$to")
  [ "$reads" -ge 40 ] || fail "polling stalled without the broker: $reads reads in 3 s"
  start_broker
  local started=$SECONDS
  listen after 'zentravo/a/status' 'zentravo/b/status'
  wait_for_line after 'zentravo/a/status {' 30
  wait_for_line after 'zentravo/b/status {' 10
  local took=$((SECONDS - started))
  [ "$took" -le $((12 * time_factor)) ] || fail "the bridge came back after $took s"
  local online
  online=$(sub viewer 2 5 'zentravo/+/online' --retained-only -v | sort)
  [ "$online" = $'zentravo/a/online true\nzentravo/b/online true' ] || fail "online after the restart: $online"
  [ "$(grep -c 'connection to the broker lost' "$WORK/bridge.log")" -eq 2 ] || fail "the loss not logged once each"
  echo "back within $took s of the broker's restart; $reads reads in its first 3 s away"
}

# SIGTERM: online=false for every controller, exit 0, the port closed. SIGKILL: the wills say
# online=false for every controller.
stopping() {
  start_broker
  start_sim --slave 1-3
  # shellcheck disable=SC2046
  start_bridge $(three_controllers)
  wait_connected a b c
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  local status=0
  wait "$BRIDGE_PID" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  grep -q 'zentravo-bridge: stopped' "$WORK/bridge.log" || fail "not stopped cleanly"
  local online
  online=$(sub viewer 3 5 'zentravo/+/online' --retained-only -v | sort)
  [ "$online" = $'zentravo/a/online false\nzentravo/b/online false\nzentravo/c/online false' ] ||
    fail "online after SIGTERM: $online"
  "$TOOL" --port "$SIM_PORT" read >/dev/null || fail "the port was left open"
  # shellcheck disable=SC2046
  start_bridge $(three_controllers)
  : >"$WORK/bridge.log"
  wait_connected a b c
  online=$(sub viewer 3 5 'zentravo/+/online' --retained-only -v | sort)
  [ "$online" = $'zentravo/a/online true\nzentravo/b/online true\nzentravo/c/online true' ] ||
    fail "online after a restart: $online"
  signal_child KILL "$BRIDGE_PID" || fail "the bridge had ended before SIGKILL"
  wait "$BRIDGE_PID" 2>/dev/null || true
  wait_until 10 "online=false from the wills after SIGKILL" all_offline
}

# all_offline: whether the retained online of a, b and c says false; what it says is kept in
# online.log, which a failure shows.
all_offline() {
  sub viewer 3 5 'zentravo/+/online' --retained-only -v | sort >"$WORK/online.log"
  [ "$(cat "$WORK/online.log")" = $'zentravo/a/online false\nzentravo/b/online false\nzentravo/c/online false' ]
}

# A line that fails publishes the error, and its recovery; the other line's polling goes on at
# its rate meanwhile.
line_failure() {
  start_broker
  start_sim --slave 1 --link "$WORK/line1"
  local line1_pid=$SIM_PID
  start_sim --slave 1
  start_bridge --controller "a=$WORK/line1:1" --controller "b=$SIM_PORT:1" --rate 10
  wait_connected a b
  listen out 'zentravo/a/status' 'zentravo/b/status'
  wait_for_line out 'zentravo/a/status {' 10
  signal_child TERM "$line1_pid" || fail "the first line's simulator had ended"
  wait "$line1_pid" 2>/dev/null || true
  wait_for_line out '"state":"error","error":"' 10
  # A window, not a wait: line 2's statuses over 2 s of their own times are what is counted (20 at
  # 10 a second); all of them have come once a later one has.
  local from to polled
  from=$(stamp_now)
  to=$(stamp_now 2)
  wait_until 20 "a status of b after the window" at_least 1 stamped out b "$to"
  polled=$(stamped out b "$from" "$to")
  [ "$polled" -ge 16 ] || fail "line 2 polled $polled times in 2 s while line 1 was down"
  wait_until 10 "an error naming the lost port" \
    grep -q "zentravo/a/status .*Error opening serial port: $WORK/line1 (Error: 2)" "$WORK/out.sub"
  start_sim --slave 1 --link "$WORK/line1"
  wait_for_log "$WORK/line1: line back" 10
  wait_until 10 "line 1 back in its status" last_status_has out a '"state":"reached"'
}

# A controller that answers with a Modbus exception: its status names the code and its meaning,
# in the text and as "exception", and so does the result of a command it refuses. One line and
# controller for each exception code of the table.
exceptions() {
  start_broker
  local table=$'1|Modbus exception 1: illegal function\n4|Modbus exception 4: server device failure\n11|Modbus exception 11: gateway target failed to respond\n7|Modbus exception 7'
  local code shown controllers=()
  while IFS='|' read -r code shown; do
    start_sim --slave 1 --exception "$code"
    controllers+=(--controller "e$code=$SIM_PORT:1")
  done <<<"$table"
  start_bridge "${controllers[@]}" --rate 10 --allow-commands
  while IFS='|' read -r code shown; do
    wait_connected "e$code"
  done <<<"$table"
  listen out 'zentravo/+/result' 'zentravo/+/status'
  while IFS='|' read -r code shown; do
    wait_until 10 "the exception $code in e$code's status" last_status_has out "e$code" \
      "\"state\":\"error\",\"error\":\"Zentravo_p_rtu_Servo Error: Response data length mismatch ($shown)\",\"exception\":$code}"
    pub operator "zentravo/e$code/command" "{\"id\":\"m$code\",\"position\":100,\"speed\":10,\"force\":10}"
    wait_for_line out "zentravo/e$code/result {\"id\":\"m$code\",\"ok\":false,\"error\":\"Zentravo_p_rtu_Servo Error: Modbus exception (code $code) ($shown)\",\"exception\":$code}" 10
  done <<<"$table"
  grep -qF "e4: Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 4: server device failure)" \
    "$WORK/bridge.log" || fail "the log does not name the exception: $(cat "$WORK/bridge.log")"
}

# A TLS broker, a simulator with controller a, and a bridge that trusts the broker's CA,
# connected.
tls_bridge_connected() {
  BROKER_TLS=1
  start_broker
  TLS_OPTIONS=(--cafile "$WORK/ca.crt")
  start_sim --slave 1
  start_bridge --controller "a=$SIM_PORT:1" --ca-file "$WORK/ca.crt" --rate 10
  wait_connected a
}

# mqtts:// with --ca-file: the status comes over TLS; a bridge that trusts another CA never
# connects, and says why.
tls() {
  tls_bridge_connected
  listen out 'zentravo/a/status'
  wait_for_line out 'zentravo/a/status {"time"' 10
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "exit status $? after SIGTERM"
  start_bridge --controller "a=$SIM_PORT:1" --ca-file "$WORK/other-ca.crt"
  wait_for_log "a: cannot reach the broker: " 20
  # Its retry refused the broker's certificate too: a bridge that had got in would not try again.
  wait_until 10 "a second handshake refused" at_least 2 grep -c 'tlsv1 alert unknown ca' "$WORK/broker.log"
  ! grep -q 'connected to the broker' "$WORK/bridge.log" || fail "connected to a broker it should not trust"
  grep -qF "a: cannot reach the broker: certificate verify failed: the broker's certificate is not from a CA it trusts (" \
    "$WORK/bridge.log" || fail "the untrusted CA not told: $(cat "$WORK/bridge.log")"
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "exit status $? after SIGTERM"
  # The right CA, but the other listener's certificate is for broker.invalid, not 127.0.0.1.
  BRIDGE_BROKER="mqtts://127.0.0.1:$OTHER_PORT" start_bridge --controller "a=$SIM_PORT:1" --ca-file "$WORK/ca.crt"
  wait_for_log "a: cannot reach the broker: " 20
  grep -qF "a: cannot reach the broker: certificate verify failed: the broker's certificate is not for 127.0.0.1 (IP address mismatch); retrying" \
    "$WORK/bridge.log" || fail "the wrong host name not told: $(cat "$WORK/bridge.log")"
  ! grep -q 'connected to the broker' "$WORK/bridge.log" || fail "connected to a broker of another name"
}

# A TLS broker that stops is refused at once, each try, and the bridge is back within the backoff
# once it is up again: the gap between two tries is never longer than the time since the first
# of them plus 0.5 s.
tls_restart() {
  tls_bridge_connected
  stop_broker
  # Each try is told as it failed; a try that waited for the keep-alive would take 10 s.
  wait_for_log "a: connection to the broker lost" 5
  wait_for_log "a: cannot reach the broker: Connection refused; retrying" 3
  # A window, not a wait: the broker stays away 3 s, so the backoff has grown to 2 s or 4 s.
  sleep 3
  start_broker
  local started=$SECONDS
  listen after 'zentravo/a/status'
  wait_for_line after 'zentravo/a/status {' 30
  local took=$((SECONDS - started))
  # 3 s away: the next try comes at most 3.5 s after the broker's return; 2 s more for the
  # handshake and a status on a busy machine.
  [ "$took" -le $((6 * time_factor)) ] || fail "the bridge came back after $took s"
  local online
  online=$(sub viewer 1 5 'zentravo/a/online' --retained-only)
  [ "$online" = true ] || fail "online after the restart: $online"
  [ "$(grep -c 'a: connected to the broker' "$WORK/bridge.log")" -eq 2 ] || fail "not connected again once"
  echo "back within $took s of the TLS broker's restart"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# accepted: how many connections the silent listener took since it was first seen.
accepted() {
  wc -l <"$WORK/silent.accepted"
}

# A listener that takes the TCP connection and never answers its TLS handshake: each try ends
# after the bridge's own connect timeout, told as such, and is tried again.
tls_silent() {
  make_certificates
  printf '%s\n' "$BRIDGE_PASSWORD" >"$WORK/bridge.password"
  start_sim --slave 1
  local port
  port=$(free_port)
  python3 - "$port" "$WORK/silent.accepted" <<'PY' >"$WORK/silent.log" 2>&1 &
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(16)
server.settimeout(1)
held = []
end = time.monotonic() + 100
while time.monotonic() < end and len(held) < 16:
    try:
        held.append(server.accept()[0])
    except socket.timeout:
        continue
    with open(sys.argv[2], "a") as out:
        print(len(held), file=out, flush=True)
PY
  PIDS+=("$!")
  wait_until 10 "the silent listener" port_open "$port"
  : >"$WORK/silent.accepted"
  BRIDGE_BROKER="mqtts://127.0.0.1:$port" start_bridge --controller "a=$SIM_PORT:1" --ca-file "$WORK/ca.crt"
  wait_for_log "a: cannot reach the broker: no answer within 5 s of connecting; retrying" 10
  # Each try is two connections: the TCP one tried first, then the client's own. A third try
  # comes after the 0.5 s and 1 s of the backoff and the second's 5 s.
  wait_until 10 "a third try" at_least 6 accepted
  ! grep -q 'connected to the broker' "$WORK/bridge.log" || fail "connected to a listener that never answered"
  [ "$(grep -c 'cannot reach the broker' "$WORK/bridge.log")" -eq 1 ] || fail "the timeout not told once"
}

# A line whose controller never answers costs its own polls their timeout; the other line keeps
# its rate.
slow_line() {
  start_broker
  start_sim --slave 1 --silent
  local silent=$SIM_PORT
  start_sim --slave 1
  start_bridge --controller "a=$silent:1" --controller "b=$SIM_PORT:1" --rate 10 --timeout 0.5
  wait_connected a b
  listen out 'zentravo/a/status' 'zentravo/b/status'
  # A window, not a wait: the polls of both over 2 s of the statuses' own times are what is
  # counted; all of them have come once a later one of each has.
  local from to a b
  from=$(stamp_now)
  to=$(stamp_now 2)
  wait_until 20 "a status of a after the window" at_least 1 stamped out a "$to"
  wait_until 20 "a status of b after the window" at_least 1 stamped out b "$to"
  stop_listening out
  a=$(tried out a "$from" "$to")
  b=$(stamped out b "$from" "$to")
  [ "$b" -ge 16 ] || fail "line 2 polled $b times in 2 s beside a silent line"
  # Each costs 0.52 s, and the next waits out the bus's settling after a failed reply.
  [ "$a" -ge 1 ] && [ "$a" -le 4 ] || fail "$a polls of the silent controller in 2 s"
  # Every status of the silent one, in the window or not, says why.
  [ "$(grep -cE '"state":"error","error":"Zentravo_p_rtu_Servo Error: Read timeout \(no data\)"(}|,"failures")' \
    "$WORK/out.sub")" -eq "$(count_lines out 'zentravo/a/status {')" ] ||
    fail "the silent controller's status: $(grep zentravo/a "$WORK/out.sub" | head -n 2)"
  echo "in 2 s: $b polls of line 2, $a of the silent one"
}

# A controller at an address nobody serves, beside two that answer on its line: after its failures
# in a row it is polled with a backoff that doubles from 0.2 s to 3.2 s (--timeout 0.05), so the
# other two keep their rate; its status says the failures and the next try at every round.
dead_controller() {
  start_broker
  start_sim --slave 1-2
  start_bridge --controller "a=$SIM_PORT:1" --controller "b=$SIM_PORT:2" --controller "x=$SIM_PORT:9" --rate 10 \
    --timeout 0.05
  wait_connected a b x
  listen out 'zentravo/+/status'
  # The backoff at its bound: a try of x at its sixth failure in a row, after 0.2 + 0.4 + 0.8 +
  # 1.6 s of skips and six tries of about 0.12 s each.
  wait_until 20 "x's sixth failure in a row" grep -q '^zentravo/x/status .*"failures":6,' "$WORK/out.sub"
  # A window, not a wait: 6 s of the statuses' own times, complete once a later one of each has come.
  local from to a b x tries name
  from=$(stamp_now)
  to=$(stamp_now 6)
  for name in a b x; do
    wait_until 20 "a status of $name after the window" at_least 1 stamped out "$name" "$to"
  done
  stop_listening out
  a=$(stamped out a "$from" "$to")
  b=$(stamped out b "$from" "$to")
  x=$(stamped out x "$from" "$to")
  tries=$(tried out x "$from" "$to")
  echo "in 6 s at 10 a second: a $a, b $b; x $x statuses, $tries of them tries"
  # 60 asked; a try at x costs the line about 0.12 s of every 3.2 s.
  [ "$a" -ge 54 ] && [ "$b" -ge 54 ] || fail "beside a dead controller: a $a, b $b statuses in 6 s (54 at least)"
  # Still tried at the bound, and no more often than 3.2 s apart.
  [ "$tries" -ge 1 ] && [ "$tries" -le 2 ] || fail "$tries tries of the dead controller in 6 s"
  # Every round says so, with the last failure's text kept.
  [ "$x" -ge 54 ] || fail "$x statuses of the dead controller in 6 s"
  grep '^zentravo/x/status ' "$WORK/out.sub" | tail -n 1 |
    grep -qE '"state":"error","error":"Zentravo_p_rtu_Servo Error: Read timeout \(no data\)","failures":[0-9]+,"next_try":"[0-9T:.-]+Z"}$' ||
    fail "the dead controller's status: $(grep '^zentravo/x/status ' "$WORK/out.sub" | tail -n 1)"
  [ "$(grep -c 'x: failed 2 times in a row; polled again with a backoff from 0.2 s up to 3.2 s until it answers' \
    "$WORK/bridge.log")" -eq 1 ] || fail "the backoff is not logged once"
}

# 300 commands at once for a line that takes a second for each: 256 wait, the rest are refused
# as busy; SIGTERM answers those still waiting. Every command is answered exactly once.
flood() {
  start_broker
  start_sim --slave 1 --silent
  start_bridge --controller "a=$SIM_PORT:1" --allow-commands --timeout 0.5
  wait_connected a
  listen results 'zentravo/a/result'
  for i in $(seq 300); do
    printf '{"id":"f%d","position":%d,"speed":50,"force":20}\n' "$i" "$i"
  done | mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -u operator -P "$OPERATOR_PASSWORD" -q 1 -t zentravo/a/command -l
  wait_until 10 "40 commands refused as busy" at_least 40 count_lines results 'the line is busy: 256 commands waiting'
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "exit status $? after SIGTERM"
  # The bridge has ended: all it will ever answer is with the broker, and reaches the subscriber
  # before a probe sent now.
  flush results
  local busy stopping executed twice
  busy=$(count_lines results 'the line is busy: 256 commands waiting; not executed')
  stopping=$(count_lines results 'the bridge is stopping; not executed')
  executed=$(count_lines results 'Read timeout (no data)')
  twice=$(grep '/result ' "$WORK/results.sub" | sed 's/.*"id":"\([^"]*\)".*/\1/' | sort | uniq -d | head -n 3)
  [ -z "$twice" ] || fail "answered twice: $twice"
  [ "$(count_lines results '/result ')" -eq 300 ] || fail "$(count_lines results '/result ') answers to 300 commands"
  [ "$busy" -ge 40 ] && [ $((busy + stopping + executed)) -eq 300 ] ||
    fail "$busy busy, $stopping at the stop, $executed executed"
  echo "300 commands: $busy refused as busy, $executed executed, $stopping answered at the stop"
}

usage() {
  local out status
  status=0
  out=$("$BRIDGE" --controller a=/dev/null:1 --password secret 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "--password: exit status $status"
  case "$out" in *"--password is refused: a password on the command line is seen by every user"*) ;; *) fail "$out" ;; esac
  status=0
  out=$("$BRIDGE" 2>&1) || status=$?
  [ "$status" -eq 2 ] && [[ "$out" == *"no controller"* ]] || fail "no controller: $status $out"
  printf 'rate = 5\nbroker = mqtt://127.0.0.1:1\nspeed = 9\n' >"$WORK/bad.conf"
  status=0
  out=$("$BRIDGE" --config "$WORK/bad.conf" 2>&1) || status=$?
  [ "$status" -eq 2 ] && [[ "$out" == *"$WORK/bad.conf:3: unknown key 'speed'"* ]] || fail "config: $status $out"
  status=0
  out=$("$BRIDGE" --controller a=/dev/null:1 --password-file "$WORK/none" 2>&1) || status=$?
  [ "$status" -eq 1 ] && [[ "$out" == *"cannot read the password file $WORK/none: No such file or directory"* ]] ||
    fail "password file: $status $out"
  status=0
  out=$("$BRIDGE" --controller a=/dev/null:1 --broker mqtts://127.0.0.1:1 --ca-file "$WORK/none" 2>&1) || status=$?
  [ "$status" -eq 1 ] && [[ "$out" == *"cannot read the CA file $WORK/none: No such file or directory"* ]] ||
    fail "CA file: $status $out"
  # A directory opens as a file but holds no password or certificate.
  status=0
  out=$(timeout 10 "$BRIDGE" --controller a=/dev/null:1 --username u --password-file "$WORK" 2>&1) ||
    status=$?
  [ "$status" -eq 1 ] && [[ "$out" == *"cannot read the password file $WORK: Is a directory"* ]] ||
    fail "password file a directory: $status $out"
  status=0
  out=$(timeout 10 "$BRIDGE" --controller a=/dev/null:1 --broker mqtts://127.0.0.1:1 --ca-file "$WORK" 2>&1) ||
    status=$?
  [ "$status" -eq 1 ] && [[ "$out" == *"cannot read the CA file $WORK: Is a directory"* ]] ||
    fail "CA file a directory: $status $out"
  status=0
  out=$(ZENTRAVO_MQTT_PASSWORD=secret "$BRIDGE" --controller a=/dev/null:1 2>&1) || status=$?
  [ "$status" -eq 2 ] && [[ "$out" == *"a password without --username: name the user too"* ]] &&
    [[ "$out" == *$'\nusage: zentravo-bridge --controller'* ]] || fail "password without a user: $status $out"
  "$BRIDGE" --help | grep -q '^usage: zentravo-bridge' || fail "--help"
}

"$SCENARIO"
echo "PASS: $SCENARIO"
