"""morvane.petsc where petsc4py is missing (as in the package's own environment): the module
imports, and using it says how to install what it needs. Its work under PETSc is tested in the
environment of scripts/mpi_env.sh by scripts/mpi_test.sh (python/tests_mpi)."""

import sys

import pytest

import morvane.petsc

INSTALL = (
    "morvane.petsc needs petsc4py (with mpi4py for more than one rank), which PyPI has only as a "
    "source build of PETSc; on Debian 12 `bash scripts/mpi_env.sh` installs Debian's "
    "python3-petsc4py and python3-mpi4py into an environment of their own (see the README, "
    "'PETSc and MPI')"
)


@pytest.mark.parametrize(
    "use",
    [
        lambda: morvane.petsc.MorvanePC(),
        lambda: morvane.petsc.MorvanePC("gathered"),
        lambda: morvane.petsc.set_preconditioner(None),
    ],
    ids=["context", "context-gathered", "set_preconditioner"],
)
def test_without_petsc4py_using_it_says_how_to_install(monkeypatch, use):
    # None in sys.modules makes `import petsc4py` raise ImportError, installed or not.
    monkeypatch.setitem(sys.modules, "petsc4py", None)
    with pytest.raises(ImportError) as excinfo:
        use()
    assert str(excinfo.value) == INSTALL
