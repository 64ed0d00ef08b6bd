"""Sphinx configuration of pelmora's documentation (`make docs`).

The pages document the installed package (`make docs` installs it first), so what they
show is what `import pelmora` gives.
"""

import os
import sys
from pathlib import Path

import pelmora

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "pelmora"
author = "the pelmora developers"
copyright = "the pelmora developers, GPL-3.0-or-later"
version = release = pelmora.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "stubdoc",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext"]
# Every cross-reference inside these pages must resolve; names of other projects
# (NumPy, SciPy, dask, xarray) are written as literals or left unlinked.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|scipy|dask|xarray|distributed)(\..*)?"),
    (r"py:class", r"(array_like|array|ndarray|optional|callable|function|str|int|float|"
                  r"bool|tuple|None|object|dtype|data-type|sequence|iterable|NDArray)"),
]

# The functions' docstrings are in NumPy's format; numpydoc turns them into pages.
autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The benchmark results that `make bench` writes are Markdown files beside these pages.
myst_heading_anchors = 2
suppress_warnings = ["myst.header"]

# The gallery runs every example in examples/ (each takes a few seconds at most) and
# shows its printed output and its figures.
sphinx_gallery_conf = {
    "examples_dirs": str(DOCS.parent / "examples"),
    "gallery_dirs": "gallery",
    "filename_pattern": r".*\.py$",
    "within_subsection_order": "FileNameSortKey",
    "write_computation_times": False,
    "download_all_examples": False,
    "abort_on_example_error": True,
    "remove_config_comments": True,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "capture_repr": (),
}
os.environ.setdefault("MPLBACKEND", "Agg")

html_theme = "furo"
html_title = f"pelmora {release}"
html_show_sourcelink = False
