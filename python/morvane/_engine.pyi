# Types of the package's native engine (python/src/_engine); the package's own modules are its
# only callers and check every argument before they call.
from collections.abc import Callable
from typing import Any, Protocol, type_check_only

import numpy as np
import numpy.typing as npt

class InternalError(BaseException): ...

# What both factor types offer. The two share no base class at run time, so this is a protocol
# that only type checkers see: it describes their common members and claims no relation.
@type_check_only
class _CommonFactor(Protocol):
    @property
    def n(self) -> int: ...
    @property
    def matrix_dim(self) -> int: ...
    @property
    def n_steps(self) -> int: ...
    @property
    def entries(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def matrix_edges(self) -> int: ...
    def apply_block_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64], threads: int) -> None: ...

class Factorization(_CommonFactor):
    @property
    def n_blocks(self) -> int: ...
    def traffic_bytes(self, columns: int) -> int: ...
    def components(self) -> npt.NDArray[np.int64]: ...
    def grounded(self) -> list[bool]: ...
    def fallbacks(self) -> list[tuple[str, int, int, str]]: ...
    def apply_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64]) -> None: ...
    def serialize(self) -> bytes: ...
    @staticmethod
    def deserialize(data: bytes) -> Factorization: ...

class PartitionedFactorization(_CommonFactor):
    @property
    def n_parts(self) -> int: ...
    @property
    def interface_size(self) -> int: ...
    @property
    def levels(self) -> int: ...
    def state(self) -> tuple[Any, ...]: ...
    @staticmethod
    def from_state(
        matrix_dim: int,
        parts: list[tuple[Any, ...]],
        interface_rows: npt.NDArray[np.uint32],
        interface: bytes | tuple[Any, ...],
        singular_rows: npt.NDArray[np.uint32],
        singular_ends: npt.NDArray[np.uint64],
        matrix_edges: int,
    ) -> PartitionedFactorization: ...

class DecomposedPart:
    @property
    def first(self) -> int: ...
    @property
    def row_count(self) -> int: ...
    @property
    def work_size(self) -> int: ...
    @property
    def n_steps(self) -> int: ...
    @property
    def entries(self) -> int: ...
    def interface_rows(self) -> npt.NDArray[np.uint32]: ...
    def interface_excess(self) -> npt.NDArray[np.float64]: ...
    def interface_edges(
        self,
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.float64]]: ...
    def touched(self) -> npt.NDArray[np.uint32]: ...
    def schur_edges(
        self,
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.float64]]: ...
    def schur_excess(self) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.float64]]: ...
    def forward(
        self, rhs: npt.NDArray[np.float64], work: npt.NDArray[np.float64], sent: npt.NDArray[np.float64]
    ) -> None: ...
    def backward(
        self, received: npt.NDArray[np.float64], work: npt.NDArray[np.float64], out: npt.NDArray[np.float64]
    ) -> None: ...

def decompose_part(
    indptr: npt.NDArray[np.uint32],
    indices: npt.NDArray[np.uint32],
    data: npt.NDArray[np.float64],
    first: int,
    n: int,
    first_entry: int,
    part: int,
    seed: int,
    split: int,
    exact: bool,
    max_dim: int,
    error_on_failure: bool,
) -> DecomposedPart: ...
def factorize_interface(
    interface_rows: npt.NDArray[np.uint32],
    a: npt.NDArray[np.uint32],
    b: npt.NDArray[np.uint32],
    weights: npt.NDArray[np.float64],
    excess: npt.NDArray[np.float64],
    parts: int,
    seed: int,
    split: int,
    exact: bool,
    max_dim: int,
    error_on_failure: bool,
    threads: int,
    interface_parts: npt.NDArray[np.uint32] | None = ...,
    repartition_rows: int = ...,
) -> Factorization | PartitionedFactorization: ...

class Cancelled(KeyboardInterrupt): ...

def factorize(
    indptr: npt.NDArray[np.uint32],
    indices: npt.NDArray[np.uint32],
    data: npt.NDArray[np.float64],
    n: int,
    seed: int,
    split: int,
    exact: bool,
    max_dim: int,
    error_on_failure: bool,
    threads: int,
    progress: Callable[[dict[str, Any]], object] | None,
) -> Factorization: ...
def solve(
    indptr: npt.NDArray[np.uint32],
    indices: npt.NDArray[np.uint32],
    data: npt.NDArray[np.float64],
    n: int,
    b: npt.NDArray[np.float64],
    x: npt.NDArray[np.float64],
    seed: int,
    split: int,
    exact: bool,
    max_dim: int,
    error_on_failure: bool,
    method: str,
    rtol: float,
    atol: float,
    maxiter: int,
    threads: int,
    warmup_budget: int,
    warmup_only: bool = ...,
    progress: Callable[[dict[str, Any]], object] | None = ...,
    callback: Callable[[npt.NDArray[np.float64]], object] | None = ...,
    partition: npt.NDArray[np.uint32] | None = None,
    parts: int = 1,
) -> dict[str, Any]: ...
def factorize_partitioned(
    indptr: npt.NDArray[np.uint32],
    indices: npt.NDArray[np.uint32],
    data: npt.NDArray[np.float64],
    n: int,
    partition: npt.NDArray[np.uint32],
    parts: int,
    seed: int,
    split: int,
    exact: bool,
    max_dim: int,
    error_on_failure: bool,
    threads: int,
    progress: Callable[[dict[str, Any]], object] | None,
    repartition_rows: int = ...,
) -> PartitionedFactorization: ...
