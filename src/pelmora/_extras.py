"""What to install for an optional part of pelmora: the packages of one of its extras,
named as pip takes them; and whether a program has imported an optional package.

pelmora is on no package index, so ``pip install 'pelmora[dask]'`` fails for anyone who
installed it from a clone or a wheel; the extra's own packages install from anywhere.
They are read from the installed package's metadata, which pyproject.toml's
``[project.optional-dependencies]`` wrote, so that they are listed in one place."""

from __future__ import annotations

import functools
import re
import shlex
import sys
from typing import Tuple

DISTRIBUTION = "pelmora"


@functools.lru_cache(maxsize=None)
def packages(extra: str) -> Tuple[str, ...]:
    """The requirements of ``extra`` (``'dask[array]'``, ``'matplotlib>=3.5'``); empty
    if the metadata cannot be read (pelmora run from its sources)."""
    # here, not at the top: the command's parsers import this module, and reading
    # metadata brings the email package with it, a sixth of the command's start-up
    from importlib import metadata

    try:
        requires = metadata.requires(DISTRIBUTION) or []
    except metadata.PackageNotFoundError:
        return ()
    marker = re.compile(r"""\bextra\s*==\s*["']""" + re.escape(extra) + r"""["']""")
    found = []
    for line in requires:
        requirement, _, condition = line.partition(";")
        if marker.search(condition):
            found.append(requirement.replace(" ", ""))
    return tuple(found)


def install_hint(extra: str) -> str:
    """``pip install 'dask[array]' distributed ...``: a command that installs the
    packages of ``extra`` whatever way pelmora itself was installed."""
    names = packages(extra)
    if not names:
        return f"install the packages of pelmora's {extra!r} extra (see its pyproject.toml)"
    return "pip install " + " ".join(shlex.quote(name) for name in names)


def loaded(name):
    """The module `name` if a program imported it, else None; nothing is imported.

    Not ``sys.modules.get``: on a free-threaded build that call may take the dict's lock,
    and a daemon thread calling it as the interpreter exits can be parked holding it,
    which hangs the exit; a membership test and a subscript do not lock."""
    if name not in sys.modules:
        return None
    try:
        return sys.modules[name]
    except KeyError:  # removed meanwhile
        return None
