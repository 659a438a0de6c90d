"""Problems and timing shared by the benchmarks (run from the repository root
or from bench/: Python puts the script's folder on the path)."""

import os
import sys
import time

import numpy as np

# The 1-D histogram problems are the tests' own, so that the benchmarks and
# the tests speak of the same instances.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))
from problems import histogram_problem  # noqa: E402


def problem(n, m, seed=0, dim=2):
    """Squared Euclidean cost between random points in the unit cube of `dim`
    dimensions (default: the unit square), scaled to max 1, with uniform
    weights."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, dim))
    y = rng.random((m, dim))
    # One coordinate at a time: an n x m x dim difference would not fit at
    # dim 50 (and at dim 2 this is the same sum, bit for bit).
    M = np.zeros((n, m))
    for k in range(dim):
        M += (x[:, k, None] - y[None, :, k]) ** 2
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


def reduced_gradient_norm(P, a, b):
    """What sinkhorn_splr's tol bounds: the row errors and every column error
    but the last."""
    return float(np.sqrt(np.sum((P.sum(1) - a) ** 2) + np.sum((P.sum(0)[:-1] - b[:-1]) ** 2)))


def full_marginal_error(P, a, b):
    """||P 1 - a||_2 + ||P^T 1 - b||_2."""
    return float(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b))
