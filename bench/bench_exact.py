"""Exact transport: velmora.solve(M, a, b) (reg=None, LEMON's network simplex
in the host core) against POT's ot.emd, in the same run.

Problems: squared Euclidean cost between random points in the unit square,
scaled to max 1 (bench/common.py), with uniform weights (a degenerate
problem: many optimal bases) or random weights (--weights random). POT runs
with numItermax=10**9 so that both solvers run to optimality (its default,
100000 pivots, stops short from about 1000 x 1000 on).

Reported per size: the best wall time of each (--repeats), their ratio
(POT / velmora: above 1 means velmora is faster), the relative difference of
the values, and each side's optimality certificate: the largest violation
of the dual constraints u_i + v_j <= M_ij by its potentials and its
duality gap <P, M> - <a, u> - <b, v>. Pin the cores, e.g.

    taskset -c 13,14 env OMP_NUM_THREADS=2 python bench/bench_exact.py
    taskset -c 13,14 python bench/bench_exact.py --sizes 1000 2000 --repeats 3 --weights random
"""

import argparse
import time

import numpy as np
import ot

import velmora
from common import problem


def certificate(M, a, b, P, u, v):
    violation = float(max(0.0, (u[:, None] + v[None, :] - M).max()))
    gap = float((P * M).sum() - a @ u - b @ v)
    return violation, gap


def timed(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 3000, 5000])
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--weights", choices=["uniform", "random"], default="uniform")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(f"velmora {velmora.TARGET} build, POT {ot.__version__}; {args.weights} weights, best of {args.repeats}")
    print(f"{'n = m':>6} {'POT s':>8} {'velmora s':>10} {'POT/velmora':>12} {'value rel. diff':>16} "
          f"{'viol. POT':>10} {'viol. ours':>10} {'gap POT':>10} {'gap ours':>10}")
    for n in args.sizes:
        M, a, b = problem(n, n, seed=args.seed)
        if args.weights == "random":
            rng = np.random.default_rng(args.seed + 1)
            a, b = rng.random(n) + 0.1, rng.random(n) + 0.1
            a, b = a / a.sum(), b / b.sum()
        t_pot, (G, log) = timed(lambda: ot.emd(a, b, M, numItermax=10**9, log=True), 1 if n >= 5000 else args.repeats)
        t_ours, res = timed(lambda: velmora.solve(M, a, b), 1 if n >= 5000 else args.repeats)
        v_pot, g_pot = certificate(M, a, b, G, log["u"], log["v"])
        v_ours, g_ours = certificate(M, a, b, res.plan, *res.potentials)
        diff = abs(res.value - log["cost"]) / abs(log["cost"])
        print(f"{n:>6} {t_pot:>8.3f} {t_ours:>10.3f} {t_pot / t_ours:>12.2f} {diff:>16.2e} {v_pot:>10.1e} "
              f"{v_ours:>10.1e} {g_pot:>10.1e} {g_ours:>10.1e}", flush=True)


if __name__ == "__main__":
    main()
