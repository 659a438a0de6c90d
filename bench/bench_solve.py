"""velmora.solve's automatic choice on a grid, against each fixed choice and
against POT.

Every cell (problem, n = m, reg) is solved to the same full marginal error
``||P1 - a||_2 + ||P^T 1 - b||_2 <= tol`` (default 1e-9) by:

- ``solve``: ``velmora.solve`` with ``method=None`` (the automatic choice);
- ``bcd``, ``splr``, ``splr_d0.3``: ``velmora.solve`` forced to
  ``sinkhorn_bcd``, to ``sinkhorn_splr`` at its default density and at
  density 0.3 (a policy with ``splr_density=0.3``; same tolerance handling
  as ``solve``);
- ``native_bcd``: the native ``velmora.sinkhorn_bcd`` alone, its ``tol``
  tuned as POT's is (below);
- ``pot_solve``: POT's ``ot.solve(M, a, b, reg=...)``;
- ``pot_plain``: POT's plain Sinkhorn (``ot.sinkhorn(..., method="sinkhorn")``).

POT's ``tol``/``stopThr`` (and ``native_bcd``'s ``tol``) is its own stopping test: it starts at the target
and is divided by 10 (at most three times) while the measured error of the
returned plan is above the target; the time reported is that of the run
that met it. A run that does not meet the target within --cap seconds (or
fails: a NaN plan) is reported as such, with no ratio formed.

Each run is a child process (killed at the cap); it builds the problem,
starts the thread pools with a one-iteration solve, then times one solve.

Problems: "P1" squared Euclidean cost between random points in the unit
square; "P2" squared distance between two 1-D histograms on a grid of [0, 1]
(Gaussian mixtures); costs scaled to max 1, P1 uniform weights.

    python bench/bench_solve.py                         # the full grid (slow at n = 2000)
    python bench/bench_solve.py --sizes 500 --cap 60
    python bench/bench_solve.py --sizes 2000 --regs 1e-3 --problems P1
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time
import warnings

import numpy as np

from common import problem

METHODS = ["solve", "bcd", "splr", "splr_d0.3", "native_bcd", "pot_solve", "pot_plain"]
OURS = ["bcd", "splr", "splr_d0.3"]


def histograms(n, seed=1):
    """Two 1-D histograms on n grid points of [0, 1] and the squared
    distance, scaled to max 1."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, n)
    a = np.exp(-((x - 0.2) / 0.05) ** 2) + 0.6 * np.exp(-((x - 0.65) / 0.12) ** 2) + 1e-3 * rng.random(n)
    b = 0.8 * np.exp(-((x - 0.45) / 0.1) ** 2) + np.exp(-((x - 0.85) / 0.04) ** 2) + 1e-3 * rng.random(n)
    M = (x[:, None] - x[None, :]) ** 2
    return M / M.max(), a / a.sum(), b / b.sum()


def make(kind, n):
    return problem(n, n) if kind == "P1" else histograms(n)


def error(P, a, b):
    P = np.asarray(P)
    if not np.isfinite(P).all():
        return math.nan
    return float(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b))


def run_one(kind, n, reg, method, tol, repeats=1):
    """In the child: the best time of `repeats` solves (velmora), or one
    tuned POT run; returns a dict for the parent."""
    import dataclasses

    import velmora

    M, a, b = make(kind, n)
    velmora.sinkhorn_bcd(M, a, b, reg, max_iter=1)  # thread pools up
    velmora.sinkhorn_splr(M, a, b, reg, max_iter=1)
    if method in ("solve", "bcd", "splr", "splr_d0.3"):
        forced = {"solve": None, "bcd": "sinkhorn_bcd", "splr": "sinkhorn_splr", "splr_d0.3": "sinkhorn_splr"}
        policy = velmora.default_policy()
        if method == "splr_d0.3":
            policy = dataclasses.replace(policy, splr_density=0.3)
        seconds = math.inf
        for _ in range(repeats):
            start = time.perf_counter()
            res = velmora.solve(M, a, b, reg=reg, tol=tol, method=forced[method], policy=policy)
            seconds = min(seconds, time.perf_counter() - start)
        return {"seconds": seconds, "error": error(res.plan, a, b), "niter": int(res.niter), "chosen": res.method,
                "status": res.status}
    if method != "native_bcd":
        import ot

    for attempt in range(4):
        inner = tol * 10.0 ** -attempt
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            if method == "native_bcd":
                out = velmora.sinkhorn_bcd(M, a, b, reg, tol=inner, max_iter=1_000_000)
                P, niter = out["plan"], out["niter"]
            elif method == "pot_solve":
                res = ot.solve(M, a, b, reg=reg, tol=inner, max_iter=1_000_000)
                P, niter = res.plan, None
            else:
                P, log = ot.sinkhorn(a, b, M, reg, method="sinkhorn", stopThr=inner, numItermax=1_000_000,
                                     log=True)
                niter = log.get("niter")
            seconds = time.perf_counter() - start
        err = error(P, a, b)
        if not math.isfinite(err):
            return {"seconds": seconds, "error": err, "niter": niter, "status": "failed (non-finite plan)"}
        if err <= tol:
            return {"seconds": seconds, "error": err, "niter": niter, "status": "converged", "pot_tol": inner}
    return {"seconds": seconds, "error": err, "niter": niter, "status": f"error {err:.1e} > target"}


def run_child(kind, n, reg, method, tol, cap, repeats):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, str(n), repr(reg), method, repr(tol),
           str(repeats)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=cap)
    except subprocess.TimeoutExpired:
        return {"seconds": math.inf, "status": f"cap {cap:g} s"}
    if out.returncode != 0:
        return {"seconds": math.inf, "status": "crashed: " + (out.stderr.strip().splitlines() or ["?"])[-1][:60]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def fmt(row):
    if row["status"] == "converged":
        return f"{row['seconds']:.3g}"
    return row["status"] if not math.isfinite(row.get("seconds", math.inf)) else f"{row['status']}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 2000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-1, 1e-2, 1e-3, 5e-4, 1e-4])
    parser.add_argument("--problems", nargs="+", default=["P1", "P2"], choices=["P1", "P2"])
    parser.add_argument("--methods", nargs="+", default=METHODS, choices=METHODS)
    parser.add_argument("--tol", type=float, default=1e-9)
    parser.add_argument("--cap", type=float, default=120.0, help="seconds per run (child process) before it is killed")
    parser.add_argument("--json", help="also write every row to this file (JSON lines)")
    parser.add_argument("--repeats", type=int, default=1,
                        help="velmora's runs: best time of this many solves in the child (POT: one run)")
    args = parser.parse_args()
    if args.child:
        kind, n, reg, method, tol, repeats = args.child
        print(json.dumps(run_one(kind, int(n), float(reg), method, float(tol), int(repeats))))
        return

    print(f"target error {args.tol:g} (full marginal error); cap {args.cap:g} s per run; times in seconds "
          f"(velmora: best of {args.repeats})")
    header = ["problem", "n", "reg", *args.methods, "chosen", "solve/best", "solve/native_bcd", "solve/pot_solve",
              "solve/pot_plain", "plain it"]
    print(" | ".join(header))
    for kind in args.problems:
        for n in args.sizes:
            for reg in args.regs:
                rows = {m: run_child(kind, n, reg, m, args.tol, args.cap, args.repeats) for m in args.methods}
                t = {m: rows[m]["seconds"] if rows[m]["status"] == "converged" else math.inf for m in rows}
                ours = [t[m] for m in OURS if m in t]
                best = min(ours) if ours else math.inf
                ratio = lambda x, y: f"{x / y:.2f}" if math.isfinite(x) and math.isfinite(y) else "-"  # noqa: E731
                solve_t = t.get("solve", math.inf)
                cells = [kind, str(n), f"{reg:g}", *(fmt(rows[m]) for m in args.methods),
                         rows.get("solve", {}).get("chosen", "-"), ratio(solve_t, best),
                         ratio(solve_t, t.get("native_bcd", math.inf)),
                         ratio(solve_t, t.get("pot_solve", math.inf)), ratio(solve_t, t.get("pot_plain", math.inf)),
                         str(rows.get("pot_plain", {}).get("niter", "-"))]
                print(" | ".join(cells), flush=True)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps({"problem": kind, "n": n, "reg": reg, "rows": rows}) + "\n")


if __name__ == "__main__":
    main()
