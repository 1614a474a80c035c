#!/usr/bin/env bash
# Installs, from Debian's packages, what the project needs and the machine lacks. Runs as root, or
# through sudo.
#   deps.sh        everything that building and testing the whole project needs
#   deps.sh demo   only what the demo and the simulator need: a C++ compiler, CMake, make
set -euo pipefail

demo=(cmake make g++)
packages=(
  "${demo[@]}" clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mbpoll libmodbus-dev valgrind gnuplot-nox python3
  g++-mingw-w64-x86-64-posix wine64
  dpkg-dev lintian pkgconf scdoc man-db bash-completion python3-debian doxygen
  mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev libssl-dev openssl
  python3-dev pybind11-dev python3-pybind11 python3-setuptools python3-wheel python3-pytest python3-venv mypy
)
case ${1:-all} in
all) ;;
demo) packages=("${demo[@]}") ;;
*)
  echo "usage: deps.sh [demo]" >&2
  exit 2
  ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
