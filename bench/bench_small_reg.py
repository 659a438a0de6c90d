"""Small reg against exact transport: velmora.solve at reg 1e-3 and 1e-4
against POT's network simplex (ot.emd, run to optimality), in the same run.

Problems: 2-D point clouds (bench/common.py), 1-D histograms (the tests'
Gaussian mixtures) and 2-D histograms (bench_solve.py's P4: Gaussian
mixtures on a k x k grid of [0, 1]^2, n = k^2), squared Euclidean cost
scaled to max 1. Each solve
runs to a full marginal error of --tol (default 1e-8); "above exact" is
<P, M> over ot.emd's cost, minus 1. Times are the best of --repeats calls
(ot.emd: one call from 3000 on); "splr it" counts SPLR's iterations over
every stage. --compare adds solve with SPLR's trials from the stored plan
turned off (splr_stored_plan_trials=False), the policy before it.

    taskset -c 0,1 env OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 python bench/bench_small_reg.py
"""

import argparse
import dataclasses
import re

import ot

import velmora
from bench_solve import histograms_2d
from common import best_time, full_marginal_error, histogram_problem, problem


def instance(kind, n):
    if kind == "points":
        return problem(n, n)
    if kind == "hist1d":
        M, a, b = histogram_problem(n)
        return M / M.max(), a, b
    return histograms_2d(n)


def splr_iterations(method):
    return sum(int(k) for k in re.findall(r"sinkhorn_splr[^\[]*\[(\d+) it\]", method))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 3000, 5000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-3, 1e-4])
    parser.add_argument("--kinds", nargs="+", default=["points", "hist1d", "hist2d"])
    parser.add_argument("--tol", type=float, default=1e-8)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--compare", action="store_true")
    args = parser.parse_args()
    before = dataclasses.replace(velmora.default_policy(), splr_stored_plan_trials=False)

    print(f"{'kind':<8}{'n':>6}{'reg':>8}{'emd s':>8}{'solve s':>9}{'emd/solve':>10}{'niter':>7}{'splr it':>8}"
          f"{'above exact':>12}{'error':>9}" + (f"{'before s':>10}{'before/now':>11}" if args.compare else "")
          + "  method")
    for kind in args.kinds:
        for n in args.sizes:
            M, a, b = instance(kind, n)
            n = len(a)
            box = []
            emd = best_time(lambda: box.append(ot.emd(a, b, M, numItermax=10**9)), 1 if n >= 3000 else args.repeats)
            exact = float((box[-1] * M).sum())
            for reg in args.regs:
                velmora.solve(M, a, b, reg, tol=args.tol, max_iter=1)  # thread pools up
                res = []
                t = best_time(lambda: res.append(velmora.solve(M, a, b, reg, tol=args.tol)), args.repeats)
                r = res[-1]
                line = (f"{kind:<8}{n:>6}{reg:>8.0e}{emd:>8.3f}{t:>9.3f}{emd / t:>10.2f}{r.niter:>7}"
                        f"{splr_iterations(r.method):>8}{r.value_linear / exact - 1:>12.2%}"
                        f"{full_marginal_error(r.plan, a, b):>9.1e}")
                if args.compare:
                    tb = best_time(lambda: velmora.solve(M, a, b, reg, tol=args.tol, policy=before), args.repeats)
                    line += f"{tb:>10.3f}{tb / t:>11.2f}"
                print(line + "  " + r.method, flush=True)


if __name__ == "__main__":
    main()
