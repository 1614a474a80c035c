"""The Python blocks of README.md and docs/ marked runnable, each run as a program against the
simulated controller (tests/docs/doc_blocks.py reads them)."""

import glob
import importlib.util
import os
import subprocess
import sys

import pytest

import zentravo

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def _doc_blocks():
    spec = importlib.util.spec_from_file_location("doc_blocks", os.path.join(ROOT, "tests", "docs", "doc_blocks.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _python_blocks():
    pages = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
    blocks = _doc_blocks()
    return [block for page in pages for block in blocks.blocks(os.path.join(ROOT, page), page)
            if block.language == "python"]


BLOCKS = _python_blocks()


def test_the_readme_has_a_runnable_python_example():
    assert any(block.path == "README.md" for block in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=[block.where for block in BLOCKS])
def test_documented_example_runs(block, simulator, tmp_path):
    sim = simulator(*block.options)
    program = tmp_path / "block.py"
    program.write_text(block.text, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zentravo.__file__)))
    result = subprocess.run([sys.executable, str(program), sim.port], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
    assert result.returncode == 0, f"{block.where} exited with {result.returncode}:\n{result.stdout}"
    if block.expected is not None:
        assert result.stdout == block.expected
