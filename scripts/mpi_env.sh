#!/usr/bin/env bash
# Prepares the environment in which morvane runs under PETSc and MPI (morvane.petsc, the hypre
# and GAMG benchmark peers) and prints the path of its interpreter on its last line.
#
# PyPI has petsc4py only as source, which builds PETSc itself; Debian 12 ships it built (PETSc
# 3.18 with hypre, OpenMPI). Debian's petsc4py is compiled for Debian's Python 3.11 and NumPy
# 1.x, so it runs in an environment of its own: a venv from /usr/bin/python3 that sees Debian's
# packages (--system-site-packages), with NumPy 1.26 from PyPI (NumPy 1.x, so petsc4py keeps
# working; it satisfies morvane's numpy>=1.25, where Debian's 1.24 would not), SciPy from PyPI
# (Debian's 1.10 is older than morvane needs), and morvane built from this source tree. The
# build itself uses NumPy 2 in pip's isolated build environment; an extension built that way
# runs on NumPy 1.x.
#
# The venv is .venv-mpi in the source tree, or $MORVANE_MPI_VENV. Safe to run again: it only
# reinstalls morvane. The benchmark finds the interpreter through $MORVANE_MPI_PYTHON.
#
# Everything but that last line goes to stderr, so that `$(bash scripts/mpi_env.sh | tail -n 1)`
# still shows the steps as they start (about twelve minutes on a fresh machine, most of them in
# apt-get and in morvane's build) and pip's progress.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
step() { echo "mpi_env: $*" >&2; }
venv=${MORVANE_MPI_VENV:-$root/.venv-mpi}
packages=(python3-petsc4py python3-mpi4py libopenmpi-dev openmpi-bin python3-venv)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  step "updating Debian's package lists"
  $sudo apt-get update -qq >&2
  step "installing ${missing[*]} from Debian's packages (several minutes: PETSc and OpenMPI are large)"
  # One line per package as dpkg sets it up, of apt-get's many; the status is apt-get's.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" \
    | awk '/^Setting up / { print "mpi_env:   " $0; fflush() }' >&2
fi

if [ ! -x "$venv/bin/python" ]; then
  step "creating the virtual environment $venv (Debian's Python, seeing its packages)"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
python="$venv/bin/python"
# Debian's petsc4py lives under PETSc's own directory; the .pth file Debian installs finds it
# through /usr/lib/petsc, a link that only the PETSc development package makes. The
# environment is pointed at the directory of the runtime package instead.
petsc4py_dirs=(/usr/lib/petscdir/petsc*/*-real/lib/python3/dist-packages/petsc4py)
[ -f "${petsc4py_dirs[0]}/__init__.py" ] || { echo "mpi_env.sh: Debian's petsc4py is not where expected" >&2; exit 1; }
site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
dirname "${petsc4py_dirs[0]}" > "$site/morvane-petsc4py.pth"

step "upgrading pip"
"$python" -m pip install -q --upgrade pip >&2
# NumPy first: with it in place, pip keeps it for SciPy and morvane instead of reaching for 2.x.
step "installing NumPy 1.x, SciPy and pytest from PyPI"
"$python" -m pip install -q "numpy>=1.25,<2" "scipy>=1.12" "pytest>=7" >&2
# Not quiet: the build takes minutes, and pip says it is still running.
step "building and installing morvane into $venv (a few minutes)"
"$python" -m pip install --config-settings=build-dir="build/mpi-{wheel_tag}" "$root" >&2

# Check what the tests and the benchmark peers rely on.
step "checking petsc4py (with hypre and GAMG), mpi4py and morvane.petsc"
"$python" - <<'EOF'
import numpy
from petsc4py import PETSc
from mpi4py import MPI  # noqa: F401

import morvane.petsc  # noqa: F401

assert numpy.__version__.startswith("1."), numpy.__version__
assert PETSc.Sys.hasExternalPackage("hypre"), "this PETSc is built without hypre"
for kind in (PETSc.PC.Type.HYPRE, PETSc.PC.Type.GAMG, PETSc.PC.Type.PYTHON):
    PETSc.PC().create(comm=PETSc.COMM_SELF).setType(kind)
EOF
echo "$python"
