"""The type stubs' docstrings are the module's own, so help() and an editor say the same."""

import ast
import os
import re

import zentravo
from zentravo import _zentravo

STUBS = os.path.join(os.path.dirname(zentravo.__file__), "_zentravo.pyi")


def _words(text):
    return re.sub(r"\s+", " ", text or "").strip()


def _documented(body, owner, prefix=""):
    """(name, stub docstring, runtime docstring) of each documented class and function."""
    for node in body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            continue
        target = getattr(owner, node.name, None)
        stub = ast.get_docstring(node)
        if stub is not None:
            yield prefix + node.name, stub, getattr(target, "__doc__", None)
        if isinstance(node, ast.ClassDef) and target is not None:
            yield from _documented(node.body, target, prefix + node.name + ".")


def test_every_stub_docstring_is_the_modules():
    with open(STUBS, encoding="utf-8") as stubs:
        tree = ast.parse(stubs.read())
    entries = list(_documented(tree.body, _zentravo))
    assert any(name == "Servo.read_status" for name, _, _ in entries)
    # pybind11 puts the signature (and for overloads, each one's) before the text.
    differing = [name for name, stub, runtime in entries if _words(stub) not in _words(runtime)]
    assert differing == []
