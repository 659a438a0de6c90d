"""sinkhorn_splr against sinkhorn_bcd and POT's Sinkhorn (log-domain and
plain), each run to the same final marginal error.

The marginal error of a plan P is measured the same way for every solver,
from the plan it returns:

    err(P) = ||P 1 - a||_2 + ||P^T 1 - b||_2

(Euclidean, like the stopping rules of all four solvers.) Each solver has its
own stopping rule (SPLR: norm of the reduced gradient, which leaves out the
last column; BCD: row-marginal error; POT: its own threshold), so its
tolerance is tuned per problem: start from 0.3 x target, and while the
measured error is above the target (1e-8) tighten the tolerance by the
observed excess and run again. Only the run that meets the target is timed
(best of --repeats). A run that cannot meet it (iteration cap, NaN from
underflow in plain Sinkhorn at small reg) is reported as FAILED with the
error it reached, and no ratio is formed with it.

Problems (--problems): "points", squared Euclidean cost between random point
clouds in the unit square, scaled to max 1, uniform weights; "histograms",
two 1-D histograms (Gaussian mixtures) on a grid with cost (x_i - x_j)^2
scaled to max 1; --seeds gives several instances of each. Machines here are
shared and noisy: compare ratios, not absolute times.

    python bench/bench_splr.py                      # 1000 x 1000 at reg 1e-2, 1e-3, 5e-4; 2000 x 2000 at 1e-3
    python bench/bench_splr.py --sizes 500 --regs 1e-2 1e-3
    python bench/bench_splr.py --quick
    python bench/bench_splr.py --splr-density 0.5     # the SPLR_dense row's density
    python bench/bench_splr.py --sizes 1000 --regs 1e-3 --problems points histograms --seeds 0 1 2
"""

import argparse
import itertools
import math
import time
import warnings

import numpy as np
import ot

import velmora
from common import histogram_problem, problem
from velmora import _gpu_numpy

DEFAULT_CASES = [(1000, 1e-2), (1000, 1e-3), (1000, 5e-4), (2000, 1e-3)]


def marginal_error(P, a, b):
    if not np.isfinite(P).all():
        return math.nan
    return np.linalg.norm(P.sum(axis=1) - a) + np.linalg.norm(P.sum(axis=0) - b)


# Each runner takes (M, a, b, reg, tol, max_iter) and returns
# (plan, iterations, note); note is "" or says why the run is suspect.


def run_splr(M, a, b, reg, tol, max_iter):
    out = _gpu_numpy.numpy.sinkhorn_splr(M, a, b, reg, tol=tol, max_iter=max_iter)
    return out["plan"], out["niter"], "iteration cap" if out["niter"] >= max_iter else ""


def run_bcd(M, a, b, reg, tol, max_iter):
    out = _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, reg, tol=tol, max_iter=max_iter)
    return out["plan"], out["niter"], "iteration cap" if out["niter"] >= max_iter else ""


def pot_runner(method):
    def run(M, a, b, reg, tol, max_iter):
        with warnings.catch_warnings(record=True) as caught, np.errstate(all="ignore"):
            warnings.simplefilter("always")
            P, log = ot.sinkhorn(a, b, M, reg, method=method, numItermax=max_iter, stopThr=tol, log=True)
        P = np.asarray(P)
        niter = log.get("niter")
        if not np.isfinite(P).all():
            note = "non-finite plan"
        elif niter is not None and niter >= max_iter - 1:
            note = "iteration cap"
        elif caught:
            note = "warned: " + str(caught[0].message).split(".")[0][:40]
        else:
            note = ""
        return P, niter, note

    return run


def run_splr_dense(density):
    """SPLR with a larger Hessian pattern than the default density
    min(10 / min(n, m), 1): fewer, dearer iterations."""

    def run(M, a, b, reg, tol, max_iter):
        out = _gpu_numpy.numpy.sinkhorn_splr(M, a, b, reg, tol=tol, max_iter=max_iter, density=density)
        return out["plan"], out["niter"], "iteration cap" if out["niter"] >= max_iter else ""

    return run


SOLVERS = {
    "SPLR": (run_splr, 5000),
    "SPLR_dense": (None, 5000),  # run_splr_dense(--splr-density), set in main
    "BCD": (run_bcd, None),
    "POT_log": (pot_runner("sinkhorn_log"), None),
    "POT_sinkhorn": (pot_runner("sinkhorn"), None),
}


def run_to_target(run, M, a, b, reg, max_iter, target, repeats, max_tries=6, refine=4):
    """Finds a tolerance at which the plan's marginal error is at most target
    and times the run there. Returns a dict describing the outcome.

    Tightening overshoots when a solver's error does not follow its own
    stopping rule (SPLR's reduced gradient leaves out the last column) and
    a too tight tol makes it iterate on below what it can resolve; so once a
    tightening was needed, the interval between the last failing and the
    passing tol is bisected (geometrically) and the loosest passing tol is
    the one timed."""

    def attempt(tol):
        start = time.perf_counter()
        P, niter, note = run(M, a, b, reg, tol, max_iter)
        seconds = time.perf_counter() - start
        err = marginal_error(P, a, b)
        return dict(ok=err <= target, seconds=seconds, niter=niter, err=err, tol=tol, note=note)

    tol, failing = 0.3 * target, None
    for _ in range(max_tries):
        r = attempt(tol)
        if r["ok"]:
            break
        if not math.isfinite(r["err"]) or r["note"] == "iteration cap":
            r["note"] = r["note"] or "non-finite marginals"
            return r
        failing = tol
        # Errors shrink roughly in proportion to the tolerance.
        tol *= max(min(0.5 * target / r["err"], 0.5), 1e-4)
    else:
        r["note"] = r["note"] or "target not reached"
        return r

    if failing is not None:
        for _ in range(refine):
            mid = math.sqrt(failing * r["tol"])
            trial = attempt(mid)
            if trial["ok"]:
                r = trial
            else:
                failing = mid
    for _ in range(repeats - 1):
        again = attempt(r["tol"])
        if again["seconds"] < r["seconds"]:
            r = again
    return r


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", help="n = m (default: the fixed case list)")
    parser.add_argument("--regs", type=float, nargs="+", help="regularisations (default: the fixed case list)")
    parser.add_argument("--quick", action="store_true", help="small problems, for a smoke run")
    parser.add_argument("--target", type=float, default=1e-8, help="marginal error to reach (see above)")
    parser.add_argument("--max-iter", type=int, default=200000, help="iteration cap of the Sinkhorn solvers")
    parser.add_argument("--repeats", type=int, default=1, help="timed runs of the final tolerance (best kept)")
    parser.add_argument("--solvers", nargs="+", choices=list(SOLVERS), default=list(SOLVERS))
    parser.add_argument("--splr-density", type=float, default=0.3, help="density option of the SPLR_dense row")
    parser.add_argument("--problems", nargs="+", choices=["points", "histograms"], default=["points"])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0], help="problem instances")
    args = parser.parse_args()
    SOLVERS["SPLR_dense"] = (run_splr_dense(args.splr_density), 5000)

    if args.quick:
        cases = list(itertools.product(args.sizes or [300], args.regs or [1e-2, 1e-3]))
    elif args.sizes or args.regs:
        cases = list(itertools.product(args.sizes or [1000], args.regs or [1e-3]))
    else:
        cases = DEFAULT_CASES

    print(f"velmora target {velmora.TARGET}, POT {ot.__version__}, numpy {np.__version__}")
    print(f"marginal error = ||P1 - a||_2 + ||P^T 1 - b||_2, target {args.target:g}; best of {args.repeats}")
    print(f"SPLR: default options; SPLR_dense: density={args.splr_density:g}")
    print(f"{'size':>11} {'reg':>7} {'solver':>13} {'time s':>9} {'iters':>7} {'error':>9} {'tol used':>9}  note")
    makers = {"points": lambda n, seed: problem(n, n, seed), "histograms": lambda n, seed: histogram_problem(n, seed)}
    for (n, reg), kind, seed in itertools.product(cases, args.problems, args.seeds):
        M, a, b = makers[kind](n, seed)
        print(f"{kind}, seed {seed}")
        results = {}
        for name in args.solvers:
            run, cap = SOLVERS[name]
            r = run_to_target(run, M, a, b, reg, cap or args.max_iter, args.target, args.repeats)
            results[name] = r
            niter = "?" if r["niter"] is None else str(r["niter"])
            print(
                f"{n:>5} x {n:<5} {reg:>7g} {name:>13} {r['seconds']:9.3f} {niter:>7} {r['err']:9.2e} "
                f"{r['tol']:9.1e}  {'' if r['ok'] else 'FAILED: '}{r['note']}",
                flush=True,
            )
        for splr in ("SPLR", "SPLR_dense"):
            base = results.get(splr)
            if not (base and base["ok"]):
                continue
            ratios = []
            for name in ("POT_log", "POT_sinkhorn", "BCD"):
                r = results.get(name)
                if r is None:
                    continue
                if r["ok"]:
                    ratios.append(f"{name}/{splr} = {r['seconds'] / base['seconds']:.2f}")
                else:
                    ratios.append(f"{name}/{splr} = n/a ({r['note']})")
            print(f"{'':>21} time ratios: " + ", ".join(ratios))
        print()


if __name__ == "__main__":
    main()
