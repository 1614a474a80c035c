"""Builds the extension module with the repository's own CMake build, so that pip installs the
same library CMake builds: the parent directory must be this repository's checkout."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    source = ROOT / "cmake" / "version.cmake"
    text = source.read_text(encoding="utf-8")
    match = re.search(r"set\(\s*ZENTRAVO_VERSION\s+([0-9.]+)\s*\)", text)
    if not match:
        sys.exit(f"no project version in {source}")
    return match.group(1)


def build_command(build, environ):
    """The build of the module in the CMake tree `build`: CMake reads CMAKE_BUILD_PARALLEL_LEVEL
    itself, so the job count is given only when that is not set."""
    command = ["cmake", "--build", str(build), "--target", "zentravo_python"]
    if not environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        command += ["-j", str(os.cpu_count() or 1)]
    return command


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DZENTRAVO_PYTHON=ON", "-DZENTRAVO_BUILD_TESTS=OFF",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(build_command(build, os.environ), check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        built = build / "python" / "zentravo" / target.name
        if not built.exists():
            sys.exit(f"CMake built no {built} for this interpreter ({sys.executable})")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# Imported, as the tests do, it only defines.
if __name__ == "__main__":
    setup(version=project_version(),
          ext_modules=[Extension("zentravo._zentravo", sources=[])],
          cmdclass={"build_ext": CMakeBuild})
