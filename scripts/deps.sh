#!/usr/bin/env bash
# Installs, from Debian's packages, what the project needs and the machine lacks. Runs as root, or
# through sudo. With everything, also the browser console's npm packages (tools/web: the chart
# it builds in, the browser tests' driver) as its lockfile has them.
#   deps.sh        everything that building and testing the whole project needs
#   deps.sh demo   only what the demo and the simulator need: a C++ compiler, CMake, make
#   deps.sh web    what the browser console needs to build and run (scripts/web.sh)
set -euo pipefail

demo=(cmake make g++)
web=("${demo[@]}" libcpp-httplib-dev nlohmann-json3-dev pkgconf nodejs)
packages=(
  "${demo[@]}" clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mbpoll libmodbus-dev valgrind gnuplot-nox python3
  g++-mingw-w64-x86-64-posix wine64
  dpkg-dev lintian pkgconf scdoc man-db bash-completion python3-debian doxygen
  mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev libssl-dev openssl
  python3-dev pybind11-dev python3-pybind11 python3-setuptools python3-wheel python3-pytest python3-venv mypy
  libcpp-httplib-dev nodejs chromium
)
npm_packages=1
case ${1:-all} in
all) ;;
demo)
  packages=("${demo[@]}")
  npm_packages=0
  ;;
web) packages=("${web[@]}") ;;
*)
  echo "usage: deps.sh [demo|web]" >&2
  exit 2
  ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
# Debian's nodejs comes without npm, which is a package of its own; a nodejs built elsewhere
# carries its own npm and conflicts with Debian's.
if [ "$npm_packages" = 1 ] && ! command -v npm >/dev/null &&
  ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'ok installed'; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# As the lockfile has them, unless each is installed already at the lockfile's version.
web_dir=$(cd "$(dirname "$0")/../tools/web" && pwd)
installed_as_locked() {
  node -e '
    const fs = require("fs");
    const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8")).packages;
    for (const [path, entry] of Object.entries(lock)) {
      if (path === "") continue;
      const installed = JSON.parse(fs.readFileSync(path + "/package.json", "utf8"));
      if (installed.version !== entry.version) process.exit(1);
    }' 2>/dev/null
}
if [ "$npm_packages" = 1 ] && ! (cd "$web_dir" && installed_as_locked); then
  (cd "$web_dir" && npm ci --no-audit --no-fund)
fi
