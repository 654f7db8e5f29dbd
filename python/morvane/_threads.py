"""Thread counts: what `threads=` means wherever the package takes it."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

# More threads than this gain nothing on any machine the package targets, and each costs a
# stack; a larger request is served with this many.
MAX_THREADS = 1024


def available_threads() -> int:
    """Every core the process may use: its CPU affinity where the system reports one."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def resolve_threads(threads: Any) -> int:
    """threads=None: every core the process may use; otherwise a positive integer (at most
    `MAX_THREADS` are used). TypeError or ValueError naming `threads` otherwise."""
    if threads is None:
        return available_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be a positive integer or None, got {type(threads).__qualname__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return min(int(threads), MAX_THREADS)
