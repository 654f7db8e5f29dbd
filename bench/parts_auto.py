"""parts="auto" against parts=1 over the suite: the whole morvane.solve(A, b, parts=p) as a user
runs it (method="auto", reorder="auto"), best of `--repeat` wall times, the two settings
alternated so that a change of the machine's load falls on both.

    python bench/parts_auto.py [--sizes 10000,100000,1000000] [--repeat 3] [--threads all,1]

Each row gives the iterations, the method that finished, the parts the factor was made with
(0: no factor) and the ratio of "auto" to parts=1 for every thread count; the load average is
printed before and after.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import morvane  # noqa: E402
from morvane import problems  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--problems", default=",".join(problems.KINDS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="all,1", help="thread counts, 'all' for every core")
    args = parser.parse_args()
    counts = [None if t == "all" else int(t) for t in args.threads.split(",")]
    print("load average at the start", os.getloadavg(), flush=True)
    for size in (int(s) for s in args.sizes.split(",")):
        for kind in args.problems.split(","):
            p = problems.make(kind, size, 0)
            best: dict[tuple[int | None, int | str], tuple[float, int, str, int]] = {}
            for rep in range(args.repeat):
                for threads in counts:
                    for parts in (1, "auto") if rep % 2 == 0 else ("auto", 1):
                        start = time.perf_counter()
                        r = morvane.solve(p.A, p.b, threads=threads, parts=parts)
                        seconds = time.perf_counter() - start
                        made = 0 if r.factor is None else r.factor.parts
                        if seconds < best.get((threads, parts), (float("inf"),))[0]:
                            best[threads, parts] = (seconds, int(r.iterations.max()), r.method, made)
            line = f"{kind:9s} n={p.A.shape[0]:9,}"
            for threads in counts:
                one, auto = best[threads, 1], best[threads, "auto"]
                line += (
                    f" | threads={threads or 'all'}: 1: {one[0]:.3f} s ({one[1]} it, {one[2]})"
                    f" auto: {auto[0]:.3f} s ({auto[1]} it, parts {auto[3]}) auto/1 {auto[0] / one[0]:.2f}"
                )
            print(line, flush=True)
    print("load average at the end", os.getloadavg(), flush=True)


if __name__ == "__main__":
    main()
