"""The schedule of reg: velmora.solve with it and without it, against POT's
network simplex (ot.emd) and, at reg 1e-2 where it does not underflow, POT's
plain Sinkhorn (ot.sinkhorn, its own test at the same tol), in the same run.

Problems: 2-D point clouds and 1-D histograms (bench/common.py), cost scaled
to max 1, n = m = 1000 and 2000, reg 1e-2, 1e-3 and 1e-4, tol 1e-8. "with"
forces the schedule (method="schedule"), "without" forbids it
(schedule_above=inf); "auto" is the default policy's choice. Times are the
best of --repeats calls. Pin the cores:

    taskset -c 11,12 env OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 python bench/bench_schedule.py
"""

import argparse
import dataclasses
import math
import warnings

import ot

import velmora
from common import best_time, full_marginal_error, histogram_problem, problem


def instance(kind, n):
    if kind == "points":
        return problem(n, n)
    M, a, b = histogram_problem(n)
    return M / M.max(), a, b


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-2, 1e-3, 1e-4])
    parser.add_argument("--kinds", nargs="+", default=["points", "histograms"])
    parser.add_argument("--tol", type=float, default=1e-8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--stage-tol", type=float, default=None, help="the policy's schedule_tol")
    args = parser.parse_args()
    base = velmora.default_policy()
    if args.stage_tol is not None:
        base = dataclasses.replace(base, schedule_tol=args.stage_tol)
    never = dataclasses.replace(base, schedule_above=math.inf)
    print(f"{'kind':<11}{'n':>5}{'reg':>8}{'with s':>9}{'without s':>11}{'ratio':>7}{'emd s':>8}{'sinkhorn s':>12}"
          f"{'niter w/wo':>12}{'dvalue':>9}  auto / method with")
    for kind in args.kinds:
        for n in args.sizes:
            M, a, b = instance(kind, n)
            emd = best_time(lambda: ot.emd(a, b, M), args.repeats)
            for reg in args.regs:
                runs = {}
                for name, options in (("with", dict(method="schedule", policy=base)),
                                      ("without", dict(policy=never)), ("auto", dict(policy=base))):
                    box = []
                    elapsed = best_time(lambda: box.append(velmora.solve(M, a, b, reg, tol=args.tol, **options)),
                                        args.repeats)
                    runs[name] = (elapsed, box[-1])
                    assert box[-1].status == "converged", (kind, n, reg, name, box[-1])
                pot = "-"
                if reg >= 1e-2:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        box = []
                        elapsed = best_time(lambda: box.append(ot.sinkhorn(a, b, M, reg, numItermax=100000,
                                                                           stopThr=args.tol)), args.repeats)
                    pot = f"{elapsed:.3f}" if full_marginal_error(box[-1], a, b) < 10 * args.tol else "fail"
                (tw, rw), (to, ro) = runs["with"], runs["without"]
                auto = "with" if runs["auto"][1].method.startswith("schedule") else "without"
                print(f"{kind:<11}{n:>5}{reg:>8.0e}{tw:>9.3f}{to:>11.3f}{tw / to:>7.2f}{emd:>8.3f}{pot:>12}"
                      f"{rw.niter:>6}/{ro.niter:<5}{abs(rw.value - ro.value):>9.1e}  {auto} / {rw.method}", flush=True)


if __name__ == "__main__":
    main()
