"""The examples in the public docstrings run and print what they say they print.

The documentation pages show these docstrings, so an example that no longer runs, or whose
output has drifted, is a wrong page. The estimator objects are compiled and keep their
docstrings in the type stub, whose examples are run the same way.
"""

import ast
import doctest
import io
from importlib.util import find_spec
from pathlib import Path

import pytest

import pelmora
from pelmora.spectral import confidence

PUBLIC = {name: getattr(pelmora, name) for name in pelmora.__all__}
PUBLIC.update({f"confidence.{f.__name__}": f
               for f in (confidence.equivalent_dof, confidence.interval)})

STUB = Path(find_spec("pelmora.cdensor").origin).with_name("cdensor.pyi")

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def _run(tests):
    """Runs the doctests; returns (examples run, report of the failures)."""
    out = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    for test in tests:
        runner.run(test, out=out.write)
    results = runner.summarize(verbose=False)
    return results.attempted, results.failed, out.getvalue()


def _stub_docstrings():
    """(qualified name, docstring, line) of every class and member in the stub."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        yield cls.name, ast.get_docstring(cls, clean=False), cls.lineno
        for member in cls.body:
            if isinstance(member, ast.FunctionDef):
                yield (f"{cls.name}.{member.name}", ast.get_docstring(member, clean=False),
                       member.lineno)


def _stub_class_tests(name):
    parser = doctest.DocTestParser()
    tests = []
    for qualified, doc, line in _stub_docstrings():
        if doc and qualified.split(".")[0] == name:
            tests.append(parser.get_doctest(doc, {}, qualified, str(STUB), line))
    return tests


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_public_docstring_examples_run(name):
    # A fresh namespace for each object, as a reader who copies one example has.
    tests = doctest.DocTestFinder(recurse=True).find(PUBLIC[name], name, globs={})
    attempted, failed, report = _run(tests)
    assert attempted > 0, f"{name}'s docstring has no example"
    assert failed == 0, report


@pytest.mark.parametrize("name", ["CDensor", "CDensor32"])
def test_estimator_stub_examples_run(name):
    attempted, failed, report = _run(_stub_class_tests(name))
    assert attempted > 0, f"the stub's {name} has no example"
    assert failed == 0, report
