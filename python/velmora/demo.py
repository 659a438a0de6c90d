"""The main job: solve a default transport problem with both solvers and
summarise the results side by side.

Two point clouds in the plane (a ring and a shifted blob, 400 and 300 points)
with squared Euclidean cost scaled to at most 1, uniform weights. Run with
``python -m velmora.demo`` (or ``python path/to/demo.py``); ``--n``, ``--m``
and ``--reg`` change the problem.

Then ``velmora.solve`` (which picks the solver itself) in two regimes side
by side, reg 1e-2 and 1e-3 (``--regimes``), with the method it chose, its
time and marginal error against POT's ``ot.solve`` on the same problem and
tolerance (when POT is installed).

Besides the tables, the demo draws a figure (matplotlib, Agg backend): on the
left the marginal error ||P 1 - a|| + ||P^T 1 - b|| against wall time for
both solvers, and for POT's ``ot.bregman.sinkhorn_log`` when POT is
installed; on the right the plan of ``sinkhorn_splr`` on a log colour scale; below, one panel
per regime with the plan ``velmora.solve`` found and its choice and times.
Each point of a curve is its own solve from a cold start with a larger
``max_iter`` (and ``tol=0``, so that the cap is what stops it), timed as the
best of up to three calls: the curve shows what a user asking for that many
iterations waits, set-up included. A solve capped at fewer iterations does a
part of the work of one capped at more, so each time is also bounded by the
times of the longer solves (on a busy machine that takes out most noise).
``--figure PATH`` says where to write it (default ``velmora-demo.png``),
``--no-figure`` skips the curves and the figure.
"""

import argparse
import math
import os
import time
import warnings

import numpy as np

import velmora

# A curve stops at this marginal error (float64 round-off for weights that
# sum to 1), when STALL_SPAN times more iterations did not take the error
# below STALL_GAIN times its best, or when the solver has used its budget.
ERROR_FLOOR = 1e-13
STALL_SPAN = 4
STALL_GAIN = 0.9
GRID_RATIO = 1.5
# Timed calls per solve in the table (the best time is shown).
TABLE_REPEATS = 3


def default_points(n=400, m=300, seed=2024):
    """The two point clouds of the default problem: n points on a noisy unit
    ring, m points of a Gaussian blob centred at (0.5, 0)."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0.0, 2.0 * np.pi, n)
    radius = 1.0 + 0.1 * rng.standard_normal(n)
    x = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    y = 0.4 * rng.standard_normal((m, 2)) + np.array([0.5, 0.0])
    return x, y


def problem_from_points(x, y):
    M = velmora.cost_matrix(x, y, "sqeuclidean")
    M /= M.max()
    n, m = len(x), len(y)
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def default_problem(n=400, m=300, seed=2024):
    return problem_from_points(*default_points(n, m, seed))


def solve_timed(solver, M, a, b, reg, repeats=TABLE_REPEATS, **options):
    """The result of a solve and its best wall time over `repeats` calls (the
    machines this runs on are often shared: the best is the least disturbed)."""
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        out = solver(M, a, b, reg, **options)
        best = min(best, time.perf_counter() - start)
    return out, best


def print_summary(results, M, a, b, reg, tol):
    """results: {name: (SolveResult, seconds)} for the two solvers, in table
    order."""
    names = list(results)
    rows = []
    for name in names:
        result, seconds = results[name]
        errors = velmora.marginal_error(result.plan, a, b)
        rows.append(
            {
                "iterations": str(result.niter),
                f"time (ms, best of {TABLE_REPEATS})": f"{seconds * 1e3:.1f}",
                "marginal error, rows": f"{errors.rows:.2e}",
                "marginal error, columns": f"{errors.columns:.2e}",
                "marginal error, sum": f"{errors.total:.2e}",
                "transport cost <P, M>": f"{result.value_linear:.6f}",
            }
        )
    label_width = max(len(label) for label in rows[0])
    width = max(15, *(len(name) for name in names))
    print(f"problem: {M.shape[0]} x {M.shape[1]}, reg = {reg:g}, tol = {tol:g}")
    print(" " * label_width + "".join(f"  {name:>{width}}" for name in names))
    for label in rows[0]:
        print(f"{label:<{label_width}}" + "".join(f"  {row[label]:>{width}}" for row in rows))

    first, second = (results[name][0].plan for name in names)
    diff = np.abs(first - second)
    print(f"plans agree: max |P_{names[0]} - P_{names[1]}| = {diff.max():.2e},")
    print(
        f"  sum of absolute differences {diff.sum():.2e} "
        f"(relative L1 {diff.sum() / np.abs(first).sum():.2e}; total mass 1)"
    )


def iteration_grid(cap):
    """1, 2, 3, 4, 6, 8, 12, ... (ratio GRID_RATIO, rounded up), at most cap."""
    grid, value = [], 1.0
    while math.ceil(value) <= cap:
        k = math.ceil(value)
        if not grid or k > grid[-1]:
            grid.append(k)
        value *= GRID_RATIO
    return grid


def error_curve(run, a, b, cap, budget, repeats=3):
    """Marginal error against wall time: run(k) solves from a cold start with
    an iteration cap of k and returns the plan. Returns (iterations, seconds,
    error) per grid point."""
    points, spent = [], 0.0
    for k in iteration_grid(cap):
        seconds = math.inf
        for _ in range(repeats):
            start = time.perf_counter()
            plan = run(k)
            elapsed = time.perf_counter() - start
            seconds = min(seconds, elapsed)
            spent += elapsed
            # Repeats only pay for themselves where timer and machine noise matter.
            if spent > budget or elapsed > 0.25:
                break
        error = velmora.marginal_error(plan, a, b).total
        points.append((k, seconds, error))
        if not math.isfinite(error) or error <= ERROR_FLOOR or spent > budget or stalled(points):
            break
    # With tol = 0 a solve capped at k iterations does a prefix of the work
    # of one capped at more, so a faster longer solve bounds the shorter one:
    # this takes out the noise of a busy machine, never the cost of the work.
    bounded, fastest = [], math.inf
    for k, seconds, error in reversed(points):
        fastest = min(fastest, seconds)
        bounded.append((k, fastest, error))
    return bounded[::-1]


def stalled(points):
    """True when the last factor of STALL_SPAN in iterations brought the error
    no lower than STALL_GAIN times the best before it: the solver sits at the
    accuracy it can resolve."""
    k_last = points[-1][0]
    before = [e for k, _, e in points if k * STALL_SPAN < k_last]
    recent = [e for k, _, e in points if k * STALL_SPAN >= k_last]
    return bool(before) and min(recent) > STALL_GAIN * min(before)


def curve_runners(M, a, b, reg):
    """{label: run(k) -> plan} for the solvers on the figure; POT's log-domain
    Sinkhorn is added when POT can be imported."""
    runners = {
        "sinkhorn_bcd": lambda k: velmora.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=k)["plan"],
        "sinkhorn_splr": lambda k: velmora.sinkhorn_splr(M, a, b, reg, tol=0.0, max_iter=k)["plan"],
    }
    try:
        import ot
    except ImportError:
        return runners

    def run_pot(k):
        # stopThr=0 never stops early; the "did not converge" warning is expected.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asarray(ot.bregman.sinkhorn_log(a, b, M, reg, numItermax=k, stopThr=0.0))

    runners["POT sinkhorn_log"] = run_pot
    return runners


def print_curves(curves, thresholds=(1e-6, 1e-9)):
    print()
    print("marginal error against time (each point a cold solve with a larger max_iter and tol = 0,")
    print("best of up to 3 calls, and never slower than a solve with more iterations)")
    header = f"{'solver':<18} {'points':>6}" + "".join(f" {'to ' + format(t, 'g') + ' (ms)':>14}" for t in thresholds)
    print(header + f" {'lowest error':>13} {'at max_iter':>12}")
    for name, points in curves.items():
        cells = []
        for threshold in thresholds:
            reached = [s for _, s, e in points if e <= threshold]
            cells.append(f"{reached[0] * 1e3:14.1f}" if reached else f"{'not reached':>14}")
        k_best, _, e_best = min(points, key=lambda p: (p[2] if math.isfinite(p[2]) else math.inf, p[0]))
        print(f"{name:<18} {len(points):>6}" + "".join(" " + c for c in cells) + f" {e_best:13.2e} {k_best:>12}")
    print("(times to a threshold are those of the first grid point at or below it)")


def solve_regimes(M, a, b, regs, tol=1e-9):
    """velmora.solve at each reg, timed (best of TABLE_REPEATS), and POT's
    ot.solve on the same problem with the same tol when POT is installed:
    {reg: {"result", "seconds", "pot_seconds", "pot_error"}}."""
    try:
        import ot
    except ImportError:
        ot = None
    rows = {}
    for reg in regs:
        result, seconds = solve_timed(lambda M_, a_, b_, r: velmora.solve(M_, a_, b_, reg=r, tol=tol), M, a, b, reg)
        row = {"result": result, "seconds": seconds, "pot_seconds": None, "pot_error": None}
        if ot is not None:
            def run_pot(M_, a_, b_, r):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    return ot.solve(M_, a_, b_, reg=r, tol=tol, max_iter=100_000)

            pot, row["pot_seconds"] = solve_timed(run_pot, M, a, b, reg, repeats=1)
            row["pot_error"] = velmora.marginal_error(np.asarray(pot.plan), a, b).total
        rows[reg] = row
    return rows


def print_regimes(rows, tol=1e-9):
    print()
    print(f"velmora.solve chooses the solver (tol {tol:g} on the full marginal error); POT's ot.solve on the "
          "same problem")
    labels = ["method chosen", "iterations", f"time (ms, best of {TABLE_REPEATS})", "marginal error", "value",
              "POT ot.solve time (ms)", "POT ot.solve error", "POT time / velmora time"]
    cells = {}
    for reg, row in rows.items():
        r = row["result"]
        pot = row["pot_seconds"]
        cells[reg] = [r.method, str(r.niter), f"{row['seconds'] * 1e3:.1f}", f"{r.error:.2e}", f"{r.value:.8f}",
                      "no POT" if pot is None else f"{pot * 1e3:.1f}",
                      "-" if pot is None else f"{row['pot_error']:.2e}",
                      "-" if pot is None else f"{pot / row['seconds']:.2f}"]
    label_width = max(len(label) for label in labels)
    width = max(22, *(len(c) for column in cells.values() for c in column))
    print(" " * label_width + "".join(f"  {'reg = ' + format(reg, 'g'):>{width}}" for reg in rows))
    for i, label in enumerate(labels):
        print(f"{label:<{label_width}}" + "".join(f"  {cells[reg][i]:>{width}}" for reg in rows))


def _plan_image(ax, plan, x, y, title):
    """The plan on a log colour scale, rows and columns ordered by angle."""
    from matplotlib.colors import LogNorm

    # Rows by the angle of the ring point, columns by the angle of the blob
    # point seen from the ring's centre: the plan then lies along a band.
    rows = np.argsort(np.arctan2(x[:, 1], x[:, 0]))
    cols = np.argsort(np.arctan2(y[:, 1], y[:, 0]))
    shown = plan[np.ix_(rows, cols)]
    top = float(np.nanmax(shown)) if shown.size else 0.0
    if math.isfinite(top) and top > 0.0:
        image = ax.imshow(
            np.ma.masked_less_equal(shown, top * 1e-10),
            norm=LogNorm(vmin=top * 1e-10, vmax=top),
            aspect="auto",
            interpolation="nearest",
            cmap="viridis",
        )
        ax.set_title(title + " (log scale; below 1e-10 x max in black)", fontsize=9)
    else:  # nothing positive to put on a log scale
        image = ax.imshow(shown, aspect="auto", interpolation="nearest", cmap="viridis")
        ax.set_title(title, fontsize=9)
    ax.set_facecolor("black")
    ax.set_xlabel("blob point (sorted by angle)")
    ax.set_ylabel("ring point (sorted by angle)")
    return image


def draw_figure(path, curves, plan, x, y, title, regimes=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    regimes = regimes or {}
    if regimes:
        fig = plt.figure(figsize=(13, 10.4))
        grid = fig.add_gridspec(2, max(2, len(regimes)))
        left, right = fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[0, 1:])
        for i, (reg, row) in enumerate(regimes.items()):
            ax = fig.add_subplot(grid[1, i])
            r = row["result"]
            pot = row["pot_seconds"]
            versus = "" if pot is None else f", POT ot.solve {pot * 1e3:.0f} ms"
            text = (f"velmora.solve, reg = {reg:g}: {r.method}\n{r.niter} iterations, "
                    f"{row['seconds'] * 1e3:.0f} ms{versus}")
            fig.colorbar(_plan_image(ax, r.plan, x, y, text), ax=ax, label="plan entry")
    else:
        fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.2), gridspec_kw={"width_ratios": [1, 1.1]})
    styles = {"sinkhorn_bcd": "o-", "sinkhorn_splr": "s-", "POT sinkhorn_log": "^--"}
    for name, points in curves.items():
        seconds = [s for _, s, e in points if math.isfinite(e) and e > 0]
        errors = [e for _, s, e in points if math.isfinite(e) and e > 0]
        left.loglog(seconds, errors, styles.get(name, "x-"), label=name, markersize=4)
    left.set_xlabel("wall time of the solve (s)")
    left.set_ylabel(r"marginal error $\|P1-a\|_2 + \|P^T1-b\|_2$")
    left.set_title("error against time (cold start per point)")
    left.grid(True, which="major", alpha=0.4)
    left.legend()

    image = _plan_image(right, plan, x, y, "sinkhorn_splr plan")
    fig.colorbar(image, ax=right, label="plan entry")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=400)
    parser.add_argument("--m", type=int, default=300)
    parser.add_argument("--reg", type=float, default=0.01)
    parser.add_argument("--tol", type=float, default=1e-6, help="tolerance of the table's solves")
    parser.add_argument("--figure", default="velmora-demo.png", help="where to write the PNG figure")
    parser.add_argument("--no-figure", action="store_true", help="only the table: no curves, no figure")
    parser.add_argument("--budget", type=float, default=8.0, help="seconds each solver may spend on its curve")
    parser.add_argument("--max-iter", type=int, default=10000, help="iteration cap (table and curves)")
    parser.add_argument("--regimes", type=float, nargs="+", default=[1e-2, 1e-3],
                        help="the regs at which velmora.solve is shown against POT (default 1e-2 1e-3)")
    args = parser.parse_args(argv)

    x, y = default_points(args.n, args.m)
    M, a, b = problem_from_points(x, y)
    print(f"Velmora demo (target: {velmora.TARGET})")
    if hasattr(os, "getloadavg"):
        load = os.getloadavg()[0]
        busy = ": other work shares the cores, timings are disturbed" if load > (os.cpu_count() or 1) else ""
        print(f"machine: {os.cpu_count()} cores, load average {load:.1f}{busy}")

    solvers = {"sinkhorn_bcd": velmora.sinkhorn_bcd, "sinkhorn_splr": velmora.sinkhorn_splr}
    # The first call in a process starts the thread pools: keep it out of
    # the timings.
    for solver in solvers.values():
        solver(M, a, b, args.reg, max_iter=1)
    results = {}
    for name, solver in solvers.items():
        out, seconds = solve_timed(solver, M, a, b, args.reg, tol=args.tol, max_iter=args.max_iter)
        results[name] = (velmora.SolveResult.from_native(out, M, a, b, args.reg, method=name, tol=args.tol,
                                                         max_iter=args.max_iter), seconds)
    print_summary(results, M, a, b, args.reg, args.tol)
    for name, (result, _) in results.items():
        if result.niter >= args.max_iter:
            print(f"warning: {name} stopped at max_iter = {args.max_iter}")
    regimes = solve_regimes(M, a, b, args.regimes)
    print_regimes(regimes)

    if args.no_figure:
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("\nmatplotlib is not installed: no curves and no figure (pip install matplotlib)")
        return

    curves = {
        name: error_curve(run, a, b, args.max_iter, args.budget)
        for name, run in curve_runners(M, a, b, args.reg).items()
    }
    print_curves(curves)
    title = f"Velmora ({velmora.TARGET}): ring to blob, {args.n} x {args.m}, reg = {args.reg:g}"
    draw_figure(args.figure, curves, results["sinkhorn_splr"][0].plan, x, y, title, regimes)
    print(f"\nfigure written to {os.path.abspath(args.figure)}")


if __name__ == "__main__":
    main()
