"""morvane.petsc in one process: its arguments and the matrices it refuses, the options it reads,
and that its application is morvane's own, bit for bit, before and after the matrix changes."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from petsc4py import PETSc

import morvane
import morvane.petsc
from morvane import _engine, problems
from morvane._input import engine_matrix


def aij(A):
    M = PETSc.Mat().createAIJ(size=A.shape, csr=(A.indptr, A.indices, A.data), comm=PETSc.COMM_SELF)
    M.assemble()
    return M


def pc_of(M, mode, **kwargs):
    pc = PETSc.PC().create(PETSc.COMM_SELF)
    pc.setOperators(M)
    context = morvane.petsc.set_preconditioner(pc, mode, **kwargs)
    return pc, context


@pytest.fixture(scope="module")
def grid():
    return problems.make("grid2d", 900).A


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"mode": "schur"}, ValueError, "mode must be one of 'block', 'gathered', 'decomposed', 'distributed', got 'schur'"),
        ({"mode": 1}, TypeError, "mode must be a str, got int"),
        ({"config": 3}, TypeError, "config must be a morvane.Config or None, got int"),
        ({"threads": 0}, ValueError, "threads must be at least 1, got 0"),
        ({"threads": "2"}, TypeError, "threads must be a positive integer or None, got str"),
        ({"parts_per_rank": 0}, ValueError, "parts_per_rank must be at least 1, got 0"),
        ({"parts_per_rank": 2.0}, TypeError, "parts_per_rank must be a positive integer, got float"),
        ({"distribute_rows": 0}, ValueError, "distribute_rows must be at least 1, got 0"),
        ({"distribute_rows": True}, TypeError, "distribute_rows must be a positive integer, got bool"),
    ],
)
def test_arguments_are_checked(kwargs, error, text):
    with pytest.raises(error) as excinfo:
        morvane.petsc.MorvanePC(**kwargs)
    assert str(excinfo.value) == text


def test_set_preconditioner_takes_a_ksp_or_a_pc():
    with pytest.raises(TypeError) as excinfo:
        morvane.petsc.set_preconditioner(PETSc.Mat())
    assert str(excinfo.value) == "solver must be a petsc4py KSP or PC, got Mat"


def rectangular():
    M = PETSc.Mat().createAIJ(size=(3, 4), nnz=1, comm=PETSc.COMM_SELF)
    for i in range(3):
        M[i, i] = 1.0
    M.assemble()
    return M


def dense():
    M = PETSc.Mat().createDense(size=(2, 2), array=np.array([[1.0, -1.0], [-1.0, 2.0]]), comm=PETSc.COMM_SELF)
    M.assemble()
    return M


@pytest.mark.parametrize("mode", morvane.petsc.MODES)
@pytest.mark.parametrize(
    ("matrix", "error", "text"),
    [
        (
            dense,
            TypeError,
            "the preconditioning matrix must be a PETSc AIJ matrix (seqaij or mpiaij), got 'seqdense'; "
            "convert it with P.convert('aij')",
        ),
        (rectangular, ValueError, "the preconditioning matrix must be square, got 3 x 4"),
        (
            lambda: aij(problems.make("grid2d", 4).A * -1.0),
            ValueError,
            "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)",
        ),
    ],
    ids=["dense", "rectangular", "not-sddm"],
)
def test_set_up_refuses_what_it_cannot_factor(mode, matrix, error, text):
    pc, _ = pc_of(matrix(), mode)
    with pytest.raises(error) as excinfo:
        pc.setUp()
    assert str(excinfo.value) == text


def one_part(A, parts=1, **repartition):
    """The threaded partitioned factor's application with the rows in `parts` contiguous parts:
    what modes "decomposed" and "distributed" are on one rank with parts_per_rank=parts (with one
    part, the whole matrix is the part's interior, no interface)."""
    n = A.shape[0]
    bounds = [n * j // parts for j in range(parts + 1)]
    labels = (np.searchsorted(bounds, np.arange(n), side="right") - 1).astype(np.uint32)
    plan = _engine.FactorPlan(part_of=labels, parts=parts, **repartition)
    f = morvane.Factorization(_engine.factorize(engine_matrix(A), morvane.Config(), plan, 1))

    def apply(b):
        return f.apply(b)

    return apply


@pytest.mark.parametrize("mode", morvane.petsc.MODES)
def test_the_application_is_morvanes_and_follows_a_changed_matrix(grid, mode):
    b = problems.make("grid2d", 900).b
    M = aij(grid)
    pc, context = pc_of(M, mode)
    x, y = M.createVecs()
    x.setArray(b)
    pc.apply(x, y)

    def expected(A):
        if mode in ("decomposed", "distributed"):
            return one_part(A)(b)
        return morvane.Preconditioner(A, precision="double").matvec(b)

    if mode in ("decomposed", "distributed"):
        assert context.factor is None  # one rank has no interface to factor
    else:
        assert context.factor.shape == grid.shape
    assert np.array_equal(y.getArray().view(np.uint64), expected(grid).view(np.uint64))
    # New operators: PETSc sets the PC up again, and the factor is the new matrix's.
    scaled = grid * 3.0
    pc.setOperators(aij(scaled))
    pc.apply(x, y)
    assert np.array_equal(y.getArray().view(np.uint64), expected(scaled).view(np.uint64))


def test_parts_per_rank_are_the_partitioned_factor_of_as_many_ranges_on_any_thread_count(grid):
    b = problems.make("grid2d", 900).b
    M = aij(grid)
    x, y = M.createVecs()
    x.setArray(b)
    expected = one_part(grid, 3)(b)
    for threads in (1, 2, 3):
        pc, context = pc_of(M, "decomposed", threads=threads, parts_per_rank=3)
        pc.apply(x, y)
        assert np.array_equal(y.getArray().view(np.uint64), expected.view(np.uint64)), threads
        assert context._scheme.interface_rows == 60  # two grid rows of 30 between three stripes
        assert "in 3 parts each" in context._scheme.describe()


@pytest.mark.parametrize(
    ("distribute_rows", "interface_rows", "held"),
    [
        # Eight stripes of a 30 x 30 grid: 7 * 30 interface rows, the stripes paired, their
        # pairs' interiors eliminated, leaving 60 rows, paired again down to 12, factored whole.
        (1, (210, 60, 12), 282),
        (100, (210, 60), 270),
        # A small interface is factored whole: the remainder is the first level's.
        (1000, (210,), 210),
    ],
)
def test_distributed_levels_are_the_partitioned_factor_with_their_threshold(grid, distribute_rows, interface_rows, held):
    b = problems.make("grid2d", 900).b
    M = aij(grid)
    x, y = M.createVecs()
    x.setArray(b)
    expected = one_part(grid, 8, repartition_rows=distribute_rows)(b)
    for threads in (1, 2):
        pc, context = pc_of(M, "distributed", threads=threads, parts_per_rank=8, distribute_rows=distribute_rows)
        pc.apply(x, y)
        assert np.array_equal(y.getArray().view(np.uint64), expected.view(np.uint64)), threads
        stats = context.statistics()
        assert stats["interface_rows"] == interface_rows
        assert stats["held_rows"] == (held,)
        # One rank sends nothing to another.
        assert (stats["sent_bytes"], stats["messages"]) == ((0,), (0,))
        nodes = [node.part for level in context._scheme._distributed._levels for node in level]
        top = context.factor.nbytes if context.factor is not None else 0
        assert stats["factor_bytes"] == (sum(p.nbytes for p in nodes) + top,)
        assert f"interface rows by level {' > '.join(f'{m:,}' for m in interface_rows)}" in context._scheme.describe()


def test_statistics_of_the_modes(grid):
    M = aij(grid)
    expected = {"block": None, "gathered": None, "decomposed": (60,), "distributed": (60,)}
    for mode, interface_rows in expected.items():
        pc, context = pc_of(M, mode, parts_per_rank=3)
        assert context.statistics() is None  # not set up yet
        pc.setUp()
        stats = context.statistics()
        assert (None if stats is None else stats["interface_rows"]) == interface_rows, mode


def test_parts_of_one_rank_compare_the_entries_between_them():
    # Rows 0-7 and 8-15 of a 4 x 4 grid as a rank's two parts; (7, 11) has no mirror (11, 7).
    A = problems.generate("grid2d:16").A.tolil()
    A[7, 11] = -0.5
    A[7, 7] += 0.5
    pc, _ = pc_of(aij(A.tocsr()), "decomposed", parts_per_rank=2)
    with pytest.raises(ValueError) as excinfo:
        pc.setUp()
    assert str(excinfo.value) == "matrix is not symmetric at (7, 11) and (11, 7)"


def test_options_choose_the_mode_and_the_seed(grid):
    options = PETSc.Options()
    options["morvane_mode"] = "gathered"
    options["morvane_seed"] = 7
    options["morvane_parts_per_rank"] = 2
    options["morvane_distribute_rows"] = 5
    try:
        pc, context = pc_of(aij(grid), "block")
        pc.setFromOptions()
        pc.setUp()
    finally:
        del options["morvane_mode"]
        del options["morvane_seed"]
        del options["morvane_parts_per_rank"]
        del options["morvane_distribute_rows"]
    assert (context.mode, context.parts_per_rank, context.distribute_rows) == ("gathered", 2, 5)
    b = np.ones(grid.shape[0])
    expected = morvane.Preconditioner(grid, morvane.Config(seed=7), precision="double").matvec(b)
    assert np.array_equal(context.factor.apply(b), expected)


def test_a_ksp_made_from_options_alone_uses_it(grid):
    # What a PETSc program gets from -ksp_type cg -pc_type python -pc_python_type morvane.petsc.MorvanePC.
    options = PETSc.Options("m_")
    settings = {"ksp_type": "cg", "pc_type": "python", "pc_python_type": "morvane.petsc.MorvanePC",
                "morvane_mode": "gathered", "ksp_rtol": 1e-8}
    for key, value in settings.items():
        options[key] = value
    try:
        ksp = PETSc.KSP().create(PETSc.COMM_SELF)
        ksp.setOptionsPrefix("m_")
        M = aij(grid)
        ksp.setOperators(M)
        ksp.setFromOptions()
        x, b = M.createVecs()
        b.set(1.0)
        ksp.solve(b, x)
    finally:
        for key in settings:
            del options[key]
    context = ksp.getPC().getPythonContext()
    assert isinstance(context, morvane.petsc.MorvanePC) and context.mode == "gathered"
    assert ksp.getConvergedReason() > 0


def test_a_script_that_leaves_its_solver_alive_exits_cleanly():
    # PETSc destroys the solver only when the interpreter exits; with Debian's petsc4py 3.18 the
    # preconditioner's Python context was then called after Python had shut down (SIGSEGV,
    # exit status 59, after the script had done its work).
    script = textwrap.dedent(
        """
        from petsc4py import PETSc
        import morvane.petsc
        from morvane import problems

        A = problems.make("grid2d", 100).A
        M = PETSc.Mat().createAIJ(size=A.shape, csr=(A.indptr, A.indices, A.data), comm=PETSc.COMM_SELF)
        M.assemble()
        ksp = PETSc.KSP().create(PETSc.COMM_SELF)
        ksp.setOperators(M)
        morvane.petsc.set_preconditioner(ksp)
        x, b = M.createVecs()
        b.set(1.0)
        ksp.solve(b, x)
        print(ksp.getConvergedReason() > 0)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")


IMPORT_ORDER = textwrap.dedent(
    """
    import sys
    from petsc4py import PETSc   # PETSc started before morvane.petsc, without petsc4py.init(sys.argv)
    import morvane.petsc
    from morvane import problems

    A = problems.make("grid2d", 900).A
    M = PETSc.Mat().createAIJ(size=A.shape, csr=(A.indptr, A.indices, A.data), comm=PETSc.COMM_SELF)
    M.assemble()
    ksp = PETSc.KSP().create(PETSc.COMM_SELF)
    ksp.setOperators(M)
    ksp.setFromOptions()
    x, b = M.createVecs()
    b.set(1.0)
    ksp.solve(b, x)
    context = ksp.getPC().getPythonContext() if ksp.getPC().getType() == "python" else None
    print(type(context).__name__, ksp.getIterationNumber() < 60)
    """
)


def test_the_documented_options_work_whatever_the_import_order():
    # With PETSc's default preconditioner instead, CG takes hundreds of iterations here.
    options = ["-ksp_type", "cg", "-pc_type", "python", "-pc_python_type", "morvane.petsc.MorvanePC"]
    done = subprocess.run([sys.executable, "-c", IMPORT_ORDER, *options], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "MorvanePC True\n"), done.stderr


@pytest.mark.parametrize(
    ("argv", "options"),
    [
        (["-ksp_type", "cg", "-ksp_rtol", "1e-8"], [("ksp_type", "cg"), ("ksp_rtol", "1e-8")]),
        (["-ksp_monitor", "-pc_type", "python"], [("ksp_monitor", None), ("pc_type", "python")]),
        (["-x", "-1.5", "input.txt", "-y"], [("x", "-1.5"), ("y", None)]),
        (["plain", "arguments"], []),
    ],
)
def test_the_command_line_is_read_as_petsc_reads_it(argv, options):
    assert morvane.petsc._argv_options(argv) == options
