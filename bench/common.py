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
