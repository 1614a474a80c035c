#!/usr/bin/env bash
# The bridge on loopback: eight simulated controllers on one paced line at 115200 bit/s (length
# framing, as the bridge always uses), a local mosquitto, one subscriber. Measures the status
# rate sustained per controller with --rate 1000 (as fast as the line allows), and the latency
# from a sample's read (its "time") to the subscriber's receipt, at that rate and at 10 per
# second.
#   bench/bridge_bench.sh BUILD_DIR [SECONDS]      (default 10 s a run; the figures in
#                                                   docs/performance.md, "MQTT bridge")
BUILD=$(cd "${1:?usage: bench/bridge_bench.sh BUILD_DIR [SECONDS]}" && pwd)
SECONDS_PER_RUN=${2:-10}
BRIDGE=$BUILD/tools/bridge/zentravo-bridge
SIM=$BUILD/sim/zentravo-sim
source "$(dirname "$0")/../tools/bridge/tests/bridge_lib.sh"

start_broker
start_sim --slave 1-8 --pace --baud 115200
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

echo "8 controllers, one paced line at 115200 bit/s, $SECONDS_PER_RUN s a run"
for rate in 1000 10; do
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
