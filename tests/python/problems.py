"""Small problems shared by the tests."""

import numpy as np


def point_cloud_problem(n, m, seed=0, dim=2, weights="uniform"):
    """Squared Euclidean cost between two random point clouds, scaled to max 1."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, dim))
    y = rng.random((m, dim)) + 0.1
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    M /= M.max()
    if weights == "uniform":
        a = np.full(n, 1.0 / n)
        b = np.full(m, 1.0 / m)
    else:
        a = rng.random(n) + 0.2
        b = rng.random(m) + 0.2
        a /= a.sum()
        b /= b.sum()
    return M, a, b


def histogram_problem(n, seed=0):
    """Two 1-D histograms on a grid of n points of [0, 1] (mixtures of two
    Gaussians with a small floor), cost (x_i - x_j)^2 scaled to max 1."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, n)

    def mixture():
        centres = rng.uniform(0.15, 0.85, 2)
        widths = rng.uniform(0.04, 0.12, 2)
        h = sum(np.exp(-0.5 * ((x - c) / w) ** 2) for c, w in zip(centres, widths)) + 1e-3
        return h / h.sum()

    M = (x[:, None] - x[None, :]) ** 2
    M /= M.max()
    return M, mixture(), mixture()

