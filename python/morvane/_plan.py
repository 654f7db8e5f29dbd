"""How a factor is made: of A as numbered, of A renumbered for locality, or partitioned. One
decision for `factorize` and `solve` alike; `solve` asks for it only once it knows that a factor
will be used, since a renumbering or a partition is work of its own."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from . import _engine
from ._input import Csr
from ._ordering import rcm, wanted
from ._partition import AUTO_PARTS, MAX_INTERFACE_SHARE, auto_partition, choose_partition


PRECISIONS = ("double", "single")


def check_precision(precision: object) -> str:
    if not isinstance(precision, str) or precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {', '.join(repr(p) for p in PRECISIONS)}, got {precision!r}")
    return precision


def factor_plan(
    csr: Csr,
    parts: int | str,
    reorder: str,
    cancelled: Callable[[], bool] | None = None,
    precision: str = "double",
) -> _engine.FactorPlan:
    """The plan for the factor of csr with `parts` parts (checked by `check_parts`),
    `reorder` (checked by `check_reorder`) and `precision` (checked by `check_precision`).

    parts >= 2 partitions the rows (see `choose_partition`), unless more than
    `MAX_INTERFACE_SHARE` of them would lie on the interface: then the parts would leave little to
    eliminate in parallel, and the ordinary factor is made instead. A partition orders the factor
    by its parts, so a renumbering for locality has no part in it. Otherwise A is renumbered by
    reverse Cuthill-McKee when `reorder` wants it (see `wanted`). `cancelled` is polled while a
    partition runs in a process of its own (see `metis_partition`).

    parts="auto" partitions only a matrix that `reorder` leaves as numbered, into the parts of
    `auto_partition` when it finds any; every other matrix gets the factor of parts=1."""
    if parts == "auto":
        if not wanted(csr, reorder):
            labels = auto_partition(csr)
            if labels is not None:
                return _engine.FactorPlan(part_of=labels, parts=AUTO_PARTS, precision=precision)
        parts = 1
    assert isinstance(parts, int)
    if parts >= 2:
        labels, share = choose_partition(csr, parts, cancelled)
        if share <= MAX_INTERFACE_SHARE:
            return _engine.FactorPlan(part_of=labels, parts=parts, precision=precision)
        return _engine.FactorPlan(precision=precision)
    if wanted(csr, reorder):
        return _engine.FactorPlan(ordering=rcm(csr).astype(np.uint32), precision=precision)
    return _engine.FactorPlan(precision=precision)
