#!/usr/bin/env bash
# The edges of the line, end to end: what one run of the tool leaves for the next (a late
# answer, a half-loaded group), what it sends for an address no request may carry, and what a
# script reads from it. One table; each case runs against a simulator of its own, on a
# pseudo-terminal and, where it says so, through a TCP gateway.
#   edges_test.sh ZENTRAVO ZENTRAVO_SIM
#
# A case is a block of lines:
#   case: NAME
#   sim: OPTIONS           the simulator's options (it always logs)
#   over: link [tcp]       where the simulator serves it: a pseudo-terminal, tcp://
#   run: ARGS | STATUS [| STDOUT MATCHES [| STDOUT DOES NOT MATCH]]
#   sent: nothing          the simulator took no request in the whole case
set -uo pipefail

ZT=$1
SIM=$2
# shellcheck source=prelude.sh
source "$(dirname "$0")/prelude.sh"

read -r -d '' TABLE <<'EOF'
case: a late answer does not answer the next program's read
sim: --late-every 1 --late-ms 600
over: link tcp
run: write-register 0x0104 11 22 | 0
run: --timeout 0.3 read-register 0x0104 | 1
run: --timeout 0.3 read-register 0x0105 | 1 | | = 11

case: a late answer does not acknowledge the next program's motion
sim: --late-every 1 --late-ms 600
over: link tcp
run: --timeout 0.3 move 0 | 1
run: --timeout 0.3 move 0 | 1 | | motion started

case: an address no request may carry is refused before anything is sent
sim:
over: link
run: --slave 0 read | 2
run: --slave 256 move 100 | 2
run: --slave 0-2 read | 2
sent: nothing

case: a group that cannot be loaded whole is not left loaded for the next start
sim: --slave 1,2
over: link
run: --slave 1,7 --timeout 0.2 move 5000 --together | 1
run: --slave 2 move 100 --speed 100 --together --wait | 0
run: --slave 1 read | 0 | ^position 0,

case: with --json, standard output is JSON lines and nothing else
sim: --slave 1,2
over: link
run: --json --quiet --slave 1,2 move 300 --speed 100 --together --wait | 0 | ^(\{[^$'\n']*\}$'\n')+$
run: --json --slave 1,2 move 0 --speed 100 --together --wait | 0 | ^(\{[^$'\n']*\}$'\n')+$
EOF

# start_case OVER SIM_OPTIONS...: a simulator for the case; sets PORT.
start_case() {
  local over=$1
  shift
  if [ "$over" = tcp ]; then
    start_sim --log --tcp 127.0.0.1:0 "$@" || return 1
    PORT=tcp://$SIM_PORT
  else
    start_sim --log "$@" || return 1
    PORT=$SIM_PORT
  fi
}

# run_step "ARGS | STATUS | MATCH | NO MATCH"
run_step() {
  local args want match nomatch
  IFS='|' read -r args want match nomatch <<<"$1"
  want=${want// /}
  match=$(echo "$match" | sed 's/^ *//; s/ *$//')
  nomatch=$(echo "$nomatch" | sed 's/^ *//; s/ *$//')
  # The table's $'\n' stands for a line end in a pattern.
  match=${match//\$\'\\n\'/$'\n'}
  # shellcheck disable=SC2086
  run_command "$ZT" --port "$PORT" $args
  # Command substitution drops the last line end; the patterns see the output as printed.
  [ -z "$out" ] || out+=$'\n'
  expect_status "$want"
  [ -z "$match" ] || expect_out_match "$match"
  if [ -n "$nomatch" ] && [[ $out =~ $nomatch ]]; then
    bad "stdout shows /$nomatch/"
  fi
}

# run_case OVER: the current block's steps against a simulator of its own.
run_case() {
  local over=$1 step
  current="$name ($over)"
  # shellcheck disable=SC2086
  start_case "$over" $sim_options || { bad "no simulator"; return; }
  for step in "${steps[@]}"; do
    run_step "$step"
  done
  if [ "$sent" = nothing ] && grep -q ' request ' "$SIM_LOG"; then
    bad "the simulator took a request: $(grep ' request ' "$SIM_LOG" | head -n 3)"
  fi
  stop_sim
}

flush_case() {
  [ -n "$name" ] || return 0
  local where
  for where in $overs; do
    run_case "$where"
  done
  name=""
}

name=""
while IFS= read -r line; do
  case $line in
  "case: "*)
    flush_case
    name=${line#case: }
    sim_options=""
    overs=link
    steps=()
    sent=""
    ;;
  "sim:"*) sim_options=${line#sim:} ;;
  "over: "*) overs=${line#over: } ;;
  "run: "*) steps+=("${line#run: }") ;;
  "sent: "*) sent=${line#sent: } ;;
  "") ;;
  *)
    echo "edges_test.sh: bad table line: $line" >&2
    exit 2
    ;;
  esac
done <<<"$TABLE"
flush_case

end_checks "the edge cases"
