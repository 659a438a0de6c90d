"""Problems and timing shared by the benchmarks (run from the repository root
or from bench/: Python puts the script's folder on the path)."""

import time

import numpy as np


def problem(n, m, seed=0):
    """Squared Euclidean cost between random points in the unit square, scaled
    to max 1, with uniform weights."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, 2))
    y = rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def best_time(fn, repeats):
    """Best wall time of `repeats` calls: the machines are shared and noisy."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def histogram_problem(n, seed=0):
    """Two 1-D histograms on a grid of n points of [0, 1] (mixtures of two
    Gaussians each, with a small floor so that every bin has mass), cost
    (x_i - x_j)^2 scaled to max 1."""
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


def reduced_gradient_norm(P, a, b):
    """What sinkhorn_splr's tol bounds: the row errors and every column error
    but the last."""
    return float(np.sqrt(np.sum((P.sum(1) - a) ** 2) + np.sum((P.sum(0)[:-1] - b[:-1]) ** 2)))


def full_marginal_error(P, a, b):
    """||P 1 - a||_2 + ||P^T 1 - b||_2."""
    return float(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b))
