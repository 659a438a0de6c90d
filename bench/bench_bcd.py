"""sinkhorn_bcd against POT's log-domain Sinkhorn on the same problems.

Both solvers run the same number of iterations on the same cost matrix
(squared Euclidean between random point clouds, scaled to max 1); the figure
reported is the ratio of their times per iteration (POT / velmora, higher is
better for velmora). Machines here are shared and noisy, so each timing is the
best of a few repeats and only ratios are meant to be compared.

    python bench/bench_bcd.py [--sizes 500 1000 2000] [--iters 50] [--repeats 3]
"""

import argparse
import time
import warnings

import numpy as np
import ot

import velmora
from common import best_time, problem


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 1000, 2000])
    parser.add_argument("--reg", type=float, default=0.01)
    parser.add_argument("--iters", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    print(f"velmora target {velmora.TARGET}, POT {ot.__version__}, numpy {np.__version__}")
    print(f"reg = {args.reg}, {args.iters} iterations per run, best of {args.repeats}")
    print(f"{'size':>11} {'velmora ms/it':>14} {'POT log ms/it':>14} {'ratio':>7}   {'converged':>22}")
    for n in args.sizes:
        M, a, b = problem(n, n)
        k = args.iters
        # tol = 0 never converges, so both run exactly k iterations.
        t_v = best_time(lambda: velmora.sinkhorn_bcd(M, a, b, args.reg, tol=0.0, max_iter=k), args.repeats) / k
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_p = best_time(
                lambda: ot.sinkhorn(a, b, M, args.reg, method="sinkhorn_log", numItermax=k, stopThr=0.0),
                args.repeats,
            ) / k
        # To convergence at tol 1e-6: velmora also runs its marginal test each
        # iteration of the second phase.
        start = time.perf_counter()
        out = velmora.sinkhorn_bcd(M, a, b, args.reg, tol=1e-6, max_iter=10000)
        t_conv = (time.perf_counter() - start) / max(out["niter"], 1)
        print(
            f"{n:>5} x {n:<5} {t_v * 1e3:14.3f} {t_p * 1e3:14.3f} {t_p / t_v:7.1f}x"
            f"   {out['niter']:>5} it, {t_conv * 1e3:.3f} ms/it"
        )


if __name__ == "__main__":
    main()
