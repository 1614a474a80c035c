# The bridge's test fixture: a mosquitto broker on 127.0.0.1 with a password file and an ACL,
# the simulator, the bridge, and MQTT clients as the three users. Source it after setting BRIDGE
# and SIM to the programs' paths. Everything started is stopped at exit and WORK removed. The
# simulators are started and stopped by the simulator launcher (scripts/lib/simulator.sh:
# start_sim sets SIM_PID, SIM_PORT and SIM_LOG, its standard error). Every wait's bound is in
# seconds on a build at full speed: the waits take time_factor times as long to give up.
set -euo pipefail

# shellcheck source=../../../scripts/lib/simulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/simulator.sh"
# shellcheck source=../../../scripts/lib/time_factor.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/time_factor.sh"
WORK=$(mktemp -d)
SIM_DIR=$WORK
PIDS=()
BROKER_PID=
BRIDGE_PID=
TLS_OPTIONS=()  # the test's own clients' options for a broker with BROKER_TLS
# The bridge goes before the simulators: left running on a lost line, it opens the port's path
# again, and a pseudo-terminal's number is soon another test's new terminal.
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    signal_child TERM "$pid" || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  stop_all_sims
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$WORK"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log"):" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# A port nobody listens on, outside the range the kernel hands out to connections and to binds of
# port 0: a broker stopped and started again on it finds it still free, where one of that range
# may meanwhile be any connection's own end (seen: "Address already in use" at the restart while
# other suites ran).
free_port() {
  python3 - <<'PY'
import random, socket
low, high = (int(v) for v in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
outside = list(range(10000, low)) + list(range(high + 1, 65536))
for port in random.sample(outside, min(200, len(outside))):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
else:
    raise SystemExit("no free port outside %d-%d" % (low, high))
PY
}

# The users: the bridge publishes status and reads commands, the viewer only reads, the
# operator may command.
BRIDGE_PASSWORD=bridge-secret
VIEWER_PASSWORD=viewer-secret
OPERATOR_PASSWORD=operator-secret

write_broker_config() {
  mosquitto_passwd -c -b "$WORK/passwd" bridge "$BRIDGE_PASSWORD" >/dev/null
  mosquitto_passwd -b "$WORK/passwd" viewer "$VIEWER_PASSWORD" >/dev/null
  mosquitto_passwd -b "$WORK/passwd" operator "$OPERATOR_PASSWORD" >/dev/null
  cat >"$WORK/acl" <<ACL
user bridge
topic write zentravo/+/status
topic write zentravo/+/online
topic write zentravo/+/result
topic read zentravo/+/command

user viewer
topic read zentravo/#

user operator
topic write zentravo/+/command
topic read zentravo/#
ACL
  chmod 600 "$WORK/passwd" "$WORK/acl"
  printf '%s\n' "$BRIDGE_PASSWORD" >"$WORK/bridge.password"
  chmod 600 "$WORK/bridge.password"
  cat >"$WORK/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous false
password_file $WORK/passwd
acl_file $WORK/acl
persistence false
user $(id -un)
CONF
  if [ -n "${BROKER_TLS:-}" ]; then
    make_certificates
    printf 'cafile %s\ncertfile %s\nkeyfile %s\n' "$WORK/ca.crt" "$WORK/server.crt" "$WORK/server.key" \
      >>"$WORK/mosquitto.conf"
    # A second listener, on OTHER_PORT, with a certificate from the same CA for another name.
    OTHER_PORT=$(free_port)
    printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' "$OTHER_PORT" "$WORK/ca.crt" \
      "$WORK/named.crt" "$WORK/named.key" >>"$WORK/mosquitto.conf"
  fi
}

# A CA of the test's own, the broker's certificate from it for 127.0.0.1 and one for the name
# broker.invalid, and another CA that signed nothing here.
make_certificates() {
  local days=(-days 2)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -subj /CN=test-ca \
    "${days[@]}" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.crt" \
    -subj /CN=other-ca "${days[@]}" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -out "$WORK/server.csr" -subj /CN=127.0.0.1 \
    2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1\n' >"$WORK/server.ext"
  openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
    -out "$WORK/server.crt" -extfile "$WORK/server.ext" "${days[@]}" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$WORK/named.key" -out "$WORK/named.csr" -subj /CN=broker.invalid \
    2>/dev/null
  printf 'subjectAltName = DNS:broker.invalid\n' >"$WORK/named.ext"
  openssl x509 -req -in "$WORK/named.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
    -out "$WORK/named.crt" -extfile "$WORK/named.ext" "${days[@]}" 2>/dev/null
  chmod 600 "$WORK"/*.key
}

# start_broker: on MQTT_PORT (a free one the first time); returns once it takes connections.
start_broker() {
  if [ -z "${MQTT_PORT:-}" ]; then
    MQTT_PORT=$(free_port)
    write_broker_config
  fi
  mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/broker.log" 2>&1 &
  BROKER_PID=$!
  PIDS+=("$BROKER_PID")
  for _ in $(seq $((200 * time_factor))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$MQTT_PORT") 2>/dev/null; then
      return 0
    fi
    child_running "$BROKER_PID" || fail "mosquitto did not start"
    sleep 0.05
  done
  fail "mosquitto took no connection within $((10 * time_factor)) s"
}

stop_broker() {
  signal_child TERM "$BROKER_PID" || true
  wait "$BROKER_PID" 2>/dev/null || true
}

# start_bridge [OPTION...]: the bridge as the user bridge against the broker (or the URL in
# BRIDGE_BROKER), its log in bridge.log.
start_bridge() {
  local broker=${BRIDGE_BROKER:-}
  if [ -z "$broker" ]; then
    broker="mqtt://127.0.0.1:$MQTT_PORT"
    [ -z "${BROKER_TLS:-}" ] || broker="mqtts://127.0.0.1:$MQTT_PORT"
  fi
  "$BRIDGE" --broker "$broker" --username bridge --password-file "$WORK/bridge.password" \
    --id test "$@" >"$WORK/bridge.out" 2>"$WORK/bridge.log" &
  BRIDGE_PID=$!
  PIDS+=("$BRIDGE_PID")
}

# sub USER COUNT SECONDS TOPIC [OPTION...]: the first COUNT messages on TOPIC within SECONDS, one
# line each (mosquitto_sub -F format given as an option, else the payload).
sub() {
  local user=$1 count=$2 seconds=$3 topic=$4 password
  shift 4
  password=$(password_of "$user")
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" "${TLS_OPTIONS[@]}" -u "$user" -P "$password" -t "$topic" -C "$count" \
    -W $((seconds * time_factor)) "$@" ||
    true
}

# pub USER TOPIC PAYLOAD [OPTION...]: QoS 1.
pub() {
  local user=$1 topic=$2 payload=$3 password
  shift 3
  password=$(password_of "$user")
  mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" "${TLS_OPTIONS[@]}" -u "$user" -P "$password" -q 1 -t "$topic" \
    -m "$payload" "$@"
}

password_of() {
  case $1 in
    viewer) echo "$VIEWER_PASSWORD" ;;
    operator) echo "$OPERATOR_PASSWORD" ;;
    bridge) echo "$BRIDGE_PASSWORD" ;;
  esac
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 50 ms until it succeeds; fails saying
# WHAT did not come when it has not within SECONDS.
wait_until() {
  local seconds=$(($1 * time_factor)) what=$2
  shift 2
  for _ in $(seq $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  fail "$what: not within $seconds s"
}

# wait_for_log TEXT SECONDS: until the bridge's log has a line with TEXT.
wait_for_log() {
  wait_until "$2" "'$1' in the bridge's log" grep -qF -- "$1" "$WORK/bridge.log"
}

# listen NAME TOPIC...: a subscriber (the operator, who reads everything) in the background, its
# messages as "topic payload" lines in $WORK/NAME.sub; returns once the broker delivers to it.
declare -A LISTENERS=()
listen() {
  local name=$1 probe
  shift
  probe="zentravo/probe-$name/command"
  local topics=()
  for topic in "$@" "$probe"; do
    topics+=(-t "$topic")
  done
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" "${TLS_OPTIONS[@]}" -u operator -P "$OPERATOR_PASSWORD" -q 1 -v \
    "${topics[@]}" \
    >"$WORK/$name.sub" 2>"$WORK/$name-sub.log" &
  LISTENERS[$name]=$!
  PIDS+=("$!")
  for _ in $(seq $((100 * time_factor))); do
    pub operator "$probe" probe 2>/dev/null || true
    grep -q "^$probe probe" "$WORK/$name.sub" && return 0
    sleep 0.1
  done
  fail "the subscriber $name got nothing within $((10 * time_factor)) s"
}

# flush NAME: returns once the subscriber NAME has had a probe published now, and so every
# message the broker had taken before it (it delivers to a subscriber in the order it took them).
FLUSHES=0
flush() {
  FLUSHES=$((FLUSHES + 1))
  pub operator "zentravo/probe-$1/command" "flush-$FLUSHES"
  wait_for_line "$1" "zentravo/probe-$1/command flush-$FLUSHES" 10
}

stop_listening() {
  signal_child TERM "${LISTENERS[$1]}" || true
  wait "${LISTENERS[$1]}" 2>/dev/null || true
}

# wait_for_line NAME TEXT SECONDS: until the subscriber NAME has had a message with TEXT.
wait_for_line() {
  wait_until "$3" "'$2' for the subscriber $1" grep -qF -- "$2" "$WORK/$1.sub"
}

# count_lines NAME TEXT: how many messages with TEXT the subscriber NAME has had.
count_lines() {
  grep -cF -- "$2" "$WORK/$1.sub" || true
}

# last_status_has NAME CONTROLLER TEXT: whether the latest status of CONTROLLER the subscriber
# NAME has had has TEXT.
last_status_has() {
  grep "^zentravo/$2/status " "$WORK/$1.sub" | tail -n 1 | grep -qF -- "$3"
}

# at_least N COMMAND...: whether COMMAND prints a number of at least N (for wait_until).
at_least() {
  local n=$1
  shift
  [ "$("$@")" -ge "$n" ]
}

# The statuses' own times, for a window of the bridge's clock that a slow subscriber cannot
# shorten: times in the form the bridge stamps them, which sort as text.
#   stamp_now [SECONDS]                the time now, or SECONDS from now
#   stamped NAME CONTROLLER FROM [TO]  how many statuses of CONTROLLER the subscriber NAME has
#                                      had stamped at FROM or later and before TO (default: ever)
stamp_now() {
  date -u -d "@$(date +%s.%N | awk -v d="${1:-0}" '{ printf "%.6f", $1 + d }')" +%Y-%m-%dT%H:%M:%S.%6NZ
}
stamped() {
  awk -v topic="zentravo/$2/status" -v from="$3" -v to="${4:-~}" '
    $1 == topic && match($0, /"time":"[^"]*"/) {
      t = substr($0, RSTART + 8, RLENGTH - 9)
      if (t >= from && t < to) n++
    }
    END { print n + 0 }' "$WORK/$1.sub"
}

# tried NAME CONTROLLER FROM TO: how many of those statuses were polls, not rounds it was skipped
# in for its backoff: a skipped round repeats the "failures" of the status before it.
tried() {
  awk -v topic="zentravo/$2/status" -v from="$3" -v to="$4" '
    $1 == topic && match($0, /"time":"[^"]*"/) {
      t = substr($0, RSTART + 8, RLENGTH - 9)
      f = match($0, /"failures":[0-9]+/) ? substr($0, RSTART, RLENGTH) : ""
      if ((f == "" || f != last) && t >= from && t < to) n++
      last = f
    }
    END { print n + 0 }' "$WORK/$1.sub"
}

# motion_writes SLAVE_HEX: the simulator's logged motion-block writes for that slave.
motion_writes() {
  grep -c " request $1 10 01 02 00 07" "$SIM_LOG" || true
}

# The simulator's logged status reads (polls) of slaves 1 and 2, by its own stamps (seconds since
# it started), for a window of its clock that a late log line cannot shorten.
#   last_poll     the stamp of the latest
#   polls FROM TO  how many it logged stamped after FROM and up to TO
last_poll() {
  awk '/ request 0[12] 03 04 18 / { t = $1 } END { printf "%.6f\n", t }' "$SIM_LOG"
}
polls() {
  awk -v from="$1" -v to="$2" '/ request 0[12] 03 04 18 / && $1 > from && $1 <= to { n++ } END { print n + 0 }' "$SIM_LOG"
}
