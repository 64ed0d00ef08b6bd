"""``.. stubclass:: pelmora.cdensor.CDensor``: a class of a compiled module, documented
from the module's type stub.

The estimator objects are C++ and carry no docstrings at run time; their stub
(``cdensor.pyi``, which type checkers and editors read) holds the docstrings and the
signatures, so the pages render those. Defaults in a stub are ``...``; the signature
shown takes each default from the docstring's parameter type (``rate : float,
default: 1.0``), where the reader sees it too.
"""

import ast
import importlib.util
import re
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from numpydoc.docscrape_sphinx import SphinxDocString
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

_DEFAULT = re.compile(r"default[:=]?\s+(.+)$")


def stub_path(module):
    """The ``.pyi`` beside an installed extension module."""
    spec = importlib.util.find_spec(module)
    if spec is None or spec.origin is None:
        raise ValueError(f"module {module} is not installed")
    return Path(spec.origin).with_name(module.rsplit(".", 1)[-1] + ".pyi")


def stub_class(module, name):
    tree = ast.parse(stub_path(module).read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            return node
    raise ValueError(f"the stub of {module} has no class {name}")


def _rendered(doc):
    return str(SphinxDocString(doc or "", config={"show_class_members": False}))


def _signature(func, doc):
    """(a, b=1.0, /) from the stub's arguments, without annotations, defaults taken
    from the docstring."""
    defaults = {}
    for section in ("Parameters", "Other Parameters"):
        for p in SphinxDocString(doc or "", config={})[section]:
            found = _DEFAULT.search(p.type)
            if found:
                defaults[p.name] = found.group(1)
    args = func.args
    positional = args.posonlyargs + args.args
    if positional and positional[0].arg == "self":
        positional = positional[1:]
        only = max(len(args.posonlyargs) - 1, 0)
    else:
        only = len(args.posonlyargs)
    parts = []
    for i, a in enumerate(positional):
        parts.append(f"{a.arg}={defaults[a.arg]}" if a.arg in defaults else a.arg)
        if only and i == only - 1:
            parts.append("/")
    return "(" + ", ".join(parts) + ")"


def _indented(text, by):
    pad = " " * by
    return [pad + line if line.strip() else "" for line in text.splitlines()]


def _is_property(node):
    return any(ast.unparse(d) == "property" for d in node.decorator_list)


class StubClass(SphinxDirective):
    required_arguments = 1

    def run(self):
        dotted = self.arguments[0]
        module, name = dotted.rsplit(".", 1)
        node = stub_class(module, name)
        self.env.note_dependency(str(stub_path(module)))
        methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        class_doc = ast.get_docstring(node)
        init = methods.get("__init__")
        signature = _signature(init, class_doc) if init is not None else ""
        lines = [f".. py:class:: {name}{signature}", f"   :module: {module}", ""]
        lines += _indented(_rendered(class_doc), 3)
        for member in node.body:
            if not isinstance(member, ast.FunctionDef) or member.name.startswith("_"):
                continue
            doc = ast.get_docstring(member)
            lines.append("")
            if _is_property(member):
                lines += [f"   .. py:property:: {member.name}",
                          f"      :type: {ast.unparse(member.returns)}", ""]
            else:
                lines += [f"   .. py:method:: {member.name}{_signature(member, doc)}", ""]
            lines += _indented(_rendered(doc), 6)
        content = StringList(lines, source=str(stub_path(module)))
        section = nodes.container()
        nested_parse_with_titles(self.state, content, section)
        return section.children


def setup(app):
    app.add_directive("stubclass", StubClass)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
