"""scikit-image's own random_walker tests (test_random_walker.py beside this file, pinned from
its source distribution: its wheels ship no tests) run against morvane.random_walker.

The module is run unchanged. It binds ``random_walker`` from skimage.segmentation when it is
imported; every test here finds that name in the module's globals at call time, so a fixture
puts morvane's function there for the test's duration and scikit-image's stays in place for
every other module of the session (test_pkg_clients.py compares the two).

The warnings those tests expect are scikit-image's own (scipy's cg, its "cg" mode without
UMFPACK, its texts for probabilities out of range and for nothing left to segment); morvane
warns in its own words, asserted in test_pkg_clients.py. scikit-image's switch
SKIMAGE_TEST_STRICT_WARNINGS=0 lets its ``expected_warnings`` check the results without
matching its texts. The differences that random_walker's docstring documents are strict
expected failures: a test of them that starts passing fails the run.
"""

import importlib.util
from pathlib import Path

import pytest

import morvane

HERE = Path(__file__).parent

# Without scikit-image (the 'clients' extra) the module cannot even be imported.
collect_ignore = [] if importlib.util.find_spec("skimage") else ["test_random_walker.py"]

DIFFERENCES = {
    "test_bad_inputs": (
        "morvane.random_walker takes data of any number of spatial dimensions (1-D and 5-D "
        "included), where scikit-image accepts 2-D and 3-D only"
    ),
    "test_empty_labels": (
        "labels without a marker raise ValueError in morvane's words ('labels has no marker: give "
        "at least one pixel a positive label'), not scikit-image's 'No seeds provided'"
    ),
    "test_trivial_cases": (
        "with no pixel left to label, scikit-image hands back its labels as given (the probabilities "
        "as masks stacked along a last axis, unreachable pixels -1); morvane treats the case as any "
        "other: probabilities of shape (labels, ...), unreachable pixels 0"
    ),
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.parent == HERE and item.originalname in DIFFERENCES:
            item.add_marker(pytest.mark.xfail(strict=True, reason=DIFFERENCES[item.originalname]))


@pytest.fixture(autouse=True)
def morvane_in_place_of_scikit_image(request, monkeypatch):
    monkeypatch.setattr(request.module, "random_walker", morvane.random_walker)
    monkeypatch.setenv("SKIMAGE_TEST_STRICT_WARNINGS", "0")
