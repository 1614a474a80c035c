#!/usr/bin/env bash
# The bridge on loopback: eight simulated controllers on one paced line at 115200 bit/s (length
# framing, as the bridge always uses), a local mosquitto, one subscriber. Measures the status
# rate sustained per controller with --rate 1000 (as fast as the line allows), and the latency
# from a sample's read (its "time") to the subscriber's receipt, at that rate and at 10 per
# second. Then a fleet: 1, 4 and 16 such lines (LINES) of eight controllers at 10 per second
# each, one bridge: its CPU (% of one core) and CPU per sample, its RSS per controller, and the
# latency's p99, against the line count. Last, two controllers beside one at an address nobody
# serves, at 10 per second and each --timeout of TIMEOUTS: the healthy ones' rate.
#   bench/bridge_bench.sh BUILD_DIR [SECONDS [LINES [TIMEOUTS]]]
#       (default 10 s a run, LINES "1 4 16", TIMEOUTS "1.0 0.2 0.05"; the figures in
#        docs/performance.md, "MQTT bridge"; PARTS="line fleet dead" in the environment, the
#        default, runs each part, a subset of the words only those)
BUILD=$(cd "${1:?usage: bench/bridge_bench.sh BUILD_DIR [SECONDS]}" && pwd)
SECONDS_PER_RUN=${2:-10}
FLEET_LINES=${3:-1 4 16}
DEAD_TIMEOUTS=${4:-1.0 0.2 0.05}
PARTS=" ${PARTS:-line fleet dead} "
BRIDGE=$BUILD/tools/bridge/zentravo-bridge
SIM=$BUILD/sim/zentravo-sim
source "$(dirname "$0")/../tools/bridge/tests/bridge_lib.sh"

start_broker
start_sim --slave 1-8 --pace --baud 115200
LINE_PORTS=("$SIM_PORT")
controllers=()
for slave in $(seq 8); do
  controllers+=(--controller "c$slave=$SIM_PORT:$slave")
done

# run RATE: the bridge at RATE per controller; SECONDS_PER_RUN of its status as the subscriber
# received them, "receipt-unix-time topic payload" a line.
run() {
  local rate=$1
  start_bridge "${controllers[@]}" --rate "$rate"
  for slave in $(seq 8); do
    wait_for_log "c$slave: connected to the broker" 10
  done
  sleep 1
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u viewer -P "$VIEWER_PASSWORD" -t 'zentravo/+/status' \
    -F '%U %t %p' -W "$SECONDS_PER_RUN" >"$WORK/rate-$rate.txt" 2>/dev/null || true
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "the bridge exited with $?"
}

[[ $PARTS == *" line "* ]] && echo "8 controllers, one paced line at 115200 bit/s, $SECONDS_PER_RUN s a run"
for rate in 1000 10; do
  [[ $PARTS == *" line "* ]] || break
  run "$rate"
  python3 - "$WORK/rate-$rate.txt" "$rate" <<'PY'
import datetime, json, statistics, sys
per = {}
latencies = []
for line in open(sys.argv[1]):
    received, topic, payload = line.rstrip("\n").split(" ", 2)
    status = json.loads(payload)
    if status["state"] == "error":
        sys.exit(f"error status: {payload}")
    sampled = datetime.datetime.strptime(status["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    latencies.append((float(received) - sampled) * 1000.0)
    per.setdefault(topic.split("/")[1], []).append(sampled)
rates = [(len(t) - 1) / (t[-1] - t[0]) for t in per.values() if len(t) > 1]
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
print(f"--rate {sys.argv[2]}: {len(per)} controllers, {len(latencies)} samples; per controller "
      f"{min(rates):.1f} to {max(rates):.1f} per second (mean {statistics.mean(rates):.1f}); "
      f"read to receipt median {statistics.median(latencies):.2f} ms, p99 {p99:.2f} ms, "
      f"max {latencies[-1]:.2f} ms")
PY
done

# The fleet: the lines one after another of the same bridge's command line, the first line's
# simulator the one above. CPU from /proc/PID/stat (user + system) over the window, RSS at its
# end.
fleet() {
  local lines=$1 controllers=() line slave before after started ended rss
  while [ "${#LINE_PORTS[@]}" -lt "$lines" ]; do
    start_sim --slave 1-8 --pace --baud 115200
    LINE_PORTS+=("$SIM_PORT")
  done
  for line in $(seq "$lines"); do
    for slave in $(seq 8); do
      controllers+=(--controller "l${line}c$slave=${LINE_PORTS[$((line - 1))]}:$slave")
    done
  done
  start_bridge "${controllers[@]}" --rate 10
  for line in $(seq "$lines"); do
    for slave in $(seq 8); do
      wait_for_log "l${line}c$slave: connected to the broker" 20
    done
  done
  sleep 1
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$BRIDGE_PID/stat"; }
  before=$(cpu_ticks)
  started=$(date +%s.%N)
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u viewer -P "$VIEWER_PASSWORD" -t 'zentravo/+/status' \
    -F '%U %t %p' -W "$SECONDS_PER_RUN" >"$WORK/fleet-$lines.txt" 2>/dev/null || true
  after=$(cpu_ticks)
  ended=$(date +%s.%N)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$BRIDGE_PID/status")
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "the bridge exited with $?"
  python3 - "$WORK/fleet-$lines.txt" "$lines" "$((after - before))" "$(getconf CLK_TCK)" "$started" "$ended" \
    "$rss" <<'PY'
import datetime, json, sys
path, lines, ticks, hz, started, ended, rss = sys.argv[1:]
lines, ticks, hz, rss = int(lines), int(ticks), int(hz), int(rss)
wall = float(ended) - float(started)
controllers = 8 * lines
per, latencies, errors = {}, [], 0
for line in open(path):
    received, topic, payload = line.rstrip("\n").split(" ", 2)
    status = json.loads(payload)
    if status["state"] == "error":
        errors += 1
        continue
    sampled = datetime.datetime.strptime(status["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    latencies.append((float(received) - sampled) * 1000.0)
    per.setdefault(topic.split("/")[1], []).append(sampled)
if errors:
    sys.exit(f"{errors} error statuses")
if len(per) != controllers:
    sys.exit(f"statuses of {len(per)} controllers, {controllers} served")
rates = [(len(t) - 1) / (t[-1] - t[0]) for t in per.values() if len(t) > 1]
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
cpu = ticks / hz
samples = len(latencies)
print(f"{lines} lines x 8 at 10 per second: {samples} samples in {wall:.1f} s, per controller "
      f"{min(rates):.1f} to {max(rates):.1f} per second; CPU {100 * cpu / wall:.1f} % of one core, "
      f"{1e6 * cpu / samples:.0f} us a sample; RSS {rss / 1024:.1f} MiB, {rss / controllers:.0f} KiB a "
      f"controller; latency p99 {p99:.2f} ms, max {latencies[-1]:.2f} ms")
PY
}

[[ $PARTS == *" fleet "* ]] || FLEET_LINES=
[ -z "$FLEET_LINES" ] || echo "a fleet: lines of 8 controllers at 10 per second, one bridge, $SECONDS_PER_RUN s a run"
for lines in $FLEET_LINES; do
  fleet "$lines"
done

# A dead controller: "x" at slave 9 of the first line, which its simulator does not serve, beside
# slaves 1 and 2. The healthy ones' rate over the whole run, and from the dead one's sixth
# failure in a row on, when its backoff has grown to its bound (a bridge with no backoff has
# no such failure: the first figure alone).
dead() {
  local timeout=$1
  start_bridge --controller "a=${LINE_PORTS[0]}:1" --controller "b=${LINE_PORTS[0]}:2" \
    --controller "x=${LINE_PORTS[0]}:9" --rate 10 --timeout "$timeout"
  for name in a b x; do
    wait_for_log "$name: connected to the broker" 20
  done
  sleep 1
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u viewer -P "$VIEWER_PASSWORD" -t 'zentravo/+/status' \
    -F '%t %p' -W "$SECONDS_PER_RUN" >"$WORK/dead-$timeout.txt" 2>/dev/null || true
  signal_child TERM "$BRIDGE_PID" || fail "the bridge had ended before SIGTERM"
  wait "$BRIDGE_PID" || fail "the bridge exited with $?"
  python3 - "$WORK/dead-$timeout.txt" "$timeout" <<'PY'
import datetime, json, sys
per, tries, last, bound = {}, 0, None, None
stamp = lambda status: datetime.datetime.strptime(status["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
    tzinfo=datetime.timezone.utc).timestamp()
for line in open(sys.argv[1]):
    topic, payload = line.rstrip("\n").split(" ", 1)
    name = topic.split("/")[1]
    status = json.loads(payload)
    if name == "x":
        # A skipped round repeats the failures of the status before it; a try counts one more.
        failures = status.get("failures")
        tries += failures is None or failures != last
        last = failures
        if bound is None and (failures or 0) >= 6:
            bound = stamp(status)
        continue
    if status["state"] == "error":
        sys.exit(f"error status of {name}: {payload}")
    per.setdefault(name, []).append(stamp(status))
def rates(since):
    out = []
    for n, times in sorted(per.items()):
        t = [s for s in times if s >= since]
        out.append(f"{n} {(len(t) - 1) / (t[-1] - t[0]):.2f}/s" if len(t) > 1 else f"{n} -")
    return ", ".join(out)
line = f"--timeout {sys.argv[2]}: healthy {rates(0)}; the dead one tried {tries} times"
if bound is not None:
    end = max(max(t) for t in per.values())
    line += f"; from its backoff's bound on ({end - bound:.1f} s): {rates(bound)}"
print(line)
PY
}

if [ -n "$DEAD_TIMEOUTS" ] && [[ $PARTS == *" dead "* ]]; then
  echo "two controllers beside a dead one (slave 9, not served) at 10 per second, $SECONDS_PER_RUN s a run"
  for timeout in $DEAD_TIMEOUTS; do
    dead "$timeout"
  done
fi
