"""The type stubs of pelmora.cdensor: mypy accepts correct use, reports misuse,
and the stubs name what the module really has."""

import ast
import re
import subprocess
import sys
import textwrap
import types
from importlib.util import find_spec
from pathlib import Path

import numpy as np
import pytest

from pelmora import cdensor

STUB = Path(find_spec("pelmora.cdensor").origin).with_name("cdensor.pyi")

GOOD = """\
    from typing import Tuple
    import numpy as np
    from numpy.typing import NDArray
    from typing_extensions import assert_type
    from pelmora.cdensor import CDensor, CDensor32

    d = CDensor(Nft=256, rate=1000.0, window=("kaiser", 8.0), step=0.25, threads=2)
    r = CDensor(None, 10.0, 1000, "hann", 0.5, 1, np.float64)
    e = CDensor32(Nft=256, rate=48000, dtype="float32")
    x = np.zeros(1000)
    x32 = np.zeros(1000, dtype=np.float32)
    assert_type(d.psd(x), NDArray[np.float64])
    assert_type(d.psd([0.0] * 300), NDArray[np.float64])
    assert_type(d.cross(x, Y=x), Tuple[NDArray[np.float64], NDArray[np.float64],
                                       NDArray[np.complex128]])
    assert_type(e.psd(x32), NDArray[np.float32])
    assert_type(e.cross(X=x32, Y=x32), Tuple[NDArray[np.float32], NDArray[np.float32],
                                             NDArray[np.complex64]])
    assert_type(e.f, NDArray[np.float64])
    sizes: Tuple[int, int, int, int] = (d.Nft, d.Nout, d.Nstep, d.Navg)
    rate: float = r.rate
    flag: bool = e.is_complex
"""

# (misuse, fragment of mypy's report)
MISUSES = [
    ("d.Nft = 512", 'Property "Nft" defined in "CDensor" is read-only'),
    ("e.Navg = 0", 'Property "Navg" defined in "CDensor32" is read-only'),
    ("d.psd(X=x)", 'Unexpected keyword argument "X" for "psd"'),
    ("d.cross(x)", 'Missing positional argument "Y"'),
    ("CDensor(nft=8)", 'Unexpected keyword argument "nft"'),
    ("e.psd(x)", 'Argument 1 to "psd" of "CDensor32" has incompatible type'),
    ("d.cross(x32, x32)", 'Argument 1 to "cross" of "CDensor" has incompatible type'),
    ("p32: NDArray[np.float32] = d.psd(x)", "Incompatible types in assignment"),
    ("d.window", '"CDensor" has no attribute "window"'),
    ("pxx, pxy = d.cross(x, x)", "Too many values to unpack"),
]

MISUSE_HEAD = """\
import numpy as np
from numpy.typing import NDArray
from pelmora.cdensor import CDensor, CDensor32
d = CDensor(Nft=8)
e = CDensor32(Nft=8)
x = np.zeros(8)
x32 = np.zeros(8, dtype=np.float32)
"""


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory, pytestconfig):
    work = tmp_path_factory.mktemp("typing")
    (work / "good.py").write_text(textwrap.dedent(GOOD))
    (work / "misuse.py").write_text(MISUSE_HEAD + "".join(m + "\n" for m, _ in MISUSES))
    cache = pytestconfig.cache.mkdir("mypy") if pytestconfig.cache else work / "cache"
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(cache), "good.py", "misuse.py"],
        cwd=work, capture_output=True, text=True, timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    return proc.stdout


def test_stub_and_marker_are_installed():
    assert STUB.is_file() and STUB.with_name("py.typed").is_file()


def test_mypy_accepts_correct_use(mypy_report):
    assert [ln for ln in mypy_report.splitlines() if ln.startswith("good.py")] == []


@pytest.mark.parametrize("misuse,message", MISUSES, ids=[m for m, _ in MISUSES])
def test_mypy_reports_misuse(mypy_report, misuse, message):
    line = MISUSE_HEAD.count("\n") + 1 + [m for m, _ in MISUSES].index(misuse)
    errors = [ln for ln in mypy_report.splitlines()
              if ln.startswith(f"misuse.py:{line}: error:")]
    assert any(message in ln for ln in errors), mypy_report


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls_node):
    props, methods = {}, {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            (props if "property" in decorators else methods)[node.name] = node
    return props, methods


CLASSES = [(cdensor.CDensor, np.float64, np.complex128),
           (cdensor.CDensor32, np.float32, np.complex64)]


def test_stub_classes_match_the_module():
    public = {n for n in dir(cdensor) if isinstance(getattr(cdensor, n), type)}
    assert set(stub_classes()) == public == {"CDensor", "CDensor32"}


@pytest.mark.parametrize("cls,real,cplx", CLASSES, ids=["CDensor", "CDensor32"])
def test_stub_signatures_match_runtime(cls, real, cplx):
    props, methods = stub_members(stub_classes()[cls.__name__])

    # properties: the same names, read-only, values of the stated type
    runtime_props = {n for n, v in vars(cls).items()
                     if isinstance(v, types.GetSetDescriptorType)}
    assert set(props) == runtime_props
    est = cls(Nft=64, rate=1000.0)
    python_types = {"int": int, "float": float, "bool": bool}
    for name, node in props.items():
        value = getattr(est, name)
        annotation = ast.unparse(node.returns)
        if annotation in python_types:
            assert type(value) is python_types[annotation], name
        else:
            assert value.dtype == np.dtype(re.search(r"np\.(\w+)", annotation)[1]), name
        with pytest.raises(AttributeError):
            setattr(est, name, value)

    # methods: every public one in the stub, and nothing more
    runtime_methods = {n for n in dir(cls)
                       if not n.startswith("_") and n not in runtime_props}
    assert {n for n in methods if not n.startswith("_")} == runtime_methods

    # constructor: every stub keyword in the stub's order, each with a default
    init = methods["__init__"].args
    names = [a.arg for a in init.args[1:]]
    assert names == ["Nft", "rbw", "rate", "window", "step", "threads", "dtype"]
    assert len(init.defaults) == len(names)
    values = dict(Nft=64, rbw=None, rate=1000.0, window="hann", step=0.25, threads=2,
                  dtype=real)
    by_keyword = cls(**values)
    by_position = cls(*values.values())
    for e in (by_keyword, by_position):
        assert (e.Nft, e.Nstep, e.rate) == (64, 16, 1000.0)
    assert cls(rbw=100.0, rate=1000.0).Nft == 10  # Nft defaults to None

    # psd: X positional only, in the stub and at runtime; cross by keyword
    x = np.zeros(64, dtype=real)
    psd, cross = methods["psd"].args, methods["cross"].args
    assert [a.arg for a in psd.posonlyargs] == ["self", "X"] and psd.args == []
    with pytest.raises(TypeError):
        est.psd(X=x)
    assert [a.arg for a in cross.args] == ["self", "X", "Y"]

    # return types: the dtypes the stub names, in order
    def stub_dtypes(node):
        return [np.dtype(t) for t in re.findall(r"np\.(\w+)", ast.unparse(node.returns))]

    assert stub_dtypes(methods["psd"]) == [est.psd(x).dtype] == [np.dtype(real)]
    got = est.cross(X=x, Y=x)
    assert stub_dtypes(methods["cross"]) == [a.dtype for a in got] == [
        np.dtype(real), np.dtype(real), np.dtype(cplx)]
