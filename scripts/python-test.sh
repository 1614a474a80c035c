#!/usr/bin/env bash
# The Python package: builds the module and the simulator (preset python, build/python), checks
# the type stubs against the module, runs the Python tests against the simulator, then installs
# the package the three ways docs/python.md gives (pip into a fresh virtual environment,
# `cmake --install`, the Debian package) and runs the tests against each install. Offline:
# Debian's packages only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

# Debian's own interpreter, whatever else comes first on the PATH (the preset builds for it too).
python=/usr/bin/python3
build=build/python
root=$PWD

cmake --preset python
cmake --build --preset python
sim=$root/$build/sim/zentravo-sim

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the tests (all, or those -k selects) with the interpreter $1, importing zentravo from the
# directory $2 and from nowhere else.
run_tests() {
  local interpreter=$1 expected=$2
  shift 2
  local found
  found=$(cd "$work" && "$interpreter" -c 'import os, zentravo; print(os.path.dirname(os.path.dirname(zentravo.__file__)))')
  if [ "$(realpath "$found")" != "$(realpath "$expected")" ]; then
    echo "python-test: zentravo came from $found, not $expected" >&2
    return 1
  fi
  (cd "$work" && ZENTRAVO_SIM=$sim PYTHONDONTWRITEBYTECODE=1 timeout 300 \
    "$interpreter" -m pytest -p no:cacheprovider -q "$@" "$root/python/tests")
}

echo "== the build tree"
PYTHONPATH=$root/$build/python timeout 300 "$python" -m mypy.stubtest zentravo \
  --allowlist python/stubtest-allowlist.txt
# The pure Python modules (zentravo.aio among them) against the stubs.
(cd "$build/python" && timeout 300 "$python" -m mypy --strict --cache-dir "$work/mypy" -p zentravo)
PYTHONPATH=$root/$build/python run_tests "$python" "$build/python"

echo "== pip into a fresh virtual environment"
# The environment sees the system's packages for Debian's setuptools, wheel and pytest; pip looks
# at no index.
"$python" -m venv --system-site-packages "$work/venv"
timeout 900 env -u PIP_FIND_LINKS PIP_CONFIG_FILE=/dev/null \
  "$work/venv/bin/python" -m pip install --no-build-isolation --no-index ./python
run_tests "$work/venv/bin/python" \
  "$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
# What pip installed gives the licence, in its metadata and as the repository's own file.
(cd "$work" && "$work/venv/bin/python" - "$root/LICENSE") <<'EOF'
import importlib.metadata, pathlib, sys
dist = importlib.metadata.distribution("zentravo")
problems = []
if dist.metadata["License"] != "MIT":
    problems.append(f"License: {dist.metadata['License']}")
if "License :: OSI Approved :: MIT License" not in (dist.metadata.get_all("Classifier") or []):
    problems.append("no MIT licence classifier")
files = [f for f in dist.files or [] if f.name == "LICENSE" and f.parent.name.endswith(".dist-info")]
if not files or files[0].read_text() != pathlib.Path(sys.argv[1]).read_text():
    problems.append("no licence file in the installed metadata")
if problems:
    sys.exit("python-test: the installed package: " + "; ".join(problems))
print("licence: MIT, in the metadata and as", files[0])
EOF

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
site=$(cmake -L -N "$build" | sed -n 's/^ZENTRAVO_PYTHON_INSTALL_DIR:PATH=//p')
PYTHONPATH=$work/prefix/$site run_tests "$python" "$work/prefix/$site" -k "operations or example"

echo "== the Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/zentravo_*.deb)
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -c "$deb" >"$work/deb-contents"
# The module is built for one interpreter's ABI: the package must ask for that Python.
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
next=$("$python" -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *"python3 (>= $version), python3 (<< $next)"*) echo "Depends: $depends" ;;
  *) echo "the package's Depends does not ask for Python $version: $depends" >&2; exit 1 ;;
esac
grep -q "/usr/$site/zentravo/_zentravo.pyi" "$work/deb-contents"
PYTHONPATH=$work/deb/usr/$site run_tests "$python" "$work/deb/usr/$site" -k "operations or example"
