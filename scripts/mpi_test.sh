#!/usr/bin/env bash
# Runs morvane's tests under PETSc and MPI in the environment of scripts/mpi_env.sh (which it
# prepares first): python/tests_mpi, whose runs start `mpiexec -n 1, 2, 4 and 8` (4 and 8 oversubscribed
# on a small machine, each bounded in time) of PETSc's conjugate gradient with the morvane
# preconditioner, and the package's test of morvane.petsc. Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(bash "$root/scripts/mpi_env.sh" | tail -n 1)
cd "$root"
# OpenMPI refuses to start as root without both; harmless for other users.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# One BLAS thread per rank: the ranks already take every core.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
"$python" -m pytest -q -p no:cacheprovider python/tests_mpi python/tests/test_pkg_petsc.py "$@"
