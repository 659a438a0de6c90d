"""The main job: solve a default transport problem with both solvers and
summarise the results side by side.

Two point clouds in the plane (a ring and a shifted blob, 400 and 300 points)
with squared Euclidean cost scaled to at most 1, uniform weights. Run with
``python -m velmora.demo``; ``--n``, ``--m`` and ``--reg`` change the problem.
"""

import argparse
import time

import numpy as np

import velmora


def default_problem(n=400, m=300, seed=2024):
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0.0, 2.0 * np.pi, n)
    radius = 1.0 + 0.1 * rng.standard_normal(n)
    x = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    y = 0.4 * rng.standard_normal((m, 2)) + np.array([0.5, 0.0])
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def summarise(name, out, M, a, b, reg, seconds):
    plan = out["plan"]
    row_err = np.linalg.norm(plan.sum(axis=1) - a)
    col_err = np.linalg.norm(plan.sum(axis=0) - b)
    cost = float((plan * M).sum())
    print(f"{name}")
    print(f"  problem           {M.shape[0]} x {M.shape[1]}, reg = {reg:g}")
    print(f"  iterations        {out['niter']}")
    print(f"  marginal error    rows {row_err:.2e}, columns {col_err:.2e}")
    print(f"  transport cost    {cost:.6f}")
    print(f"  time              {seconds * 1e3:.1f} ms")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=400)
    parser.add_argument("--m", type=int, default=300)
    parser.add_argument("--reg", type=float, default=0.01)
    args = parser.parse_args(argv)

    M, a, b = default_problem(args.n, args.m)
    print(f"Velmora demo (target: {velmora.TARGET})")
    plans = {}
    for name, solver in (("sinkhorn_bcd", velmora.sinkhorn_bcd), ("sinkhorn_splr", velmora.sinkhorn_splr)):
        start = time.perf_counter()
        out = solver(M, a, b, args.reg, tol=1e-6, max_iter=10000)
        summarise(name, out, M, a, b, args.reg, time.perf_counter() - start)
        plans[name] = out["plan"]
    gap = np.abs(plans["sinkhorn_bcd"] - plans["sinkhorn_splr"]).sum()
    print(f"plans agree to {gap:.2e} (sum of absolute differences; total mass 1)")


if __name__ == "__main__":
    main()
