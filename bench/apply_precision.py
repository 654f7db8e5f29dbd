"""One application of the factor through the public operator, against one SpMV, by precision
and parts.

    python bench/apply_precision.py [--size 1000000] [--problems grid2d,grid3d] [--parts 1,16,64]

For every problem and every (parts, precision): the fastest of 9 applications ``f.apply(b,
out=z, threads=1)`` over the fastest of 9 products ``A @ b`` (scipy's CSR kernel, one thread),
and a block of 16 columns (fastest of 5) over 16 single applications. Also the bytes the factor
holds and the iterations ``morvane.solve(A, b, method="factor")`` takes to 1e-8 with it, so that
a faster application is not bought with more iterations. Times are wall seconds of the calling
thread on a machine others may share: compare the ratios within one run.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import morvane
from morvane import problems


def best(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--problems", default="grid2d,grid3d")
    parser.add_argument("--parts", default="1,16,64")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f} at the start")
    print("| problem | parts | precision | factor MiB | iterations | apply / SpMV | 16 columns / 16 single |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for name in args.problems.split(","):
        p = problems.make(name, args.size)
        A, b = p.A, p.b
        n = A.shape[0]
        spmv = best(lambda: A @ b, 9)
        B = np.random.default_rng(1).standard_normal((n, 16))
        for parts in (int(k) for k in args.parts.split(",")):
            for precision in ("double", "single"):
                f = morvane.factorize(A, morvane.Config(seed=1), parts=parts, threads=1, precision=precision)
                z = np.empty(n)
                Z = np.empty((n, 16))
                one = best(lambda: f.apply(b, out=z, threads=1), 9)
                block = best(lambda: f.apply(B, out=Z, threads=1), 5)
                solved = morvane.solve(A, b, method="factor", parts=parts, threads=1, precision=precision)
                print(
                    f"| {name}, {n:,} | {f.parts} | {precision} | {f.nbytes / 2**20:.0f} | "
                    f"{int(solved.iterations[0])} | {one / spmv:.2f} ({one * 1e3:.1f} ms) | "
                    f"{block / (16 * one):.2f} |",
                    flush=True,
                )
        print(f"SpMV of {name}: {spmv * 1e3:.2f} ms")
    print(f"load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
