"""
Random-walker segmentation of an image
======================================

The random walker of Grady (2006) labels every pixel of an image from a few markers: the
probability that a random walk started at a pixel first reaches a marker of each label, where
the walk crosses strong edges of the image only rarely. Those probabilities solve one Laplacian
system per label on the graph of the pixels.

`morvane.random_walker` takes the arguments of ``skimage.segmentation.random_walker`` and
returns the same labels; all labels' systems go through one blocked `morvane.solve`.
Here it separates the coins of scikit-image's ``coins`` image (shipped with scikit-image) from
the background. The image is lit unevenly: its background is brighter at the upper left than
some coins at the lower right, so thresholds on the intensity itself would mark that background
as coin. The markers are taken from the contrast with the local background instead: the image
less its grey opening over a window wider than any coin, which keeps the background and removes
the coins.
"""

import time
import warnings

import matplotlib.pyplot as plt
import numpy as np
from scipy import ndimage as ndi
from skimage import data
from skimage.segmentation import random_walker as skimage_random_walker

import morvane

image = data.coins()
# The largest coin is about 65 pixels across: a 71 x 71 opening leaves only the background.
contrast = image.astype(np.float64) - ndi.grey_opening(image, size=(71, 71))
markers = np.zeros(image.shape, dtype=np.int32)
markers[contrast < 25] = 1  # background: within 25 grey levels of the local background
markers[contrast > 90] = 2  # coins: brighter than it by more than 90

# tol is the relative residual of the solve. scikit-image's default, 1e-3, leaves some
# probabilities further than prob_tol=1e-3 outside [0, 1] on this image (both warn); with
# morvane's factor a tighter tol costs next to nothing.
start = time.perf_counter()
labels = morvane.random_walker(image, markers, beta=130, tol=1e-5)
ours = time.perf_counter() - start

start = time.perf_counter()
with warnings.catch_warnings():  # its probabilities stray past prob_tol here; the labels are sound
    warnings.simplefilter("ignore", UserWarning)
    reference = skimage_random_walker(image, markers, beta=130, mode="cg_j")
theirs = time.perf_counter() - start

print(f"morvane.random_walker (tol=1e-5): {ours:.2f} s; scikit-image (mode='cg_j', tol=1e-3): {theirs:.2f} s")
print(f"pixels labelled alike: {(labels == reference).mean():.2%}")

# %%
# The image, the markers (background blue, coins red) and the segmentation.

fig, axes = plt.subplots(1, 3, figsize=(11, 3.6), sharex=True, sharey=True)
axes[0].imshow(image, cmap="gray")
axes[0].set_title("image")
shown = np.ma.masked_equal(markers, 0)
axes[1].imshow(image, cmap="gray")
axes[1].imshow(shown, cmap="coolwarm", alpha=0.8, interpolation="nearest")
axes[1].set_title("markers")
axes[2].imshow(labels == 2, cmap="gray")
axes[2].set_title("coins found")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()

# %%
# With ``return_full_prob=True`` the function returns the probabilities themselves: close to
# 0 or 1 inside the regions, intermediate only along the edges the walk hesitates to cross.

prob = morvane.random_walker(image, markers, tol=1e-5, return_full_prob=True)
fig, ax = plt.subplots(figsize=(5, 4))
shown = ax.imshow(prob[1], cmap="magma", vmin=0, vmax=1)
fig.colorbar(shown, ax=ax, label="probability of 'coin'")
ax.set_axis_off()
plt.show()
