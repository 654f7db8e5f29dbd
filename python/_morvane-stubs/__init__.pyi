"""Approximate Cholesky factorization for SDDM/Laplacian systems."""

from typing import ClassVar, Protocol, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "Backend",
    "Config",
    "DenseFailure",
    "ExactFailure",
    "Factor",
    "Fallback",
    "factorize",
    "factorize_raw",
]

class _CsrMatrix(Protocol):
    """Anything read as compressed sparse rows: scipy.sparse CSR matrices and arrays, for instance."""

    @property
    def indptr(self) -> npt.ArrayLike: ...
    @property
    def indices(self) -> npt.ArrayLike: ...
    @property
    def data(self) -> npt.ArrayLike: ...
    @property
    def shape(self) -> tuple[int, ...]: ...

# Enumeration members compare equal to each other and to their integer value, order nothing
# and hash nothing; each member is one object per process.
@final
class ExactFailure:
    FallBackToApproximate: ClassVar[ExactFailure]
    Error: ClassVar[ExactFailure]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class DenseFailure:
    NonPositivePivot: ClassVar[DenseFailure]
    NonFinitePivot: ClassVar[DenseFailure]
    Unknown: ClassVar[DenseFailure]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class Backend:
    """How blocks are factored; instances are `Backend.ExactBelow` or `Backend.Approximate`."""

    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    @final
    class ExactBelow(Backend):
        __match_args__ = ("max_dim", "on_failure")
        def __new__(cls, max_dim: SupportsIndex, on_failure: ExactFailure) -> Backend.ExactBelow: ...
        @property
        def max_dim(self) -> int: ...
        @property
        def on_failure(self) -> ExactFailure: ...

    @final
    class Approximate(Backend):
        __match_args__ = ()
        def __new__(cls) -> Backend.Approximate: ...

class Fallback:
    """Why a block meant for dense Cholesky was factored approximately."""

    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    @final
    class InvalidPivot(Fallback):
        __match_args__ = ("vertex", "failure")
        def __new__(cls, vertex: SupportsIndex, failure: DenseFailure) -> Fallback.InvalidPivot: ...
        @property
        def vertex(self) -> int: ...
        @property
        def failure(self) -> DenseFailure: ...

    @final
    class WillNotFit(Fallback):
        __match_args__ = ("dim",)
        def __new__(cls, dim: SupportsIndex) -> Fallback.WillNotFit: ...
        @property
        def dim(self) -> int: ...

    @final
    class Other(Fallback):
        __match_args__ = ("reason",)
        def __new__(cls, reason: str) -> Fallback.Other: ...
        @property
        def reason(self) -> str: ...

@final
class Config:
    def __new__(
        cls, seed: SupportsIndex = 0, split: SupportsIndex | None = None, backend: Backend | None = None
    ) -> Config: ...
    @property
    def seed(self) -> int: ...
    @property
    def split(self) -> int | None: ...
    @property
    def backend(self) -> Backend.ExactBelow | Backend.Approximate: ...

@final
class Factor:
    """An approximate inverse; made only by `factorize` and `factorize_raw`."""

    @property
    def n(self) -> int:
        """Working dimension: shape[0], plus one when the factor has a ground vertex."""
    @property
    def n_steps(self) -> int: ...
    @property
    def fallbacks(self) -> list[Fallback]: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def dtype(self) -> type[np.float64]: ...
    def matvec(self, x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
    def rmatvec(self, x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
    def solve(self, b: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
    def solve_into(self, b: npt.NDArray[np.float64], out: npt.NDArray[np.float64]) -> None: ...

def factorize(matrix: _CsrMatrix, config: Config | None = None) -> Factor: ...
def factorize_raw(
    row_ptrs: npt.NDArray[np.uint32],
    col_indices: npt.NDArray[np.uint32],
    values: npt.NDArray[np.float64],
    n: SupportsIndex,
    config: Config | None = None,
) -> Factor: ...
