"""`morvane.random_walker`: random-walker segmentation from markers (Grady 2006), with the same
arguments and results as scikit-image's ``skimage.segmentation.random_walker``, its linear
systems solved by morvane: one blocked solve for all labels.

The image is a graph whose vertices are pixels and whose edges join neighbours along each axis,
with conductance exp(-beta g / (10 sigma sqrt(C))) + 1e-10, where g is the squared difference
of the two pixels summed over the C channels (each difference divided by the spacing along the
axis) and sigma the standard deviation of the whole image. Small conductances across strong
edges of the image keep a random walk from crossing them; the floor keeps the graph connected.
The probability that a walk from a pixel first reaches a marker of label l is harmonic away
from the markers, 1 on l's markers and 0 on the others: a Dirichlet problem per label, the
markers its boundary.
"""

from __future__ import annotations

import math
import operator
import warnings
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
from scipy.sparse.csgraph import connected_components
from scipy.sparse.linalg import splu

from ._config import Config
from ._electrical import dirichlet_system
from ._graphs import assemble
from ._input import non_negative_real
from ._solve import solve

FloatArray = npt.NDArray[np.float64]

# The floor of every conductance: pixels across the strongest edge of the image stay joined.
WEIGHT_FLOOR = 1e-10

EPS = float(np.finfo(np.float64).eps)

Mode = Literal["auto", "factor", "jacobi", "cg", "cg_j", "cg_mg", "bf"]
# scikit-image's modes, each run with its nearest counterpart here; and morvane.solve's methods.
# The factor is the default: the weights of an image graph span many orders of magnitude, and on
# scikit-image's 300 x 400 to 512 x 512 images the solve's Jacobi warm-up ("auto") only added
# 20 to 60% to the time of going straight to the factor.
MODES = {
    None: "factor",
    "auto": "auto",
    "factor": "factor",
    "jacobi": "jacobi",
    "cg": "factor",
    "cg_j": "jacobi",
    "cg_mg": "factor",
    "bf": "direct",
}


def as_float_image(data: npt.NDArray[Any]) -> FloatArray:
    """Intensities as float64 in scikit-image's convention (its ``img_as_float``): unsigned
    integers over [0, 1], signed ones over [-1, 1], booleans as 0 and 1, floats unchanged. The
    weights depend on the scale of the data, so the convention decides the segmentation."""
    if data.dtype.kind == "b":
        return data.astype(np.float64)
    if data.dtype.kind == "u":
        return data.astype(np.float64) / float(np.iinfo(data.dtype).max)
    if data.dtype.kind == "i":
        return np.maximum(data.astype(np.float64) / float(np.iinfo(data.dtype).max), -1.0)
    return data.astype(np.float64)


def image_edges(
    image: FloatArray, beta: float, spacing: Sequence[float]
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], FloatArray]:
    """Edges (u, v) between neighbouring pixels along every axis of `image` (spatial axes, then
    one of channels) and their conductances, axis by axis, pixels numbered in C order.

    The conductances are scikit-image's, exp(-beta g / (10 sigma sqrt(C))) + 1e-10, evaluated on
    the image divided by a power of two `unit` near its largest magnitude: with g = unit^2 g' and
    sigma = unit sigma', the exponent is (beta unit / (10 sigma' sqrt(C))) g'. Dividing by a
    power of two is exact, so wherever the plain formula is representable this gives its bits;
    outside, the plain formula breaks down (near 1e308 the differences, their squares and the
    variance pass the largest double; near 1e-300 the squares and the variance vanish: 0 times
    inf, a nan weight that silently drops the edge), while here g' and sigma' stay near 1 and
    only the exponent can round, to inf (conductance 1e-10) or 0 (conductance 1), as its exact
    value would. Scaling the data by a power of two s and beta by 1 / s changes no bit."""
    shape = image.shape[:-1]
    channels = image.shape[-1]
    peak = float(np.max(np.abs(image))) if image.size else 0.0
    unit = math.ldexp(1.0, math.frexp(peak)[1] - 1) if peak > 0 else 1.0  # peak / unit in [1, 2)
    scaled = image / unit
    sigma = float(scaled.std())
    # beta and unit are joined first: their product is the beta the scaled image needs, which
    # neither underflows nor overflows where the result can depend on it. A constant image has
    # no gradient, and beta = 0 ignores it: every conductance is 1 (plus the floor). The factor
    # may be inf (beta near the largest double): zero differences keep exponent 0 rather than
    # the nan of inf * 0.
    factor = beta * unit / (10.0 * sigma) / np.sqrt(channels) if sigma > 0 else 0.0
    index = np.arange(int(np.prod(shape)), dtype=np.intp).reshape(shape)
    us, vs, ws = [], [], []
    for axis, size in enumerate(shape):
        if size < 2:
            continue
        with np.errstate(over="ignore", invalid="ignore"):
            step = np.diff(scaled, axis=axis) / spacing[axis]
            g = np.sum(step * step, axis=-1)
            exponent = np.where(g > 0, factor * g, 0.0) if factor > 0 else np.zeros_like(g)
        ws.append((np.exp(-exponent) + WEIGHT_FLOOR).ravel())
        head = [slice(None)] * len(shape)
        tail = [slice(None)] * len(shape)
        head[axis], tail[axis] = slice(None, -1), slice(1, None)
        us.append(index[tuple(head)].ravel())
        vs.append(index[tuple(tail)].ravel())
    if not ws:
        return np.empty(0, np.intp), np.empty(0, np.intp), np.empty(0)
    return np.concatenate(us), np.concatenate(vs), np.concatenate(ws)


def as_markers(labels: npt.ArrayLike, shape: tuple[int, ...]) -> npt.NDArray[Any]:
    """labels as an array of markers of the image's spatial `shape`, refused unless every value
    is a whole number. scikit-image takes markers of any numeric dtype (its tests build them
    with ``np.zeros_like`` of a float image) and compares them with 0; a fraction or a nan would
    make a phase of its own there, so they are refused here with the first position that holds
    one."""
    try:
        marks = labels if isinstance(labels, np.ndarray) else np.asarray(labels)
    except (TypeError, ValueError):  # ragged nesting
        raise TypeError("labels must be an array of markers (integer, floating-point or boolean)") from None
    if marks.dtype.kind not in "biuf":
        raise TypeError(f"labels must have an integer, floating-point or boolean dtype, got {marks.dtype}")
    if marks.shape != shape:
        raise ValueError(f"labels must have the image's spatial shape {shape}, got {marks.shape}")
    if marks.dtype.kind == "f":
        whole = np.isfinite(marks) & (marks == np.trunc(marks))
        if not whole.all():
            where = np.unravel_index(int(np.argmin(whole)), marks.shape)
            index = ", ".join(str(int(i)) for i in where)
            raise ValueError(f"labels must hold whole numbers: labels[{index}] is {float(marks[where])!r}")
    return marks


def random_walker(
    data: npt.ArrayLike,
    labels: npt.ArrayLike,
    beta: float = 130,
    mode: Mode | None = None,
    tol: float = 1e-3,
    copy: bool = True,
    return_full_prob: bool = False,
    spacing: Sequence[float] | None = None,
    *,
    prob_tol: float = 1e-3,
    channel_axis: int | None = None,
    config: Config | None = None,
    threads: int | None = None,
) -> npt.NDArray[Any]:
    """Random-walker segmentation from markers, as ``skimage.segmentation.random_walker``.

    Takes scikit-image's arguments with their meaning and returns its results; the linear
    systems of all labels are solved together by `morvane.solve`.

    Parameters
    ----------
    data : array_like of real or bool, shape (M, ...) or (M, ..., C)
        The image, of any number of spatial dimensions, with channels along `channel_axis` if
        given. Unsigned integer images are scaled to [0, 1] and signed ones to [-1, 1], as
        scikit-image's ``img_as_float`` does; floating-point images are taken as they are.
    labels : array_like of int, float or bool, shape (M, ...)
        The markers, of the image's spatial shape: positive values are the phases, 0 the pixels
        to label, negative values inactive pixels (removed from the graph). Any integer,
        floating-point or boolean dtype is taken, as scikit-image takes it, provided every value
        is a whole number.
    beta : float, default 130
        Weight of intensity differences: an edge between pixels of squared difference g
        (summed over the C channels, each difference divided by the spacing along its axis)
        conducts exp(-beta g / (10 sigma sqrt(C))) + 1e-10, sigma the standard deviation of the
        whole image.
    mode : {None, 'factor', 'auto', 'jacobi', 'cg', 'cg_j', 'cg_mg', 'bf'}, optional
        The preconditioner of the solve, as `morvane.solve`'s ``method``: None or 'factor'
        (morvane's factor, the default), 'auto' or 'jacobi'. scikit-image's names run with their
        counterparts here: 'cg' and 'cg_mg' with the factor, 'cg_j' with Jacobi, and 'bf' with
        a sparse LU factorization (exact, for small images).
    tol : float, default 1e-3
        Relative residual at which the solve stops, at least machine precision. With the
        factor a tighter tol costs little: lower it when probabilities stray past `prob_tol`.
    copy : bool, default True
        False writes the result into `labels` (an ndarray) and returns it.
    return_full_prob : bool, default False
        Return the probabilities of every label instead of the most likely label.
    spacing : sequence of float, optional
        Positive pixel size along each spatial axis (default 1).
    prob_tol : float, default 1e-3
        Slack allowed outside [0, 1] before the probabilities raise a warning.
    channel_axis : int, optional
        The axis of `data` that holds channels; None for a single channel.
    config : morvane.Config, optional
        Settings of the factorization, handed to the solve.
    threads : int, optional
        Threads of the solve.

    Returns
    -------
    numpy.ndarray
        The labels, of the shape and dtype of `labels`: the positive marker values renumbered
        1, 2, ... in increasing order, the inactive ones -1, -2, ... in order of increasing
        magnitude (scikit-image's convention when labels are not consecutive), and 0 for pixels
        that no marker can reach. With `return_full_prob`, float64 probabilities of shape
        (number of labels, M, ...) in that order instead.

    Raises
    ------
    TypeError
        An argument of the wrong type, each named: data or labels of a dtype that is not real
        (or boolean), a non-numeric beta, tol, prob_tol or spacing, a mode or channel_axis of
        the wrong type.
    ValueError
        A value out of range, each named: labels without a marker, of another shape than the
        image or with a fractional or non-finite value (the first such position), non-finite
        data, a negative beta or prob_tol, a tol below machine precision, an unknown mode,
        spacing of the wrong length or not positive, a channel_axis outside the data, and
        labels read-only with ``copy=False``.

    Warns
    -----
    RuntimeWarning
        The solve stopped short of `tol` for some label.
    UserWarning
        Probabilities fall outside [0, 1] by more than `prob_tol`.

    See Also
    --------
    morvane.solve : The solve of the labels' systems.
    morvane.potentials : Potentials of a graph held at given vertices, the same Dirichlet problem.

    Notes
    -----
    The image is a graph whose vertices are pixels and whose edges join neighbours along each
    axis. The probability that a walk from a pixel first reaches a marker of label l is
    harmonic away from the markers, 1 on l's markers and 0 on the others (Grady 2006): one
    Dirichlet problem per label, the markers its boundary. The systems of all labels but the
    last (whose probability is one minus the others') are solved together, one right-hand side
    per label.

    The weights depend on the scale of the data as scikit-image's do: the squared differences
    are divided by sigma, not by its square, so multiplying `data` by s acts as multiplying
    `beta` by s. That holds over the whole range of doubles: the weights are computed on the
    image divided by a power of two near its magnitude, so data near 1e-300 or 1e300 segment
    as the same data near 1 with beta scaled accordingly, where the plain formula overflows or
    underflows into nan weights. A segmentation independent of the data's scale is that of
    ``data / data.std()``.

    Where this function differs from scikit-image's:

    - data of any number of spatial dimensions is taken (scikit-image: 2 or 3);
    - labels without a marker raise ``ValueError`` with the text "labels has no marker: give
      at least one pixel a positive label";
    - with no pixel left to label (every pixel a marker or inactive, or every unlabelled pixel
      out of the markers' reach), scikit-image hands back `labels` as given (unreachable pixels
      -1) and with `return_full_prob` the label masks stacked along a last axis; here the case
      is treated as any other, probabilities of shape (number of labels, M, ...);
    - a constant image gives every edge the same weight (scikit-image divides by its zero
      standard deviation and returns nan);
    - the warnings are morvane's own texts.

    Examples
    --------
    A bright square on a noisy background, a marker outside it and one inside:

    >>> import numpy as np, morvane
    >>> image = np.zeros((20, 20))
    >>> image[5:15, 5:15] = 1.0
    >>> image += 0.1 * np.random.default_rng(0).standard_normal(image.shape)
    >>> markers = np.zeros(image.shape)  # float markers, as scikit-image's tests make them
    >>> markers[0, 0], markers[10, 10] = 1, 2
    >>> segmented = morvane.random_walker(image, markers)
    >>> segmented.dtype, int((segmented == 2).sum())
    (dtype('float64'), 100)
    >>> prob = morvane.random_walker(image, markers, return_full_prob=True)
    >>> prob.shape
    (2, 20, 20)
    >>> bool((prob[1, 5:15, 5:15] > 0.5).all())
    True
    """
    try:
        image = np.asarray(data)
    except (TypeError, ValueError):  # ragged nesting
        raise TypeError("data must be an array of numbers") from None
    if image.dtype.kind not in "biuf":
        raise TypeError(f"data must have a real or boolean dtype, got {image.dtype}")
    if channel_axis is None:
        image = image[..., None]
    else:
        if isinstance(channel_axis, bool):
            raise TypeError("channel_axis must be an integer or None, got bool")
        try:
            axis = operator.index(channel_axis)
        except TypeError:
            raise TypeError(f"channel_axis must be an integer or None, got {type(channel_axis).__qualname__}") from None
        if not -image.ndim <= axis < image.ndim:
            raise ValueError(f"channel_axis {axis} is out of range for data of {image.ndim} dimensions")
        image = np.moveaxis(image, axis, -1)
    if image.ndim < 2:
        raise ValueError(f"data must have at least one spatial dimension, got shape {np.shape(data)}")
    shape = image.shape[:-1]
    marks = as_markers(labels, shape)
    beta = non_negative_real(beta, "beta")
    tol = non_negative_real(tol, "tol")
    if tol < EPS:
        raise ValueError(f"tol must be at least machine precision {EPS:.3g}, got {tol:g}")
    prob_tol = non_negative_real(prob_tol, "prob_tol")
    if not (mode is None or isinstance(mode, str)):
        raise TypeError(f"mode must be a str or None, got {type(mode).__qualname__}")
    method = MODES.get(mode)
    if method is None:
        raise ValueError(
            "mode must be None, 'auto', 'factor', 'jacobi', 'cg', 'cg_j', 'cg_mg' or 'bf', got " + repr(mode)
        )
    if spacing is None:
        steps = [1.0] * len(shape)
    else:
        if isinstance(spacing, (str, bytes)) or not hasattr(spacing, "__iter__"):
            raise TypeError(f"spacing must be a sequence of numbers or None, got {type(spacing).__qualname__}")
        steps = [non_negative_real(s, "spacing") for s in spacing]
        if len(steps) != len(shape):
            raise ValueError(f"spacing must have one entry per spatial dimension ({len(shape)}), got {len(steps)}")
        if min(steps, default=1.0) <= 0:
            raise ValueError(f"spacing must be positive, got {list(spacing)}")

    values = as_float_image(image)
    if not np.isfinite(values).all():
        raise ValueError("data has a non-finite value")
    flat = marks.reshape(-1)
    seeds = np.flatnonzero(flat > 0)
    if seeds.size == 0:
        raise ValueError("labels has no marker: give at least one pixel a positive label")
    phases, seed_phase = np.unique(flat[seeds], return_inverse=True)
    count = phases.size
    pixels = flat.size

    u, v, w = image_edges(values, beta, steps)
    active = flat >= 0
    keep = active[u] & active[v]
    L = assemble(u[keep], v[keep], w[keep], pixels)
    # Pixels to label that no marker reaches (walled in by inactive pixels) stay 0.
    _, component = connected_components(L, directed=False)
    reached = np.zeros(component.max() + 1, dtype=bool)
    reached[component[seeds]] = True
    free = np.flatnonzero((flat == 0) & reached[component])

    prob = np.zeros((count, pixels))
    prob[seed_phase.ravel(), seeds] = 1.0
    if free.size:
        if count == 1:
            prob[0, free] = 1.0
        else:
            boundary = np.zeros((seeds.size, count - 1))
            onto = seed_phase.ravel() < count - 1
            boundary[np.flatnonzero(onto), seed_phase.ravel()[onto]] = 1.0
            system, rhs = dirichlet_system(L, free, seeds, boundary)
            if method == "direct":
                X = splu(system.tocsc()).solve(rhs)
            else:
                result = solve(system, rhs, rtol=tol, method=method, config=config, threads=threads)
                if not result.converged.all():
                    warnings.warn(
                        f"the solve stopped short of tol={tol:g} for label(s) "
                        f"{(np.flatnonzero(~result.converged) + 1).tolist()}",
                        RuntimeWarning,
                        stacklevel=2,
                    )
                X = result.x
            prob[: count - 1, free] = X.T
            prob[count - 1, free] = 1.0 - X.sum(axis=1)
        solved = prob[:, free]
        if (solved < -prob_tol).any() or (solved > 1.0 + prob_tol).any():
            warnings.warn(
                "probabilities fall outside [0, 1] by more than prob_tol: lower beta or tol",
                UserWarning,
                stacklevel=2,
            )
    if return_full_prob:
        return prob.reshape((count, *shape))

    out = np.zeros(pixels, dtype=marks.dtype)
    out[seeds] = seed_phase.ravel() + 1
    inactive = np.flatnonzero(~active)
    if inactive.size:
        _, rank = np.unique(-flat[inactive], return_inverse=True)
        out[inactive] = -(rank.ravel() + 1)
    if free.size:
        out[free] = np.argmax(prob[:, free], axis=0) + 1
    if not copy and isinstance(labels, np.ndarray):
        if not labels.flags.writeable:
            raise ValueError("labels is read-only; copy=False writes the result into it")
        labels[...] = out.reshape(shape)
        return labels
    return out.reshape(shape)
