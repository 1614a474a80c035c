"""The pip build (python/setup.py), imported without building anything."""

import importlib.util
import os

import pytest

SETUP = os.path.join(os.path.dirname(__file__), os.pardir, "setup.py")


@pytest.fixture(scope="module")
def setup_script():
    spec = importlib.util.spec_from_file_location("zentravo_setup", SETUP)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_build_leaves_the_job_count_to_cmake_build_parallel_level(setup_script):
    command = setup_script.build_command("tree", {"CMAKE_BUILD_PARALLEL_LEVEL": "2", "PATH": "/usr/bin"})
    assert command == ["cmake", "--build", "tree", "--target", "zentravo_python"]


def test_build_without_it_runs_a_job_per_cpu(setup_script):
    command = setup_script.build_command("tree", {"PATH": "/usr/bin"})
    assert command == ["cmake", "--build", "tree", "--target", "zentravo_python", "-j", str(os.cpu_count())]
