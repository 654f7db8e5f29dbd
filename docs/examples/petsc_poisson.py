"""
Poisson's equation with PETSc and MPI
=====================================

A 2-D Poisson problem assembled as a distributed PETSc matrix, every rank holding a stripe of
rows, and solved by PETSc's conjugate gradient with morvane as the preconditioner, chosen on
the command line. Run it under MPI (in the environment of ``scripts/mpi_env.sh``)::

    mpiexec -n 2 python petsc_poisson.py -ksp_type cg -pc_type python \\
        -pc_python_type morvane.petsc.MorvanePC -morvane_mode decomposed -ksp_rtol 1e-8

Mode "decomposed" eliminates every rank's interior on that rank and factors the interface
between the ranks (see `morvane.petsc`): the iterations stay those of one process however many
ranks share the matrix. Without options the script sets the same solver itself. PETSc may be
imported before `morvane.petsc`, as here: the command line's options are read either way.

This page is not run when the site is built (it needs petsc4py and ``mpiexec``); the test
suite runs it on two ranks.
"""

import sys

from petsc4py import PETSc

import morvane.petsc
from morvane import problems

# %%
# Each rank assembles its own rows of the matrix of a 300 x 300 grid (Dirichlet boundary, so
# every row on the boundary has diagonal excess).

side = 300
A = problems.make("grid2d", side * side).A
comm = PETSc.COMM_WORLD
M = PETSc.Mat().createAIJ(size=A.shape, comm=comm)
M.setPreallocationNNZ(5)
lo, hi = M.getOwnershipRange()
for row in range(lo, hi):
    begin, end = A.indptr[row], A.indptr[row + 1]
    M.setValues(row, A.indices[begin:end], A.data[begin:end])
M.assemble()

# %%
# The solver: conjugate gradient preconditioned by morvane, unless the command line says
# otherwise, stopping on the true residual.

ksp = PETSc.KSP().create(comm)
ksp.setOperators(M)
# Stop on the true residual ||b - A x||, not PETSc's default preconditioned one.
ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
if len(sys.argv) == 1:
    ksp.setType(PETSc.KSP.Type.CG)
    ksp.setTolerances(rtol=1e-8)
    morvane.petsc.set_preconditioner(ksp, mode="decomposed")
ksp.setFromOptions()

x, b = M.createVecs()
b.set(1.0)
ksp.solve(b, x)

r = b.duplicate()
M.mult(x, r)
r.aypx(-1.0, b)
relative = r.norm() / b.norm()
PETSc.Sys.Print(
    f"{comm.getSize()} rank(s): {ksp.getIterationNumber()} iterations, "
    f"preconditioner {ksp.getPC().getType()}, relative residual {relative:.1e}"
)
