#!/usr/bin/env bash
# The console in a real browser: Debian's chromium, headless, driven by playwright-core from npm
# (tools/web/node_modules, which scripts/deps.sh installs with npm ci). Three consoles over
# 127.0.0.1: the built-in simulated controllers with commands on, the same with commands off,
# a line of the simulator's own with an object in the way, and a console that needs a token.
#   browser_test.sh WEB SIM
# Exits 77 (skipped) when chromium is not installed; a missing playwright-core fails.
WEB=$1
SIM=$2
here=$(cd "$(dirname "$0")" && pwd)
chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
  echo "SKIP: chromium is not installed (apt install chromium, as scripts/deps.sh does)"
  exit 77
fi
source "$here/web_lib.sh"
[ -f "$here/../node_modules/playwright-core/package.json" ] ||
  fail "playwright-core is not installed: run 'npm ci' in tools/web (scripts/deps.sh does)"

start_web --allow-commands
commands_url=$WEB_URL
start_web
watch_url=$WEB_URL
start_sim --slave 1 --object-at 3000 --log
start_web --allow-commands --port "$SIM_PORT" --slave 1
object_url=$WEB_URL
echo "page-token" >"$WORK/token"
start_web --token-file "$WORK/token"
token_url=$WEB_URL

CHROMIUM=$chromium COMMANDS_URL=$commands_url WATCH_URL=$watch_url OBJECT_URL=$object_url TOKEN_URL=$token_url \
  TIME_FACTOR=$time_factor node "$here/browser_test.mjs" || fail "the browser cases failed"
