"""scikit-learn's test module sklearn/manifold/tests/test_spectral_embedding.py, as its wheel
ships it, collected here and run with morvane in the place of eigen_solver="amg" (conftest.py)."""

import pytest

pytest.importorskip("pyamg", reason="scikit-learn's 'amg' tests skip without PyAMG")
theirs = pytest.importorskip(
    "sklearn.manifold.tests.test_spectral_embedding", reason="scikit-learn is part of the 'clients' extra"
)

globals().update({name: getattr(theirs, name) for name in dir(theirs) if name.startswith("test_")})
