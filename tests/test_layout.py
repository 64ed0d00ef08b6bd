"""The package's modules import each other without a circle, so that each can be read,
and imported, after the ones it uses; so do its packages, the estimator core (``core``)
at the bottom, importing none of the others; the command line's modules import
pelmora's own code at their top, where the map of who uses whom can be read, except the
library's heavy modules (SciPy, the native engine), which a command imports when it runs."""

import ast
import re
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent / "src" / "pelmora"
GUIDE = SOURCE.parent.parent / "docs" / "adding-an-estimator.rst"


def module_name(path, root):
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def loading(tree):
    """The statements run when a module loads: its own, and those of a try at its top (an
    import guarded against Ctrl-C, say)."""
    return list(tree.body) + [s for node in tree.body if isinstance(node, ast.Try)
                              for s in node.body]


def import_graph(root, top_only=False, outside=()):
    """{module: the package's modules it imports}, from every import statement of every
    module under root, at its top or inside a function (at its top alone with
    ``top_only``; the packages named in ``outside`` are kept too). ``from package import
    name`` counts as importing the submodule when there is one (a .py file, or a compiled
    module's file or folder of sources), else the package."""
    files = {module_name(p, root): p for p in root.rglob("*.py")}

    def submodule(package, name):
        folder = root.parent.joinpath(*package.split("."))
        return (folder / name).is_dir() or any(folder.glob(f"{name}.*"))

    graph = {}
    for module, path in files.items():
        package = module if path.name == "__init__.py" else module.rpartition(".")[0]
        targets = set()
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        for node in loading(tree) if top_only else ast.walk(tree):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                    base = ".".join(anchor + ([base] if base else []))
                for alias in node.names:
                    whole = f"{base}.{alias.name}"
                    targets.add(whole if submodule(base, alias.name) else base)
        graph[module] = {t for t in targets
                         if any(t == name or t.startswith(name + ".")
                                for name in (root.name, *outside))}
    return graph


def import_cycles(graph):
    """The strongly connected groups of more than one module, or of one that imports
    itself, each sorted (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in graph.get(v, ()):
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def test_the_checker_finds_cycles_through_functions_and_relative_imports(tmp_path):
    package = tmp_path / "pkg"
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "native").mkdir()  # a compiled module's sources: not a .py file
    (package / "sub" / "__init__.py").write_text("from pkg import native\n")
    (package / "sub" / "a.py").write_text("def f():\n    from . import b\n")
    (package / "sub" / "b.py").write_text("from ..sub.c import g\n")
    (package / "sub" / "c.py").write_text("import pkg.sub.a\ng = 1\n")
    (package / "d.py").write_text("import numpy\nfrom pkg.sub import a\n")
    graph = import_graph(package)
    assert graph["pkg.sub"] == {"pkg.native"}
    assert graph["pkg.d"] == {"pkg.sub.a"}
    assert import_cycles(graph) == [["pkg.sub.a", "pkg.sub.b", "pkg.sub.c"]]


@pytest.mark.skipif(not SOURCE.is_dir(), reason="needs the source tree")
def test_no_import_cycle():
    graph = import_graph(SOURCE)
    assert "pelmora.cli.options" in graph["pelmora.cli.psd"]  # the statements were read
    assert import_cycles(graph) == []


def package_graph(graph, root_name):
    """{package: the other packages its modules import}, a package being a module's
    first name below root_name (pelmora.core.setup is in "core"); modules right under
    root_name (pelmora.plans, the native pelmora._engine) are packages of their own."""
    def package(module):
        parts = module.split(".")
        return parts[1] if len(parts) > 1 else root_name

    packages = {}
    for module, targets in graph.items():
        packages.setdefault(package(module), set()).update(
            package(t) for t in targets if package(t) != package(module))
    return packages


# What the estimator core may use: the native engine and the optional-extras hints.
CORE_MAY_IMPORT = {"_engine", "_extras"}


def test_the_package_checker_sees_a_cycle_between_packages(tmp_path):
    package = tmp_path / "pkg"
    for folder in ("core", "spectral", "sums"):
        (package / folder).mkdir(parents=True)
        (package / folder / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "spectral" / "welch.py").write_text("from pkg.sums import chunked\n")
    (package / "sums" / "chunked.py").write_text("from pkg.spectral import shared\n")
    (package / "spectral" / "shared.py").write_text("from pkg.core import setup\n")
    (package / "core" / "setup.py").write_text("")
    graph = import_graph(package)
    assert import_cycles(graph) == []  # no module imports itself round a circle...
    packages = package_graph(graph, "pkg")
    assert import_cycles(packages) == [["spectral", "sums"]]  # ...but two packages do
    assert packages["core"] == set()


@pytest.mark.skipif(not SOURCE.is_dir(), reason="needs the source tree")
def test_no_import_cycle_between_packages():
    packages = package_graph(import_graph(SOURCE), SOURCE.name)
    assert {"core", "spectral", "sums", "cli", "io"} <= set(packages)
    assert import_cycles(packages) == []


@pytest.mark.skipif(not SOURCE.is_dir(), reason="needs the source tree")
def test_the_core_imports_no_other_package():
    packages = package_graph(import_graph(SOURCE), SOURCE.name)
    assert packages["core"] - CORE_MAY_IMPORT == set()


def heavy_modules(root):
    """The package's modules that import SciPy or a native module (a folder of sources
    under root) as they load, themselves or through the package's modules they load."""
    graph = {m: {"scipy" if t.split(".")[0] == "scipy" else t for t in targets}
             for m, targets in import_graph(root, top_only=True, outside=("scipy",)).items()}
    heavy = {f"{root.name}.{p.name}" for p in root.iterdir() if p.is_dir()
             and not (p / "__init__.py").exists() and not p.name.startswith("__")}
    heavy.add("scipy")
    while True:
        more = {m for m, targets in graph.items() if targets & heavy} - heavy
        if not more:
            return heavy - {"scipy"}
        heavy |= more


def test_the_heavy_modules_are_found_through_the_modules_they_load(tmp_path):
    package = tmp_path / "pkg"
    (package / "native").mkdir(parents=True)
    (package / "__init__.py").write_text("def later():\n    from pkg import b\n")
    (package / "a.py").write_text("from pkg import native\n")
    (package / "b.py").write_text("try:\n    import pkg.a\nexcept KeyboardInterrupt:\n"
                                  "    pass\n")
    (package / "c.py").write_text("import scipy.signal\n")
    (package / "d.py").write_text("import numpy\ndef f():\n    import scipy\n")
    assert heavy_modules(package) == {"pkg.native", "pkg.a", "pkg.b", "pkg.c"}


@pytest.mark.skipif(not SOURCE.is_dir(), reason="needs the source tree")
@pytest.mark.parametrize("folder", ["cli", "io"])
def test_command_line_modules_import_the_package_at_their_top(folder):
    # The command parses its arguments before it imports SciPy and the native engine
    # (tests/test_cli_startup.py): the command line imports the modules that load them
    # inside the functions that use them, once cli.options.exit_status has imported the
    # library on the main thread; io, which the parsers use, imports none of them.
    heavy = heavy_modules(SOURCE) if folder == "cli" else set()
    assert "pelmora.core.setup" in heavy_modules(SOURCE)
    late = []
    for path in sorted((SOURCE / folder).glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        graph_of_one = import_graph(SOURCE)[module_name(path, SOURCE)]
        top = set(map(id, loading(tree)))
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)) and id(node) not in top:
                if isinstance(node, ast.ImportFrom):
                    # ``from pelmora.spectral import confidence`` loads the submodule
                    names = {f"{node.module}.{alias.name}" for alias in node.names}
                    names = (names & graph_of_one) or {node.module or ""}
                else:
                    names = {alias.name for alias in node.names}
                names = {n for n in names if n.split(".")[0] == "pelmora"}
                if getattr(node, "level", 0) or not names <= heavy:
                    late.append(f"{path.name}:{node.lineno}")
    assert late == []


def named_paths(text):
    """The repository paths a page names as literals (``engine/x.hpp``): those with a
    folder and a file's suffix."""
    return sorted(set(re.findall(r"``((?:[\w.-]+/)+[\w.-]+\.\w+)``", text)))


def test_the_path_reader_finds_only_paths():
    assert named_paths("``src/a.py`` and ``b.py``, ``c/d.cpp`` ``x``; ``src/a.py``") == \
        ["c/d.cpp", "src/a.py"]


@pytest.mark.skipif(not GUIDE.is_file(), reason="needs the source tree")
def test_the_guide_to_adding_an_estimator_names_files_that_exist():
    paths = named_paths(GUIDE.read_text(encoding="utf-8"))
    assert len(paths) > 20  # the page was read
    assert [p for p in paths if not (GUIDE.parent.parent / p).is_file()] == []
