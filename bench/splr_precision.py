"""sinkhorn_splr near the precision limit: for each problem, the iterations,
time, reduced gradient norm and full marginal error at a tight tol, and
whether the run ended with the precision warning.

    python bench/splr_precision.py [--tol-scale 1] [--max-iter 1500]
"""

import argparse
import time
import warnings

import numpy as np

import velmora
from common import full_marginal_error, histogram_problem, problem, reduced_gradient_norm

CASES = [
    # name, problem, reg, tol
    ("point clouds 1000 x 1000", lambda: problem(1000, 1000, seed=0), 1e-3, 1e-11),
    ("point clouds 150 x 150", lambda: problem(150, 150, seed=1), 2e-3, 1e-12),
    ("point clouds 400 x 300", lambda: problem(400, 300, seed=2), 5e-3, 1e-12),
    ("1-D histograms 120", lambda: histogram_problem(120, seed=3), 1e-3, 1e-12),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tol", type=float, default=None, help="one tol for every case (default: per case)")
    parser.add_argument("--max-iter", type=int, default=1500)
    args = parser.parse_args()
    print(f"{'problem':28s} {'reg':>7s} {'tol':>7s} {'niter':>6s} {'time s':>8s} {'||grad||':>9s} "
          f"{'full err':>9s}  ended")
    for name, make, reg, tol in CASES:
        tol = args.tol if args.tol is not None else tol
        M, a, b = make()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.perf_counter()
            out = velmora.sinkhorn_splr(M, a, b, reg, tol=tol, max_iter=args.max_iter)
            elapsed = time.perf_counter() - start
        P = out["plan"]
        stalled = any(issubclass(w.category, RuntimeWarning) for w in caught)
        ended = "precision warning" if stalled else ("max_iter" if out["niter"] == args.max_iter else "converged")
        print(f"{name:28s} {reg:7.0e} {tol:7.0e} {out['niter']:6d} {elapsed:8.2f} "
              f"{reduced_gradient_norm(P, a, b):9.2e} {full_marginal_error(P, a, b):9.2e}  {ended}", flush=True)


if __name__ == "__main__":
    main()
