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
