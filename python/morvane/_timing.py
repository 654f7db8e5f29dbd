"""Timing of short operations that other work on the machine may interrupt."""

from __future__ import annotations

import time
from collections.abc import Callable


def best_time(fn: Callable[[], object], repeats: int = 7, clock: Callable[[], float] = time.perf_counter) -> float:
    """The fastest of `repeats` calls: interruptions only ever add time, so the minimum is the
    closest to the cost of the operation itself."""
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best
