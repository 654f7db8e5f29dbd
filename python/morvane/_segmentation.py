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

import operator
import warnings
from collections.abc import Sequence
from typing import Any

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
    one of channels) and their conductances, axis by axis, pixels numbered in C order."""
    shape = image.shape[:-1]
    channels = image.shape[-1]
    sigma = float(image.std())
    # A constant image has no gradient: every conductance is 1 (plus the floor).
    scale = beta / (10.0 * sigma) / np.sqrt(channels) if sigma > 0 else 0.0
    index = np.arange(int(np.prod(shape)), dtype=np.intp).reshape(shape)
    us, vs, ws = [], [], []
    for axis, size in enumerate(shape):
        if size < 2:
            continue
        step = np.diff(image, axis=axis) / spacing[axis]
        g = np.sum(step * step, axis=-1)
        ws.append((np.exp(-scale * g) + WEIGHT_FLOOR).ravel())
        head = [slice(None)] * len(shape)
        tail = [slice(None)] * len(shape)
        head[axis], tail[axis] = slice(None, -1), slice(1, None)
        us.append(index[tuple(head)].ravel())
        vs.append(index[tuple(tail)].ravel())
    if not ws:
        return np.empty(0, np.intp), np.empty(0, np.intp), np.empty(0)
    return np.concatenate(us), np.concatenate(vs), np.concatenate(ws)


def random_walker(
    data: npt.ArrayLike,
    labels: npt.ArrayLike,
    beta: float = 130,
    mode: str | None = None,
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

    Takes scikit-image's arguments with their meaning and returns its results: `data` an image
    of any number of spatial dimensions (with channels along `channel_axis`; integer images are
    scaled as its ``img_as_float`` does), `labels` the markers (positive: the phases; 0:
    pixels to label; negative: inactive pixels, removed from the graph), `beta` the weight of
    intensity differences, `tol` the relative residual of the linear solve, `spacing` the pixel
    size along each spatial axis, `prob_tol` the slack allowed outside [0, 1] before a warning.
    The result has the labels' shape and dtype: marker labels renumbered 1, 2, ... in increasing
    order and inactive ones -1, -2, ... in order of increasing magnitude (scikit-image's
    convention when they are not consecutive), 0 for pixels that no marker can reach; with
    return_full_prob, the probabilities instead, of shape (number of labels, ...) in that
    order. copy=False writes the labels into `labels` (an integer ndarray) and returns it.

    The linear systems of all labels but the last (whose probability is one minus the others')
    are solved together by `morvane.solve`, one right-hand side per label. mode chooses its
    preconditioner, as the solve's `method`: None or "factor" (the default: morvane's factor),
    "auto" or "jacobi"; scikit-image's names run with their counterparts here: "cg" and
    "cg_mg" with the factor, "cg_j" with Jacobi, and "bf" with a sparse LU factorization
    (exact, for small images). With the factor a tol tighter than the default 1e-3 costs
    little: lower it when probabilities stray past prob_tol and the function warns. config
    and threads go to the solve. A constant image gives
    every edge the same weight (scikit-image returns nan there).

    >>> import numpy as np, morvane
    >>> image = np.zeros((20, 20))
    >>> image[5:15, 5:15] = 1.0
    >>> image += 0.1 * np.random.default_rng(0).standard_normal(image.shape)
    >>> markers = np.zeros(image.shape, dtype=int)
    >>> markers[0, 0], markers[10, 10] = 1, 2
    >>> segmented = morvane.random_walker(image, markers)
    >>> int((segmented == 2).sum())
    100

    Raises TypeError for arguments of the wrong type and ValueError for values out of range,
    each naming the argument: labels without a marker or of another shape than the image,
    spacing of the wrong length, a channel_axis outside the data, non-finite data.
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
    try:
        marks = labels if isinstance(labels, np.ndarray) else np.asarray(labels)
    except (TypeError, ValueError):
        raise TypeError("labels must be an integer array") from None
    if marks.dtype.kind not in "iu":
        raise TypeError(f"labels must be an integer array, got dtype {marks.dtype}")
    if marks.shape != shape:
        raise ValueError(f"labels must have the image's spatial shape {shape}, got {marks.shape}")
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
