"""Other projects' own tests of their functions, run against morvane's.

scikit-image's random_walker tests (test_random_walker.py beside this file, pinned from its
source distribution: its wheels ship no tests) run against morvane.random_walker.

The module is run unchanged. It binds ``random_walker`` from skimage.segmentation when it is
imported; every test here finds that name in the module's globals at call time, so a fixture
puts morvane's function there for the test's duration and scikit-image's stays in place for
every other module of the session (test_pkg_clients.py compares the two).

The warnings those tests expect are scikit-image's own (scipy's cg, its "cg" mode without
UMFPACK, its texts for probabilities out of range and for nothing left to segment); morvane
warns in its own words, asserted in test_pkg_clients.py. scikit-image's switch
SKIMAGE_TEST_STRICT_WARNINGS=0 lets its ``expected_warnings`` check the results without
matching its texts.

scikit-learn's spectral-embedding tests (its wheel ships them; test_sklearn_embedding.py
collects them) run with morvane.spectral_embedding in the place of scikit-learn's
eigen_solver="amg" (PyAMG-preconditioned LOBPCG); the other solvers stay scikit-learn's, so its
comparisons of "amg" against "arpack" compare morvane against ARPACK.

The differences that the functions' docstrings document are strict expected failures: a test of
them that starts passing fails the run.
"""
import importlib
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


# scikit-learn's tests of what morvane.spectral_embedding does differently by design:
# (test, the parameters that select its cases or None for all, the failure, why).
SPECTRAL_DIFFERENCES = [
    ("test_fallback_amg", None, pytest.fail.Exception,
     "morvane takes a dense affinity as a graph, and solves a small graph with a dense solver without "
     "a warning; scikit-learn's 'amg' turns to ARPACK in both cases with a RuntimeWarning"),
    ("test_spectral_eigen_tol_auto", {"solver": "amg"}, AssertionError,
     "the test watches scikit-learn's module's own reference to lobpcg, which morvane's function does "
     "not call (test_pkg_eigenmaps checks that eigen_tol='auto' reaches scipy's lobpcg as tol=None)"),
]


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.parent != HERE:
            continue
        if item.path.name == "test_random_walker.py" and item.originalname in DIFFERENCES:
            item.add_marker(pytest.mark.xfail(strict=True, reason=DIFFERENCES[item.originalname]))
        if item.path.name == "test_sklearn_embedding.py":
            params = getattr(getattr(item, "callspec", None), "params", {})
            for name, selected, failure, reason in SPECTRAL_DIFFERENCES:
                if item.originalname == name and all(params.get(k) == v for k, v in (selected or {}).items()):
                    item.add_marker(pytest.mark.xfail(strict=True, raises=failure, reason=reason))


@pytest.fixture(autouse=True)
def morvane_in_place_of_scikit_image(request, monkeypatch):
    if request.path.name != "test_random_walker.py":
        return
    monkeypatch.setattr(request.module, "random_walker", morvane.random_walker)
    monkeypatch.setenv("SKIMAGE_TEST_STRICT_WARNINGS", "0")


@pytest.fixture(autouse=True)
def morvane_for_amg(request, monkeypatch):
    """scikit-learn's spectral_embedding and SpectralEmbedding both call the module's
    _spectral_embedding, which picks the solver: with "amg" the call goes to morvane, with the
    remaining arguments (all keywords) as they are."""
    if request.path.name != "test_sklearn_embedding.py":
        return
    from morvane._eigenmaps import spectral_embedding

    module = importlib.import_module("sklearn.manifold._spectral_embedding")
    original = module._spectral_embedding

    def substituted(adjacency, *, eigen_solver=None, **kwargs):
        if eigen_solver != "amg":
            return original(adjacency, eigen_solver=eigen_solver, **kwargs)
        return spectral_embedding(adjacency, **kwargs)

    monkeypatch.setattr(module, "_spectral_embedding", substituted)


@pytest.fixture
def global_random_seed():
    """scikit-learn's fixture of the same name, at its default seed (its conftest lives in its
    own package, out of this suite's reach)."""
    return 42
