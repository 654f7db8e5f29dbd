"""Checks of the built documentation site, run by scripts/docs.sh after the build.

The site is read from MORVANE_DOCS_HTML (default build/docs/html); screenshots of the pages the
browser opened go to MORVANE_DOCS_CHECK (default build/docs/check), kept there so that a
failure can be looked at.
"""

from __future__ import annotations

import ast
import os
import shutil
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HTML = Path(os.environ.get("MORVANE_DOCS_HTML", ROOT / "build" / "docs" / "html"))
CHECK = Path(os.environ.get("MORVANE_DOCS_CHECK", ROOT / "build" / "docs" / "check"))
EXAMPLES = sorted((ROOT / "docs" / "examples").glob("plot_*.py"))


def example_title(script: Path) -> str:
    """The title sphinx-gallery gives an example's page: its docstring's first line."""
    docstring = ast.get_docstring(ast.parse(script.read_text())) or ""
    return docstring.strip().splitlines()[0]


@pytest.fixture(scope="session")
def html() -> Path:
    if not (HTML / "index.html").is_file():
        pytest.fail(f"no built site at {HTML}: run scripts/docs.sh (or sphinx-build) first")
    return HTML


@pytest.fixture(scope="session")
def browser() -> Iterator[object]:
    """Headless Chromium from Debian's packages, driven by its own chromedriver: the paths are
    given so that selenium never tries to download a browser or a driver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if chromium is None or chromedriver is None:
        pytest.fail("chromium and chromedriver are needed: apt-get install chromium chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1400", "--hide-scrollbars"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(executable_path=chromedriver))
    driver.set_page_load_timeout(30)
    CHECK.mkdir(parents=True, exist_ok=True)
    try:
        yield driver
    finally:
        driver.quit()
