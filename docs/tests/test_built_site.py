"""The built site holds what it promises: every public name in the API reference, the installed
command's help on the command-line page, every gallery example's page with its figures."""

from __future__ import annotations

import html as html_text
import os
import re
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import _morvane
import morvane
import morvane.petsc
import morvane.problems
from conftest import EXAMPLES


def inventory(html: Path) -> set[str]:
    """The names of the Python objects the site documents, from its objects.inv (four header
    lines, then zlib-compressed lines "name domain:role priority uri display-name")."""
    raw = (html / "objects.inv").read_bytes()
    body = raw.split(b"\n", 4)[4]
    names = set()
    for line in zlib.decompress(body).decode().splitlines():
        name, role = line.split(" ", 2)[:2]
        if role.startswith("py:"):
            names.add(name)
    return names


def page_text(path: Path) -> str:
    """A page's visible text with runs of whitespace collapsed: tags dropped, entities decoded."""
    text = re.sub(r"<[^>]+>", "", path.read_text())
    return " ".join(html_text.unescape(text).split())


def test_every_public_name_is_in_the_api_reference(html):
    documented = inventory(html)
    # The package re-exports the extension's names; they are described under _morvane.
    missing = [f"morvane.{name}" for name in morvane.__all__
               if f"morvane.{name}" not in documented and f"_morvane.{name}" not in documented]
    missing += [f"_morvane.{name}" for name in _morvane.__all__ if f"_morvane.{name}" not in documented]
    for module in (morvane.problems, morvane.petsc):
        missing += [f"{module.__name__}.{name}" for name in module.__all__
                    if f"{module.__name__}.{name}" not in documented]
    assert missing == []


def test_the_api_reference_documents_no_name_the_package_lacks(html):
    # A name that left the package (a class merged into another, a function moved to the
    # extension) must leave the reference too, or the site describes what no import finds.
    # autodoc also records each class under its defining private module (morvane._solve.X, its
    # canonical name); those are where the public names live, not names of their own.
    top_level = {name.split(".")[1] for name in inventory(html) if name.startswith("morvane.")}
    stale = sorted(name for name in top_level if not name.startswith("_") and not hasattr(morvane, name))
    assert stale == []


@pytest.mark.parametrize("command", [[], ["solve"], ["bench"]], ids=["morvane", "solve", "bench"])
def test_the_command_line_page_shows_the_installed_commands_help(html, command):
    # The page runs the installed command while it builds; its help, rendered at the same
    # width, must appear there line for line (whitespace aside).
    env = dict(os.environ, COLUMNS="80")
    help_text = subprocess.run([sys.executable, "-m", "morvane", *command, "--help"], env=env,
                               capture_output=True, text=True, check=True).stdout
    assert help_text.startswith("usage: morvane")
    assert " ".join(help_text.split()) in page_text(html / "cli.html")


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_every_gallery_example_has_a_page_with_its_figures(html, script):
    page = html / "auto_examples" / f"{script.stem}.html"
    assert page.is_file()
    sources = re.findall(r'<img [^>]*src="([^"]+)"', page.read_text())
    figures = [s for s in sources if f"sphx_glr_{script.stem}_" in s]
    assert figures, "the example made no figure"
    for src in figures:
        assert (page.parent / src).stat().st_size > 0
