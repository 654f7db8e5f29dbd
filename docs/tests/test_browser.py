"""The built pages render in a real browser: headless Chromium opens them from disk, as a reader
who downloaded the site would, and checks the title, a known heading, that every figure loaded
(a broken link to an image still leaves an <img> in the HTML, with no size), and that no script
failed. A screenshot of each page is kept in build/docs/check/."""

from __future__ import annotations

import pytest

from conftest import CHECK, EXAMPLES, example_title

# Figures are below the fold: they may load only once scrolled to, so each gets this long.
IMAGE_SECONDS = 10


def open_page(browser, path, name):
    browser.get_log("browser")  # drop what earlier pages logged
    browser.get(path.as_uri())
    browser.save_screenshot(str(CHECK / f"{name}.png"))


def script_errors(browser):
    """SEVERE console entries, except resources on other hosts: the site links MathJax from
    its CDN, which a machine without the internet cannot reach (pages still render, with the
    formulas as source). A missing local file or a failed script is reported."""
    errors = []
    for entry in browser.get_log("browser"):
        message = entry["message"]
        remote = message.startswith(("http://", "https://")) and "Failed to load resource" in message
        if entry["level"] == "SEVERE" and not remote:
            errors.append(message)
    return errors


def plain(text):
    """Text with Sphinx's typographic apostrophes made plain again."""
    return text.replace("\u2019", "'")


def heading(browser):
    from selenium.webdriver.common.by import By

    return plain(browser.find_element(By.CSS_SELECTOR, "article h1").text)


def figures_loaded(browser):
    """(loaded, total) over the page's gallery figures, each scrolled into view and waited for."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    images = browser.find_elements(By.CSS_SELECTOR, "img.sphx-glr-single-img, img.sphx-glr-multi-img")
    loaded = 0
    for image in images:
        browser.execute_script("arguments[0].scrollIntoView();", image)
        try:
            WebDriverWait(browser, IMAGE_SECONDS).until(
                lambda _: browser.execute_script(
                    "return arguments[0].complete && arguments[0].naturalWidth > 0;", image
                )
            )
            loaded += 1
        except TimeoutException:
            pass
    return loaded, len(images)


def test_the_index_renders(html, browser):
    open_page(browser, html / "index.html", "index")
    assert browser.title.startswith("morvane")
    assert heading(browser).startswith("morvane")
    assert "Fast preconditioners for graph Laplacian and SDDM systems" in browser.page_source
    # The table of contents reaches every part of the site.
    for link in ("Quick start", "Gallery", "API reference", "Command line", "Architecture"):
        assert link in browser.page_source
    assert script_errors(browser) == []


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_a_gallery_example_renders_with_its_figures(html, browser, script):
    title = example_title(script)
    open_page(browser, html / "auto_examples" / f"{script.stem}.html", script.stem)
    assert plain(browser.title).startswith(title)
    assert heading(browser).startswith(title)
    loaded, total = figures_loaded(browser)
    assert total > 0 and loaded == total
    assert script_errors(browser) == []
