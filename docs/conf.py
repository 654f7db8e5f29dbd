"""Sphinx configuration of morvane's documentation.

The site is built from the installed package (`scripts/docs.sh` builds it with warnings as
errors): the guide pages of this folder, the API reference from the docstrings, the command
line from the installed `morvane` command's own help, docs/architecture.md through MyST, and
the gallery of docs/examples, whose scripts run while the site builds so that every figure
comes from the code beside it.
"""

from __future__ import annotations

import os
from typing import Any

import _morvane
import morvane

project = "morvane"
author = "the morvane developers"
copyright = "2026, the morvane developers"
release = morvane.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx.ext.doctest",
    "sphinx.ext.viewcode",
    "sphinx_gallery.gen_gallery",
    "sphinxcontrib.programoutput",
    "myst_parser",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# The gallery's sources are read by sphinx-gallery, which writes the pages of auto_examples;
# the tests of the built site are not pages.
exclude_patterns = ["examples", "tests", "_build"]

# `name` in a docstring is a cross-reference when it names a documented object and code
# otherwise (docstrings also quote expressions such as `morvane.factorize(A, config)`).
default_role = "py:obj"
nitpicky = False

html_theme = "furo"
html_title = f"morvane {release}"
html_static_path: list[str] = []

# ---- API reference ------------------------------------------------------------------------
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
python_maximum_signature_line_length = 88

# The docstrings are numpydoc's sections (Parameters, Returns, Raises, See Also, Examples).
# autodoc's `:members:` lists each class's members already; numpydoc's own tables of them
# would list them twice.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# The Attributes section is a list like Parameters: the attributes that are also documented
# members (properties) then have one description each, not two.
numpydoc_attributes_as_param_list = True

# ---- Markdown pages (docs/architecture.md) -----------------------------------------------
myst_heading_anchors = 3

# ---- The command line ---------------------------------------------------------------------
# argparse wraps its help to the terminal's width; a fixed width makes the page the same
# wherever it is built. The commands run from the environment that builds the docs, so the
# page shows the installed tool's help, exactly as a user sees it.
os.environ["COLUMNS"] = "80"
programoutput_use_ansi = False

# ---- The gallery --------------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    # Every example runs on every build, changed or not: a figure in the gallery is always one
    # that its code made with the package as it is now.
    "filename_pattern": r"/plot_",
    "run_stale_examples": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "remove_config_comments": True,
    "download_all_examples": False,
    "show_memory": False,
    # An example that raises fails the build instead of leaving a page without its figure.
    "only_warn_on_example_error": False,
}

# ---- Doctests (`sphinx-build -b doctest`): the guide's code and the docstrings' examples ---
doctest_global_setup = "import numpy as np\nimport morvane"


def _extension_reexport(app: Any, env: Any, node: Any, contnode: Any) -> Any:
    """Resolve `morvane.X` for the names the package re-exports from the extension unchanged.

    The API reference describes those objects once, under the extension module `_morvane` that
    defines them; `morvane.Backend` and `_morvane.Backend` are the same object, so a reference
    to either should land on that one description. `morvane.Config` and `morvane.factorize` are
    the package's own, documented under `morvane`.
    """
    if node.get("refdomain") != "py":
        return None
    target = node.get("reftarget", "")
    if not target.startswith("morvane."):
        return None
    name = target.removeprefix("morvane.")
    head = name.split(".")[0]
    if head not in _morvane.__all__ or getattr(morvane, head, None) is not getattr(_morvane, head):
        return None
    domain = env.get_domain("py")
    return domain.resolve_xref(
        env, node["refdoc"], app.builder, node["reftype"], f"_morvane.{name}", node, contnode
    )


def setup(app: Any) -> dict[str, Any]:
    app.connect("missing-reference", _extension_reexport)
    return {"parallel_read_safe": True}
