"""
Colour transfer between two images
==================================

The colours of an image form a point cloud in RGB space. Transporting the
colours of one image onto those of another and moving every pixel to the
barycentre of where its colour goes recolours the first image in the
palette of the second. Both images are scikit-image's bundled samples
(``skimage.data``, no download).

Solving on every pixel would mean a 65536 x 60000 plan, so the plan is
computed between 1500 colours drawn from each image, and each pixel takes
the displacement of its nearest drawn colour.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy.spatial import cKDTree
from skimage import data, transform

import velmora

# Both as floats in [0, 1], at half their size.
source = transform.resize(data.astronaut(), (256, 256), anti_aliasing=True)
target = transform.resize(data.coffee(), (200, 300), anti_aliasing=True)

rng = np.random.default_rng(0)
k = 1500
pixels_s = source.reshape(-1, 3)
pixels_t = target.reshape(-1, 3)
colours_s = pixels_s[rng.choice(len(pixels_s), k, replace=False)]
colours_t = pixels_t[rng.choice(len(pixels_t), k, replace=False)]

# %%
# The plan between the two samples of colours (uniform weights, squared
# distance in RGB, which lies in [0, 3]), and the barycentric map: each
# sampled source colour goes to the plan-weighted mean of the target colours
# it sends mass to.

res = velmora.solve_sample(colours_s, colours_t, reg=1e-2)
print(res)


def barycentric(plan, to):
    return (plan @ to) / plan.sum(axis=1, keepdims=True)


moved_s = barycentric(res.plan, colours_t)  # source colours in the target's palette
moved_t = barycentric(res.plan.T, colours_s)  # and the other way


def recolour(image, sample, moved):
    """Every pixel moves as its nearest sampled colour does."""
    pixels = image.reshape(-1, 3)
    _, nearest = cKDTree(sample).query(pixels)
    return np.clip(pixels + (moved - sample)[nearest], 0, 1).reshape(image.shape)


fig, axes = plt.subplots(2, 3, figsize=(12, 7.5), width_ratios=[1, 1, 1.2])
rows = [(source, colours_s, moved_s, "astronaut"),
        (target, colours_t, moved_t, "coffee")]
for row, (image, sample, moved, name) in enumerate(rows):
    axes[row, 0].imshow(image)
    axes[row, 0].set_title(f"{name}")
    axes[row, 1].imshow(recolour(image, sample, moved))
    axes[row, 1].set_title(f"{name} in the other's colours")
    ax = axes[row, 2]
    ax.scatter(sample[:, 0], sample[:, 2], c=sample, s=4)
    ax.scatter(moved[:, 0], moved[:, 2], c=moved, s=4, marker="x")
    ax.set_xlabel("red")
    ax.set_ylabel("blue")
    ax.set_title("sampled colours (dots) and where they go (crosses)", fontsize=9)
for ax in axes[:, :2].ravel():
    ax.axis("off")
fig.tight_layout()
plt.show()
