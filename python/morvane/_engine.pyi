# Types of the package's native engine (python/src/_engine); the package's own modules are its
# only callers and check every argument before they call.
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

class InternalError(BaseException): ...

class Factorization:
    @property
    def n(self) -> int: ...
    @property
    def matrix_dim(self) -> int: ...
    @property
    def n_steps(self) -> int: ...
    @property
    def n_blocks(self) -> int: ...
    @property
    def entries(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def matrix_edges(self) -> int: ...
    def traffic_bytes(self, columns: int) -> int: ...
    def components(self) -> npt.NDArray[np.int64]: ...
    def grounded(self) -> list[bool]: ...
    def fallbacks(self) -> list[tuple[str, int, int, str]]: ...
    def apply_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64]) -> None: ...
    def apply_block_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64], threads: int) -> None: ...
    def serialize(self) -> bytes: ...
    @staticmethod
    def deserialize(data: bytes) -> Factorization: ...

class PartitionedFactorization:
    @property
    def n(self) -> int: ...
    @property
    def matrix_dim(self) -> int: ...
    @property
    def n_steps(self) -> int: ...
    @property
    def n_parts(self) -> int: ...
    @property
    def interface_size(self) -> int: ...
    @property
    def entries(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def matrix_edges(self) -> int: ...
    def apply_block_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64], threads: int) -> None: ...
    def state(self) -> tuple[Any, ...]: ...
    @staticmethod
    def from_state(
        matrix_dim: int,
        parts: list[tuple[Any, ...]],
        interface_rows: npt.NDArray[np.uint32],
        image: bytes,
        singular_rows: npt.NDArray[np.uint32],
        singular_ends: npt.NDArray[np.uint64],
        matrix_edges: int,
    ) -> PartitionedFactorization: ...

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
) -> PartitionedFactorization: ...
