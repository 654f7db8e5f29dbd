"""Partitioned factors (parts=k) against the single factor: iterations, interface share, and the
time of the factorization and of one application with 2 threads and 2 parts against 1 thread and
1 part.

    python bench/parts.py --size 1000000 [--iterations] [--timing]

Iterations run morvane.solve(A, b, method="factor", parts=k) to 1e-8. Timing is the best of
`--repeat` runs, each of a fresh factorization, morvane.factorize(A, parts=2, threads=2) (the
partition, ranges of rows or METIS's, timed on its own and taken out of it), and of
`--applications` applications; run it on an otherwise idle machine. Where more than a quarter
of the rows would lie on the interface, factorize makes the ordinary factor instead: such a
problem is marked "(ordinary factor)", and its two-part columns are that factor's on two
threads.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import morvane  # noqa: E402
from morvane import problems  # noqa: E402
from morvane._input import as_csr  # noqa: E402
from morvane._partition import choose_partition, partition  # noqa: E402

KINDS = ("grid2d", "grid3d", "contrast", "regular")


def iterations(size: int, parts: tuple[int, ...], kinds: list[str]) -> None:
    print(f"iterations to 1e-8 (method='factor'), about {size:,} unknowns")
    print(f"{'problem':<10} {'n':>9} " + " ".join(f"{'K=' + str(k):>7}" for k in parts) + "  interface share (K)")
    for kind in kinds:
        p = problems.make(kind, size)
        row, shares = [], []
        for k in parts:
            r = morvane.solve(p.A, p.b, method="factor", parts=k, threads=2)
            assert r.converged.all()
            row.append(int(r.iterations[0]))
            if k > 1:
                # Where the interface is wide solve makes the ordinary factor: its share then.
                _, share = choose_partition(as_csr(p.A), k)
                kept = "" if r.factor.parts > 1 else ", ordinary factor"
                shares.append(f"{share:.2%} ({k}{kept})")
        print(f"{kind:<10} {p.A.shape[0]:>9} " + " ".join(f"{i:>7}" for i in row) + "  " + ", ".join(shares))


def best(f, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def timing(size: int, repeat: int, applications: int, kinds: list[str]) -> None:
    print(f"time, best of {repeat}; load average {os.getloadavg()[0]:.2f} at the start")
    print(f"{'problem':<10} {'factor 1t1p':>11} {'factor 2t2p':>11} {'partition':>9} {'speed-up':>9} "
          f"{'apply 1t1p':>11} {'apply 2t2p':>11} {'speed-up':>9} {'solve 1t1p':>11} {'solve 2t2p':>11} {'ratio':>6}")
    for kind in kinds:
        p = problems.make(kind, size)
        csr = as_csr(p.A)
        single = morvane.factorize(p.A, threads=1)
        parted = morvane.factorize(p.A, parts=2, threads=2)
        # Both factorizations check and convert A alike; the partitioned one's partition is
        # timed apart and taken out of it.
        f1 = best(lambda: morvane.factorize(csr, threads=1), repeat)
        split = best(lambda: partition(csr, 2), repeat)
        f2 = best(lambda: morvane.factorize(csr, parts=2, threads=2), repeat) - split
        out = np.empty_like(p.b)
        a1 = best(lambda: [single.apply(p.b, out, threads=1) for _ in range(applications)], repeat) / applications
        a2 = best(lambda: [parted.apply(p.b, out, threads=2) for _ in range(applications)], repeat) / applications
        # The whole solve to 1e-8 as a user runs it (the partition included; solve makes the ordinary
        # factor where the interface is wide).
        s1 = best(lambda: morvane.solve(p.A, p.b, method="factor", threads=1, reorder="none"), repeat)
        s2 = best(lambda: morvane.solve(p.A, p.b, method="factor", threads=2, parts=2), repeat)
        name = kind if parted.parts > 1 else f"{kind} (ordinary factor)"
        print(f"{name:<10} {f1:>11.3f} {f2:>11.3f} {split:>9.3f} {f1 / f2:>8.2f}x "
              f"{a1 * 1e3:>9.2f}ms {a2 * 1e3:>9.2f}ms {a1 / a2:>8.2f}x {s1:>10.3f}s {s2:>10.3f}s {s2 / s1:>6.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=250_000)
    parser.add_argument("--iterations", action="store_true")
    parser.add_argument("--timing", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--applications", type=int, default=10)
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated problem kinds")
    args = parser.parse_args()
    kinds = args.kinds.split(",")
    if args.iterations:
        iterations(args.size, (1, 2, 4, 16), kinds)
    if args.timing:
        timing(args.size, args.repeat, args.applications, kinds)


if __name__ == "__main__":
    main()
