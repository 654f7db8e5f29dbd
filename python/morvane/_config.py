"""`Config`: the settings of one factorization, as the package's functions take them.

The configuration is the core's own record (the engine's `FactorConfig`); `Config` derives from
it, so that it crosses into the engine whole, and adds what a Python value needs: keyword
construction with clear errors, comparison and hashing, a readable repr, and pickling, so that
it can be shipped to a Dask worker or a process pool with the matrix it belongs to. The
extension module `_morvane` keeps its own `Config` class, which defines none of these; the
package accepts it and converts it.
"""

from __future__ import annotations

import operator
from typing import Any

import _morvane
from _morvane import Backend, ExactFailure

from . import _engine

_U64_MAX = 2**64 - 1
_U32_MAX = 2**32 - 1
# The default backend of every factorization: dense Cholesky for blocks of up to 24 variables.
_DEFAULT_MAX_DIM = 24


def _unsigned(value: Any, name: str, limit: int) -> int:
    if isinstance(value, bool):
        return int(value)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__qualname__}") from None
    if not 0 <= number <= limit:
        raise ValueError(f"{name} must be between 0 and {limit}, got {number}")
    return number


class Config(_engine.FactorConfig):
    """The settings of one factorization: the random seed, split edges and the backend.

    Parameters
    ----------
    seed : int, default 0
        Seed of the random choices of the elimination (0 to 2**64 - 1). The factor is a
        function of the matrix, this configuration and nothing else: the same seed gives the
        same factor bit for bit.
    split : int or None, default None
        Hold every edge of the matrix as `split` equal copies during elimination (2 or more;
        None, 0 and 1 mean single edges). More copies give a more accurate factor (fewer
        conjugate-gradient iterations) for more memory and time.
    backend : Backend or None, default None
        ``Backend.Approximate()`` eliminates every connected block approximately;
        ``Backend.ExactBelow(max_dim, on_failure)`` factors blocks of at most `max_dim` + 1
        vertices by dense Cholesky. None is ``Backend.ExactBelow(24,
        ExactFailure.FallBackToApproximate)``.

    Raises
    ------
    TypeError
        For a seed or split that is not an integer, or a backend that is not a `Backend`.
    ValueError
        For a seed or split out of range.

    See Also
    --------
    factorize, solve, Preconditioner : take a `Config` as their ``config``.

    Notes
    -----
    Configurations are immutable, compare equal when their settings are equal, hash, and
    pickle. ``morvane.Config`` is the package's class; the extension module's
    ``_morvane.Config`` (the same settings, none of these manners) is accepted wherever a
    `Config` is, and `Config.of` converts it.

    Examples
    --------
    >>> import pickle, morvane
    >>> c = morvane.Config(seed=7, split=2)
    >>> c
    Config(seed=7, split=2, backend=Backend.ExactBelow(24, ExactFailure.FallBackToApproximate))
    >>> pickle.loads(pickle.dumps(c)) == c
    True
    """

    __slots__ = ()

    def __init__(self, seed: int = 0, split: int | None = None, backend: Backend | None = None) -> None:
        seed = _unsigned(seed, "seed", _U64_MAX)
        if split is not None:
            split = _unsigned(split, "split", _U32_MAX)
        if backend is None:
            backend = Backend.ExactBelow(_DEFAULT_MAX_DIM, ExactFailure.FallBackToApproximate)
        if isinstance(backend, Backend.ExactBelow):
            exact, max_dim, error = True, backend.max_dim, backend.on_failure == ExactFailure.Error
        elif isinstance(backend, Backend.Approximate):
            exact, max_dim, error = False, 0, False
        else:
            raise TypeError(
                "backend must be morvane.Backend.Approximate() or morvane.Backend.ExactBelow(max_dim, "
                f"on_failure), got {type(backend).__qualname__}"
            )
        super().__init__(seed, split, exact, max_dim, error)

    @classmethod
    def of(cls, config: Any) -> Config:
        """The package's `Config` for a configuration given in any accepted form.

        Parameters
        ----------
        config : Config, _morvane.Config or None
            A configuration of the package, one of the extension module, or None.

        Returns
        -------
        Config
            `config` itself, the default ``Config()`` for None, or the same settings as the
            extension module's configuration.

        Raises
        ------
        TypeError
            For anything else.

        Examples
        --------
        >>> import _morvane, morvane
        >>> morvane.Config.of(_morvane.Config(seed=3)) == morvane.Config(seed=3)
        True
        """
        if config is None:
            return cls()
        if isinstance(config, Config):
            return config
        if isinstance(config, _morvane.Config):
            return cls(seed=config.seed, split=config.split, backend=config.backend)
        raise TypeError(f"config must be a morvane.Config or None, got {type(config).__qualname__}")

    @property
    def backend(self) -> Backend:
        """The backend, as a new `Backend` value."""
        if not self._exact:
            return Backend.Approximate()
        failure = ExactFailure.Error if self._error_on_failure else ExactFailure.FallBackToApproximate
        return Backend.ExactBelow(self._max_dim, failure)

    def to_module(self) -> _morvane.Config:
        """The same settings as the extension module's configuration.

        Returns
        -------
        _morvane.Config
            For ``_morvane.factorize`` and ``_morvane.factorize_raw``, the lower layer.

        Examples
        --------
        >>> import _morvane, morvane
        >>> from morvane import problems
        >>> A = problems.make("grid2d", 100).A
        >>> low = _morvane.factorize(A, morvane.Config(seed=2).to_module())
        >>> low.n
        101
        """
        return _morvane.Config(seed=self.seed, split=self.split, backend=self.backend)

    def _key(self) -> tuple[int, int | None, bool, int, bool]:
        return (self.seed, self.split, self._exact, self._max_dim, self._error_on_failure)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Config):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        if self._exact:
            failure = "Error" if self._error_on_failure else "FallBackToApproximate"
            backend = f"Backend.ExactBelow({self._max_dim}, ExactFailure.{failure})"
        else:
            backend = "Backend.Approximate()"
        return f"Config(seed={self.seed}, split={self.split}, backend={backend})"

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (_config_of_state, self._key())


def _config_of_state(seed: int, split: int | None, exact: bool, max_dim: int, error: bool) -> Config:
    """A `Config` from its pickled settings."""
    if not exact:
        return Config(seed, split, Backend.Approximate())
    failure = ExactFailure.Error if error else ExactFailure.FallBackToApproximate
    return Config(seed, split, Backend.ExactBelow(max_dim, failure))
