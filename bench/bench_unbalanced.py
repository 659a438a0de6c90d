"""Unbalanced (KL-relaxed) transport: velmora.solve(..., unbalanced=lam)
against POT's unbalanced Sinkhorn, in the same run, at the same optimality
error.

Problems: 2-D point clouds (squared distances scaled to max 1, random
weights of masses 1 and 1.2) and 1-D histograms (the tests' Gaussian
mixtures on a grid, mass of b scaled to 1.2), at reg 1e-3 and 1e-4 and
lambda 1 and 0.1 on both marginals.

The error is the relaxed problem's optimality residual
||P 1 - a exp(-f / lam)|| + ||P^T 1 - b exp(-g / lam)|| with POT's
potentials f = reg log u, g = reg log v (its plan is a b exp((f + g - M) / reg);
velmora's error is the same quantity). velmora solves to --tol with its
automatic choice; POT's sinkhorn_unbalanced (method "sinkhorn_stabilized", the
one that runs at these reg without underflow) then runs with its own test
off (stopThr=0) for a number of iterations doubled until its error is at most
velmora's, then bisected to the fewest such iterations (within 5%); its time
is that run's. A cell where POT does not get there within --pot-budget
seconds reports the iterations and time it spent and the error it reached
(the ratio is then a lower bound, marked ">"). Pin the cores:

    taskset -c 0,1 env OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 python bench/bench_unbalanced.py
"""

import argparse
import time
import warnings

import numpy as np
import ot

import velmora
from common import histogram_problem, problem


def instance(kind, n, seed):
    if kind == "points":
        M, _, _ = problem(n, n, seed=seed)
        rng = np.random.default_rng(seed + 1)
        a, b = rng.random(n) + 0.1, rng.random(n) + 0.1
        return M, a / a.sum(), 1.2 * b / b.sum()
    M, a, b = histogram_problem(n, seed=seed)
    return M / M.max(), a / a.sum(), 1.2 * b / b.sum()


def residual(P, f, g, a, b, lam):
    return float(np.linalg.norm(P.sum(1) - a * np.exp(-f / lam)) + np.linalg.norm(P.sum(0) - b * np.exp(-g / lam)))


def pot_run(M, a, b, reg, lam, iterations):
    start = time.perf_counter()
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "did not converge": its test is off on purpose
        P, log = ot.unbalanced.sinkhorn_unbalanced(a, b, M, reg, lam, method="sinkhorn_stabilized",
                                                   numItermax=iterations, stopThr=0.0, log=True)
    elapsed = time.perf_counter() - start
    f, g = reg * log["logu"], reg * log["logv"]
    error = residual(P, f, g, a, b, lam)
    return elapsed, error if np.isfinite(error) else np.inf


def pot_to(M, a, b, reg, lam, target, budget):
    """(time, iterations, error, reached) of POT's fewest iterations that
    reach `target`."""
    its, spent = 50, 0.0
    last = None
    while True:
        t, err = pot_run(M, a, b, reg, lam, its)
        spent += t
        if err <= target:
            break
        last = (t, its, err)
        if spent + 2 * t > budget:
            return t, its, err, False
        its *= 2
    lo, hi, best = (last[1] if last else 0), its, (t, its, err)
    while hi - lo > max(1, hi // 20) and spent < budget:
        mid = (lo + hi) // 2
        t, err = pot_run(M, a, b, reg, lam, mid)
        spent += t
        if err <= target:
            hi, best = mid, (t, mid, err)
        else:
            lo = mid
    return (*best, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-3, 1e-4])
    parser.add_argument("--lams", type=float, nargs="+", default=[1.0, 0.1])
    parser.add_argument("--kinds", nargs="+", default=["points", "histograms"])
    parser.add_argument("--tol", type=float, default=1e-8)
    parser.add_argument("--pot-budget", type=float, default=120.0)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(f"velmora {velmora.TARGET} build, POT {ot.__version__}; velmora tol {args.tol:g}")
    print(f"{'kind':>10} {'n':>5} {'reg':>6} {'lam':>4} {'velmora s':>9} {'error':>8} {'method':<44} "
          f"{'POT s':>8} {'POT its':>8} {'POT error':>9} {'POT/velmora':>11}")
    for kind in args.kinds:
        for n in args.sizes:
            M, a, b = instance(kind, n, args.seed)
            for reg in args.regs:
                for lam in args.lams:
                    start = time.perf_counter()
                    res = velmora.solve(M, a, b, reg=reg, unbalanced=lam, tol=args.tol)
                    ours = time.perf_counter() - start
                    target = max(res.error, args.tol)
                    t_pot, its, err, reached = pot_to(M, a, b, reg, lam, target, args.pot_budget)
                    ratio = f"{'' if reached else '>'}{t_pot / ours:.1f}"
                    print(f"{kind:>10} {n:>5} {reg:>6.0e} {lam:>4g} {ours:>9.3f} {res.error:>8.1e} "
                          f"{res.method[:44]:<44} {t_pot:>8.2f} {its:>8} {err:>9.1e} {ratio:>11}", flush=True)


if __name__ == "__main__":
    main()
