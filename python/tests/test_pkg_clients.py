"""The real clients, against the real packages: random-walker segmentation against
scikit-image's, a spectral embedding through scipy's LOBPCG against scikit-learn's, effective
resistances against networkx's."""

import math
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.linalg import subspace_angles
from scipy.sparse.linalg import lobpcg

import morvane

skimage = pytest.importorskip("skimage", reason="scikit-image is part of the 'clients' extra")
sklearn = pytest.importorskip("sklearn", reason="scikit-learn is part of the 'clients' extra")
nx = pytest.importorskip("networkx", reason="networkx is part of the 'clients' extra")

from skimage import data as images  # noqa: E402
from skimage.segmentation import random_walker as skimage_random_walker  # noqa: E402
from sklearn.datasets import make_swiss_roll  # noqa: E402
from sklearn.manifold import spectral_embedding  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel  # noqa: E402
from sklearn.neighbors import kneighbors_graph  # noqa: E402


def reference(*args, **kwargs):
    """scikit-image's result; it warns about probabilities a hair outside [0, 1] on such images."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return skimage_random_walker(*args, **kwargs)


# ---- random walker -------------------------------------------------------------------------------


def coins_markers():
    image = images.coins()  # shipped with scikit-image, no download
    markers = np.zeros(image.shape, dtype=np.int32)
    markers[image < 30] = 1
    markers[image > 150] = 2
    return image, markers


def test_coins_segmentation_agrees_with_scikit_image():
    image, markers = coins_markers()
    # At tol=1e-3 a few probabilities stray past [0, 1] by more than prob_tol=1e-3, here as in
    # scikit-image's own modes; both warn. prob_tol=1e-2 covers them.
    ours = morvane.random_walker(image, markers, prob_tol=1e-2)
    theirs = reference(image, markers, mode="cg_j")
    assert ours.dtype == markers.dtype and ours.shape == image.shape
    # Both stop at a relative residual of 1e-3: they may differ only where the two
    # probabilities are within that of each other.
    assert (ours == theirs).mean() > 0.99


def small_cases():
    rng = np.random.default_rng(0)
    gray = rng.random((12, 14))
    gray[3:9, 4:10] += 1.0
    labels = np.zeros(gray.shape, dtype=np.int64)
    labels[0, 0], labels[5, 6], labels[11, 13] = 3, 7, 9  # not consecutive
    labels[:, 11] = -1  # a wall of inactive pixels: columns 12 and 13 hold the 9 alone
    labels[0:3, 2] = -4  # inactive under another negative label
    walled = labels.copy()
    walled[11, 13] = 0  # now nothing reaches columns 12 and 13: they stay 0
    rgb = np.stack([gray, 0.5 * gray, rng.random(gray.shape)], axis=0)
    volume = rng.random((5, 6, 7))
    volume[:, 3:, :] += 1.0
    labels3 = np.zeros(volume.shape, dtype=np.int16)
    labels3[0, 0, 0], labels3[4, 5, 6] = 1, 2
    integers = (gray * 100).astype(np.uint8)
    signed = (gray * 10_000 - 5_000).astype(np.int16)
    return [
        pytest.param(gray, labels, {}, id="gray, labels 3 7 9, inactive walls"),
        pytest.param(gray, walled, {}, id="pixels no marker reaches"),
        pytest.param(gray, labels, {"beta": 20, "spacing": (1.0, 2.5)}, id="beta and spacing"),
        pytest.param(rgb, labels, {"channel_axis": 0}, id="three channels first"),
        pytest.param(volume, labels3, {"beta": 50}, id="volume"),
        pytest.param(integers, labels, {}, id="uint8 scaled to [0, 1]"),
        pytest.param(signed, labels, {}, id="int16 scaled to [-1, 1]"),
    ]


@pytest.mark.parametrize(("image", "labels", "kwargs"), small_cases())
@pytest.mark.parametrize("mode", ["bf", "factor", "jacobi"])
def test_small_images_agree_with_scikit_image_exactly(image, labels, kwargs, mode):
    expected_prob = reference(image, labels, mode="bf", return_full_prob=True, **kwargs)
    expected = reference(image, labels, mode="bf", **kwargs)
    prob = morvane.random_walker(image, labels, mode=mode, tol=1e-12, return_full_prob=True, **kwargs)
    out = morvane.random_walker(image, labels, mode=mode, tol=1e-12, **kwargs)
    # Relative residual 1e-12 on these small, well-scaled systems: probabilities to ~1e-9.
    assert prob.shape == expected_prob.shape
    assert np.allclose(prob, expected_prob, atol=1e-8, rtol=0)
    assert out.dtype == labels.dtype
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int64, np.float16, np.float32, np.float64])
def test_markers_of_any_numeric_dtype_segment_as_integers(dtype):
    # scikit-image's own tests build markers with np.zeros_like of a float image.
    image, labels = small_cases()[0].values[:2]
    markers = np.abs(labels) if np.dtype(dtype).kind == "u" else labels
    expected = morvane.random_walker(image, markers.astype(np.int64), tol=1e-10)
    out = morvane.random_walker(image, markers.astype(dtype), tol=1e-10)
    assert out.dtype == dtype
    assert np.array_equal(out, expected)


def test_boolean_markers_are_one_phase():
    image = np.random.default_rng(2).random((5, 6))
    markers = np.zeros(image.shape, dtype=bool)
    markers[0, 0] = True
    out = morvane.random_walker(image, markers)
    assert out.dtype == bool and out.all()


def square_on_noise():
    """A 30 x 30 square brighter than its noisy surround, a marker outside and one inside."""
    rng = np.random.default_rng(4)
    image = 0.1 * rng.standard_normal((30, 30))
    image[8:22, 8:22] += 1.0
    markers = np.zeros(image.shape, dtype=np.int32)
    markers[2, 2], markers[15, 15] = 1, 2
    return image, markers


# Scaling the data by a power of two is exact, and beta / s undoes it in the weights: the same
# bits throughout, up to data near the largest double (where the squared differences and the
# variance overflow) and down to near the smallest normal (where they underflow).
@pytest.mark.parametrize("k", [-1010, -700, -64, 64, 700, 1021])
def test_scaling_data_by_s_and_beta_by_1_over_s_changes_no_bit(k):
    image, markers = square_on_noise()
    image += 2.0  # every value in [1.5, 3.5]: times 2^-1010 still a normal double, no bit lost
    base = morvane.random_walker(image, markers, beta=50, return_full_prob=True)
    scaled = morvane.random_walker(math.ldexp(1.0, k) * image, markers, beta=math.ldexp(50.0, -k),
                                   return_full_prob=True)
    assert np.array_equal(scaled.view(np.uint64), base.view(np.uint64))
    assert (base.argmax(axis=0)[8:22, 8:22] == 1).all() and (base.argmax(axis=0)[:8] == 0).all()


# The weights depend on the data's scale as scikit-image's do: data * s acts as beta * s. Up to
# 1e160 and down to 1e-300 the exponent beta g / (10 sigma) of every edge either overflows (a
# conductance of 1e-10) or vanishes (1), so both sides build the same matrix; in between the
# rounding of data * s leaves the labels alone.
@pytest.mark.parametrize("s", [1e-300, 1e-160, 1e-10, 1e-3, 1e3, 1e10, 1e160, 1e300])
def test_data_times_s_segments_as_beta_times_s(s):
    image, markers = square_on_noise()
    out = morvane.random_walker(image * s, markers)
    assert (out > 0).all()
    assert np.array_equal(out, morvane.random_walker(image, markers, beta=130 * s))


# Each reaches a product of a zero and an infinity in the plain formula, whose nan weight would
# drop the edge and leave pixels unlabelled.
@pytest.mark.parametrize(
    ("kwargs", "scale"),
    [
        pytest.param({"beta": 1e308}, 1.0, id="beta near the largest double"),
        pytest.param({"spacing": (1e-320, 1.0), "tol": 1e-10}, 1.0, id="spacing of a subnormal: g overflows"),
        pytest.param({"beta": 0.0, "spacing": (1e-320, 1.0)}, 1.0, id="beta 0 with g overflowing"),
        pytest.param({"beta": 1e300}, 1e300, id="beta and data both near 1e300"),
        pytest.param({"beta": 1e-300}, 1e-300, id="beta and data both near 1e-300"),
    ],
)
def test_extreme_beta_and_spacing_label_every_pixel_without_warning(kwargs, scale):
    image, markers = square_on_noise()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        prob = morvane.random_walker(image * scale, markers, return_full_prob=True, **kwargs)
    assert np.isfinite(prob).all()
    assert (morvane.random_walker(image * scale, markers, **kwargs) > 0).all()


def test_probabilities_outside_prob_tol_warn():
    image, markers = coins_markers()
    with pytest.warns(UserWarning) as record:
        morvane.random_walker(image, markers, tol=1e-3, prob_tol=1e-3)
    assert [str(w.message) for w in record] == [
        "probabilities fall outside [0, 1] by more than prob_tol: lower beta or tol"
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        morvane.random_walker(image, markers, tol=1e-5, prob_tol=1e-3)


def test_copy_false_writes_into_labels_and_one_label_fills_its_component():
    image = np.random.default_rng(1).random((6, 6))
    labels = np.zeros((6, 6), dtype=np.int32)
    labels[2, 2] = 5
    labels[:, 4] = -1
    out = morvane.random_walker(image, labels, copy=False)
    assert out is labels
    assert (labels[:, :4] == 1).all() and (labels[:, 4] == -1).all() and (labels[:, 5] == 0).all()
    markers = np.where(labels == 1, 0, labels)
    markers[2, 2] = 5
    prob = morvane.random_walker(image, markers, return_full_prob=True)
    assert prob.shape == (1, 6, 6)
    assert np.array_equal(prob[0], (labels == 1).astype(float))


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "text"),
    [
        ((np.zeros((4, 4)), np.zeros((4, 4), int)), {}, ValueError,
         "labels has no marker: give at least one pixel a positive label"),
        ((np.zeros((4, 4)), np.ones((4, 5), int)), {}, ValueError,
         "labels must have the image's spatial shape (4, 4), got (4, 5)"),
        ((np.zeros((4, 4)), np.ones((4, 4), complex),), {}, TypeError,
         "labels must have an integer, floating-point or boolean dtype, got complex128"),
        ((np.zeros((2, 3)), [[0.0, 1.0, 2.0], [0.0, 0.5, 1.0]]), {}, ValueError,
         "labels must hold whole numbers: labels[1, 1] is 0.5"),
        ((np.zeros((2, 3)), np.array([[0, 1, np.nan], [np.inf, 1, 2]], np.float32)), {}, ValueError,
         "labels must hold whole numbers: labels[0, 2] is nan"),
        ((np.zeros(3), np.array([1.0, -np.inf, 2.0])), {}, ValueError,
         "labels must hold whole numbers: labels[1] is -inf"),
        ((np.zeros((4, 4), complex), np.ones((4, 4), int)), {}, TypeError,
         "data must have a real or boolean dtype, got complex128"),
        ((np.full((4, 4), np.nan), np.ones((4, 4), int)), {}, ValueError, "data has a non-finite value"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"beta": -1}, ValueError,
         "beta must be finite and non-negative, got -1.0"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"beta": "130"}, TypeError, "beta must be a real number, got str"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"tol": 0.0}, ValueError,
         "tol must be at least machine precision 2.22e-16, got 0"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"mode": "amg"}, ValueError,
         "mode must be None, 'auto', 'factor', 'jacobi', 'cg', 'cg_j', 'cg_mg' or 'bf', got 'amg'"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"mode": 2}, TypeError, "mode must be a str or None, got int"),
        ((np.zeros((4, 4)), [[1, 1], [1]]), {}, TypeError,
         "labels must be an array of markers (integer, floating-point or boolean)"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"spacing": (1.0, "2")}, TypeError,
         "spacing must be a real number, got str"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"spacing": (1.0,)}, ValueError,
         "spacing must have one entry per spatial dimension (2), got 1"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"spacing": (1.0, 0.0)}, ValueError,
         "spacing must be positive, got [1.0, 0.0]"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"spacing": 2.0}, TypeError,
         "spacing must be a sequence of numbers or None, got float"),
        ((np.zeros((4, 4, 3)), np.ones((4, 4), int)), {"channel_axis": 3}, ValueError,
         "channel_axis 3 is out of range for data of 3 dimensions"),
        ((np.zeros((4, 4, 3)), np.ones((4, 4), int)), {"channel_axis": 1.0}, TypeError,
         "channel_axis must be an integer or None, got float"),
        ((np.zeros((4, 4)), np.ones((4, 4), int)), {"prob_tol": np.inf}, ValueError,
         "prob_tol must be finite and non-negative, got inf"),
    ],
)
def test_random_walker_errors(args, kwargs, error, text):
    with pytest.raises(error) as excinfo:
        morvane.random_walker(*args, **kwargs)
    assert str(excinfo.value) == text


def test_read_only_labels_with_copy_false():
    labels = np.ones((3, 3), dtype=int)
    labels.flags.writeable = False
    with pytest.raises(ValueError) as excinfo:
        morvane.random_walker(np.zeros((3, 3)), labels, copy=False)
    assert str(excinfo.value) == "labels is read-only; copy=False writes the result into it"


# ---- spectral embedding --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def swiss_roll_graph():
    points, _ = make_swiss_roll(2_000, random_state=0)
    A = kneighbors_graph(points, 10, include_self=False)
    return sp.csr_array(0.5 * (A + A.T))


def test_spectral_embedding_through_lobpcg_agrees_with_scikit_learn(swiss_roll_graph):
    W = swiss_roll_graph
    L = morvane.laplacian(W, weights_are="conductance")
    d = L.diagonal()
    N = sp.csr_array(sp.diags_array(d**-0.5) @ L @ sp.diags_array(d**-0.5))
    k = 5
    start = np.random.default_rng(0).standard_normal((W.shape[0], k))
    M = morvane.normalized_laplacian_preconditioner(L)
    values, vectors, history = lobpcg(N, start, M=M, largest=False, tol=1e-8, maxiter=100,
                                      retResidualNormsHistory=True)
    assert len(history) < 100  # converged; without a preconditioner it needs over 300 iterations
    order = np.argsort(values)
    values, vectors = values[order], vectors[:, order]

    embedding = spectral_embedding(W, n_components=k, norm_laplacian=True, drop_first=False, random_state=0)
    theirs = embedding * np.sqrt(d)[:, None]  # scikit-learn returns N's eigenvectors scaled by D^-1/2
    rayleigh = np.einsum("ij,ij->j", theirs, N @ theirs) / np.einsum("ij,ij->j", theirs, theirs)
    # Eigenvalues to 1e-10 of the largest, 2; the spectrum's gaps here are above 1e-4.
    assert np.allclose(values, np.sort(rayleigh), atol=1e-10, rtol=0)
    assert np.max(subspace_angles(vectors, theirs)) < 1e-4


def test_laplacian_of_a_scikit_learn_kernel_symmetric_to_rounding():
    points, _ = make_swiss_roll(300, random_state=1)
    W = rbf_kernel(points, gamma=0.05)  # evaluated on both triangles: they differ in the last bit
    np.fill_diagonal(W, 0.0)
    assert np.count_nonzero(W != W.T) > 0 and np.abs(W - W.T).max() <= 1e-10 * W.max()
    L = morvane.laplacian(sp.csr_array(W), weights_are="conductance")
    # a / 2 + b / 2 is 0.5 * (a + b) bit for bit: halving is exact at these magnitudes.
    assert np.array_equal(L.toarray(), morvane.laplacian(sp.csr_array(0.5 * (W + W.T)),
                                                        weights_are="conductance").toarray())
    with pytest.raises(ValueError, match=r"^graph is not symmetric: entry \(\d+, \d+\) is "):
        morvane.laplacian(sp.csr_array(W), weights_are="conductance", symmetry_rtol=0)


# ---- effective resistance ------------------------------------------------------------------------


def networkx_cases():
    rng = np.random.default_rng(3)
    weighted = nx.gnm_random_graph(30, 70, seed=4)
    weighted = weighted.subgraph(max(nx.connected_components(weighted), key=len)).copy()
    for a, b in weighted.edges:
        weighted[a][b]["weight"] = float(rng.uniform(0.2, 5.0))
    multi = nx.MultiGraph([(0, 1, {"weight": 2.0}), (0, 1, {"weight": 3.0}), (1, 2, {"weight": 1.0}),
                           (2, 0, {"weight": 4.0})])
    return [
        pytest.param(nx.grid_2d_graph(5, 4), None, id="grid, unit weights"),
        pytest.param(weighted, "weight", id="random graph, resistances"),
        pytest.param(multi, "weight", id="multigraph, parallel resistors"),
    ]


@pytest.mark.parametrize(("G", "weight"), networkx_cases())
def test_effective_resistance_agrees_with_networkx(G, weight):
    nodes = list(G)
    rng = np.random.default_rng(5)
    pairs = [(nodes[i], nodes[j]) for i, j in rng.integers(0, len(nodes), size=(12, 2))]
    kwargs = {"weight": weight, "weights_are": "resistance"} if weight else {"weight": None}
    ours = morvane.effective_resistance(G, pairs, **kwargs)
    theirs = [nx.resistance_distance(G, a, b, weight=weight, invert_weight=True) if a != b else 0.0
              for a, b in pairs]
    assert np.allclose(ours, theirs, rtol=1e-9, atol=0)
