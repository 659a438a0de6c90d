r"""velmora.solve's automatic choice on a grid, against each fixed choice and
against POT.

Every cell (problem, n = m, reg) is solved to the same full marginal error
``||P1 - a||_2 + ||P^T 1 - b||_2 <= tol`` (default 1e-9) by:

- ``solve``: ``velmora.solve`` with ``method=None`` (the automatic choice);
- the fixed choices, ``velmora.solve`` with the same tolerance handling:
  ``bcd`` and ``splr`` (forced to ``sinkhorn_bcd``, to ``sinkhorn_splr`` at
  its default density), ``splr_d0.3`` (``sinkhorn_splr`` under a policy with
  ``splr_density=0.3``), ``schedule`` (``method="schedule"``: the schedule of
  reg forced; where its first reg is not above reg, the automatic choice)
  and ``noschedule`` (the automatic choice under a policy with
  ``schedule_above=inf``: never a schedule);
- ``native_bcd``: the native ``velmora.sinkhorn_bcd`` alone, its ``tol``
  tuned as POT's is (below);
- ``pot_solve``: POT's ``ot.solve(M, a, b, reg=...)``;
- ``pot_plain``: POT's plain Sinkhorn (``ot.sinkhorn(..., method="sinkhorn")``).

POT's ``tol``/``stopThr`` (and ``native_bcd``'s ``tol``) is its own stopping
test: it starts at the target and is divided by 10 (at most three times)
while the measured error of the returned plan is above the target; the time
reported is that of the run that met it. A run that does not meet the
target within --cap seconds (or fails: a NaN plan) is reported as such, with
no ratio formed.

Each run is a child process (killed at the cap); it builds the problem,
starts the thread pools with a one-iteration solve, then times one solve.

After the table, a summary per cell: solve's time over the best fixed choice
(the fastest of bcd, splr, splr_d0.3, schedule and noschedule that met the
target), flagged above 1.3; and POT plain's time over solve's (the speed-up)
with POT's iterations, flagged under 5 where POT needs more than 2000
iterations, and under 1 anywhere. A POT run stopped at the cap gives a lower
bound (cap / solve). ``--summarize`` prints that summary from --json files.

Problems (costs scaled to max 1):

- "P1": squared Euclidean cost between random points in the unit square,
  uniform weights;
- "P2": squared distance between two 1-D histograms on a grid of [0, 1]
  (Gaussian mixtures plus a small floor);
- "P3": squared Euclidean cost between random points in the unit cube of 50
  dimensions, uniform weights;
- "P4": squared Euclidean cost between the cell centres of a k x k grid of
  [0, 1]^2, two 2-D histograms (Gaussian mixtures plus a small floor); k =
  round(sqrt(n)), and the n reported is k^2 (500 -> 484, 2000 -> 2025).

Run from the repository root with the host build on the path, pinned to two
cores (the times are of two OpenMP threads):

    PYTHONPATH=build/host/stage taskset -c 8,9 env OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 \
        .venv/bin/python bench/bench_solve.py ARGS

with ARGS, e.g.:

    (none)                                              # P1, P2 at 500 and 2000 (slow at 2000)
    --sizes 500 --cap 60
    --sizes 2000 --regs 1e-3 --problems P1
    --problems P1 P2 P3 P4 --sizes 500 1000 2000 --regs 1e-1 1e-2 1e-3 1e-4 --cap 60 \
        --methods solve bcd splr splr_d0.3 schedule noschedule pot_plain --json grid.jsonl
    --summarize grid.jsonl other.jsonl                  # the summary of earlier runs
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

METHODS = ["solve", "bcd", "splr", "splr_d0.3", "schedule", "noschedule", "native_bcd", "pot_solve", "pot_plain"]
# The fixed choices: the best of them that met the error is a cell's "best".
OURS = ["bcd", "splr", "splr_d0.3", "schedule", "noschedule"]
PROBLEMS = ["P1", "P2", "P3", "P4"]
# What the summary flags: solve above this times the best fixed choice ...
BEST_RATIO = 1.3
# ... or under this speed-up over POT's plain Sinkhorn where it needs more
# than PLAIN_LONG iterations (and slower than it anywhere).
PLAIN_SPEEDUP = 5.0
PLAIN_LONG = 2000


def histograms(n, seed=1):
    """Two 1-D histograms on n grid points of [0, 1] and the squared
    distance, scaled to max 1."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, n)
    a = np.exp(-((x - 0.2) / 0.05) ** 2) + 0.6 * np.exp(-((x - 0.65) / 0.12) ** 2) + 1e-3 * rng.random(n)
    b = 0.8 * np.exp(-((x - 0.45) / 0.1) ** 2) + np.exp(-((x - 0.85) / 0.04) ** 2) + 1e-3 * rng.random(n)
    M = (x[:, None] - x[None, :]) ** 2
    return M / M.max(), a / a.sum(), b / b.sum()


def histograms_2d(n, seed=2):
    """Two 2-D histograms on the k x k grid of cell centres of [0, 1]^2, k =
    round(sqrt(n)) (n = k^2 cells), each a mixture of three Gaussians plus a
    small floor, and the squared Euclidean distance, scaled to max 1."""
    rng = np.random.default_rng(seed)
    k = max(1, round(math.sqrt(n)))
    c = (np.arange(k) + 0.5) / k
    xy = np.stack(np.meshgrid(c, c, indexing="ij"), -1).reshape(-1, 2)

    def mixture():
        centres = rng.uniform(0.15, 0.85, (3, 2))
        widths = rng.uniform(0.05, 0.15, 3)
        h = sum(w * np.exp(-0.5 * ((xy - m) ** 2).sum(1) / s ** 2)
                for m, s, w in zip(centres, widths, rng.uniform(0.5, 1.0, 3)))
        h = h + 1e-3 * rng.random(k * k)
        return h / h.sum()

    a, b = mixture(), mixture()
    M = ((xy[:, None, 0] - xy[None, :, 0]) ** 2) + ((xy[:, None, 1] - xy[None, :, 1]) ** 2)
    return M / M.max(), a, b


def make(kind, n):
    """The problem of a kind at (about) n; its n is M.shape[0]."""
    if kind == "P1":
        return problem(n, n)
    if kind == "P2":
        return histograms(n)
    if kind == "P3":
        return problem(n, n, dim=50)
    return histograms_2d(n)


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
    if method in ("solve", *OURS):
        forced = {"solve": None, "bcd": "sinkhorn_bcd", "splr": "sinkhorn_splr", "splr_d0.3": "sinkhorn_splr",
                  "schedule": "schedule", "noschedule": None}
        policy = velmora.default_policy()
        if method == "splr_d0.3":
            policy = dataclasses.replace(policy, splr_density=0.3)
        elif method == "noschedule":
            policy = dataclasses.replace(policy, schedule_above=math.inf)
        seconds = math.inf
        for _ in range(repeats):
            start = time.perf_counter()
            res = velmora.solve(M, a, b, reg=reg, tol=tol, method=forced[method], policy=policy)
            seconds = min(seconds, time.perf_counter() - start)
        err, status = error(res.plan, a, b), res.status
        if status == "converged" and not err <= tol:  # solve's own check and this one disagree
            status = f"converged, but error {err:.2e} > target"
        return {"seconds": seconds, "error": err, "niter": int(res.niter), "chosen": res.method, "status": status}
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
    return row["status"]


def ratio(x, y):
    return f"{x / y:.2f}" if math.isfinite(x) and math.isfinite(y) else "-"


def times(rows):
    """Each method's time, inf where it did not meet the target."""
    return {m: r["seconds"] if r["status"] == "converged" else math.inf for m, r in rows.items()}


def best_fixed(rows):
    """The fastest fixed choice that met the target: (name, seconds), or
    (None, inf)."""
    t = times(rows)
    met = [(t[m], m) for m in OURS if math.isfinite(t.get(m, math.inf))]
    return (min(met)[1], min(met)[0]) if met else (None, math.inf)


def summarize(cells):
    """Per cell: solve against the best fixed choice and against POT's plain
    Sinkhorn, with the cells that miss the aims flagged; then the counts."""
    print(f"\nsummary: solve / best fixed choice (flag above {BEST_RATIO:g}); POT plain / solve, the speed-up "
          f"(flag under {PLAIN_SPEEDUP:g} where POT needs > {PLAIN_LONG} iterations, or under 1)")
    print(" | ".join(["problem", "n", "reg", "solve", "solve ran", "best fixed", "best ran", "solve/best",
                      "pot_plain", "plain it", "plain/solve", "flags"]))
    counts = {"cells": 0, "within": 0, "flag_best": 0, "flag_pot": 0, "pot_long": 0}
    for cell in cells:
        rows, cap = cell["rows"], cell.get("cap", math.inf)
        t = times(rows)
        solve_t = t.get("solve", math.inf)
        name, best = best_fixed(rows)
        flags = []
        counts["cells"] += 1
        if "solve" not in rows:
            flags.append("solve not run")
        elif not math.isfinite(solve_t):
            flags.append("solve: " + rows["solve"]["status"])
        if name is None:
            flags.append("no fixed choice met the target")
        elif math.isfinite(solve_t):
            if solve_t / best > BEST_RATIO:
                flags.append(f"solve > {BEST_RATIO:g}x best")
                counts["flag_best"] += 1
            else:
                counts["within"] += 1
        plain = rows.get("pot_plain")
        plain_it, speedup = "-", "-"
        if plain is None:
            plain_text = "not run"
        elif plain["status"] == "converged":
            plain_text = f"{plain['seconds']:.3g}"
            plain_it = str(plain.get("niter", "-"))
            if math.isfinite(solve_t):
                x = plain["seconds"] / solve_t
                speedup = f"{x:.2f}"
                long = (plain.get("niter") or 0) > PLAIN_LONG
                counts["pot_long"] += long
                if x < 1.0:
                    flags.append("slower than POT plain")
                    counts["flag_pot"] += 1
                elif long and x < PLAIN_SPEEDUP:
                    flags.append(f"under {PLAIN_SPEEDUP:g}x POT plain ({plain_it} it)")
                    counts["flag_pot"] += 1
        else:
            plain_text = plain["status"]
            if plain["status"].startswith("cap") and math.isfinite(solve_t):
                # POT took longer than the cap: the speed-up is at least this.
                speedup = f"> {cap / solve_t:.3g}"
        solve_row = rows.get("solve", {})
        print(" | ".join([cell["problem"], str(cell["n"]), f"{cell['reg']:g}", fmt(solve_row) if solve_row else "-",
                          solve_row.get("chosen", "-"), f"{name} {best:.3g}" if name else "-",
                          rows[name].get("chosen", "-") if name else "-", ratio(solve_t, best), plain_text, plain_it,
                          speedup, "; ".join(flags) or "ok"]))
    print(f"{counts['cells']} cells: solve within {BEST_RATIO:g}x of the best fixed choice in {counts['within']}, "
          f"above in {counts['flag_best']}; POT plain needed > {PLAIN_LONG} iterations (and converged) in "
          f"{counts['pot_long']}; POT flags: {counts['flag_pot']}", flush=True)


def grid_n(kind, n):
    """The n a kind makes for a requested n (P4: the nearest square)."""
    return max(1, round(math.sqrt(n))) ** 2 if kind == "P4" else n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 2000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-1, 1e-2, 1e-3, 5e-4, 1e-4])
    parser.add_argument("--problems", nargs="+", default=["P1", "P2"], choices=PROBLEMS)
    parser.add_argument("--methods", nargs="+", default=METHODS, choices=METHODS)
    parser.add_argument("--tol", type=float, default=1e-9)
    parser.add_argument("--cap", type=float, default=120.0, help="seconds per run (child process) before it is killed")
    parser.add_argument("--json", help="also write every row to this file (JSON lines)")
    parser.add_argument("--repeats", type=int, default=1,
                        help="velmora's runs: best time of this many solves in the child (POT: one run)")
    parser.add_argument("--summarize", nargs="+", metavar="JSONL",
                        help="run nothing: print the summary of the cells in these --json files")
    args = parser.parse_args()
    if args.child:
        kind, n, reg, method, tol, repeats = args.child
        print(json.dumps(run_one(kind, int(n), float(reg), method, float(tol), int(repeats))))
        return
    if args.summarize:
        cells = []
        for path in args.summarize:
            with open(path) as f:
                cells += [json.loads(line) for line in f if line.strip()]
        summarize(cells)
        return

    print(f"target error {args.tol:g} (full marginal error); cap {args.cap:g} s per run; times in seconds "
          f"(velmora: best of {args.repeats})")
    header = ["problem", "n", "reg", *args.methods, "chosen", "solve/best", "best", "solve/native_bcd",
              "solve/pot_solve", "solve/pot_plain", "plain it"]
    print(" | ".join(header), flush=True)
    cells = []
    for kind in args.problems:
        for size in args.sizes:
            n = grid_n(kind, size)
            for reg in args.regs:
                rows = {m: run_child(kind, n, reg, m, args.tol, args.cap, args.repeats) for m in args.methods}
                t = times(rows)
                name, best = best_fixed(rows)
                solve_t = t.get("solve", math.inf)
                line = [kind, str(n), f"{reg:g}", *(fmt(rows[m]) for m in args.methods),
                        rows.get("solve", {}).get("chosen", "-"), ratio(solve_t, best), name or "-",
                        ratio(solve_t, t.get("native_bcd", math.inf)),
                        ratio(solve_t, t.get("pot_solve", math.inf)), ratio(solve_t, t.get("pot_plain", math.inf)),
                        str(rows.get("pot_plain", {}).get("niter", "-"))]
                print(" | ".join(line), flush=True)
                cell = {"problem": kind, "n": n, "reg": reg, "tol": args.tol, "cap": args.cap, "rows": rows}
                cells.append(cell)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps(cell) + "\n")
    summarize(cells)


if __name__ == "__main__":
    main()
