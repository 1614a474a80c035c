#!/usr/bin/env bash
# The browser console in one command: installs what it needs and is missing, builds it in a tree
# of its own (preset web, build/web-run) and runs it, at http://127.0.0.1:8080/ until Ctrl-C.
# Without arguments, on the built-in simulated controllers with commands on; arguments go to
# zentravo-web instead (--port to serve a real line, --allow-commands to move it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh web

cmake --preset web >/dev/null
cmake --build --preset web

[ $# -gt 0 ] || set -- --allow-commands
exec build/web-run/tools/web/zentravo-web "$@"
