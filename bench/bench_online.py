"""Online costs: velmora.solve_sample(lazy=True) against the dense solve and
against POT's solve_sample(lazy=True), in the same run.

Sections (each can be run alone with --only):

  iteration  Sinkhorn per iteration, online against dense (the same solver on
             the cost matrix), n x n point clouds in d = 2, 3 and 64
             dimensions, reg 1e-2 and 1e-3: the ratio dense time / online
             time (above 1: online is faster).
  pot        Against POT's solve_sample(lazy=True) (its Sinkhorn with the
             cost recomputed block by block in NumPy) at n x n, d = 3: per
             iteration, and end to end to the same full marginal error (POT
             runs with tol=0 for velmora's iteration count, doubled until its
             error is at most velmora's, then bisected to within 10%; the
             run at the upper end is timed). The error of POT's plan is
             summed from blocks of its lazy plan. Beside them, exact
             transport: ot.emd on the formed cost matrix.
  splr       SPLR online against SPLR on the cost matrix at --splr-n points a
             side in 2-D, reg 1e-3: per iteration (both from the same
             Sinkhorn start, the dense run with its default trials from the
             stored plan) and end to end, solve_sample(method=
             "sinkhorn_splr") and the automatic choice, to a full marginal
             error of 1e-8 (dense time / online time: above 1, online is
             faster).
  scale      The largest problems: 50,000 and 100,000 points a side in 3-D,
             cost scaled to max 1, reg 1e-2, to a full marginal error of
             1e-6; time, iterations, and the process's peak memory.

Clouds: uniform points in the unit cube, the second shifted by 0.2 in each
coordinate, weights uniform; the squared distance scaled to max 1 (the
scale from the bounding box). Pin the cores:

    taskset -c 0,1 env OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 python bench/bench_online.py
"""

import argparse
import subprocess
import sys
import time

import numpy as np

import velmora
from velmora import _online


def clouds(n, d, seed=0):
    """The points and the factor that scales their squared distances to
    max 1 (from the bounding box: the largest distance is its diagonal's
    at most)."""
    rng = np.random.default_rng(seed)
    X, Y = rng.random((n, d)), rng.random((n, d)) + 0.2
    scale = 1.0 / _online.diameter_bound(X, Y) ** 2
    return X, Y, scale


def per_iteration(problem, iterations):
    problem.run_bcd(2, 0.0)  # warm: the first iterations form what later ones reuse
    start = time.perf_counter()
    problem.run_bcd(iterations, 0.0)
    return (time.perf_counter() - start) / iterations


def section_iteration(args):
    native = velmora._gpu_numpy.numpy
    print(f"## Per iteration, online against dense ({args.n} x {args.n} points)\n")
    print("| d | reg | dense ms/it | online ms/it | dense / online |")
    print("|---|---|---|---|---|")
    for d in (2, 3, 64):
        X, Y, scale = clouds(args.n, d)
        a = np.full(args.n, 1.0 / args.n)
        for reg in (1e-2, 1e-3):
            online = native.OnlineProblem(X, Y, a, a, reg, "sqeuclidean", scale)
            t_online = per_iteration(online, args.iterations)
            del online
            M = velmora.cost_matrix(X, Y) * scale
            dense = native.Problem(M, a, a, reg)
            t_dense = per_iteration(dense, args.iterations)
            del dense, M
            print(f"| {d} | {reg:g} | {1e3 * t_dense:.1f} | {1e3 * t_online:.1f} | {t_dense / t_online:.2f}x |",
                  flush=True)
    print()


def pot_error(res, a, b, rows=500):
    """||P 1 - a|| + ||P^T 1 - b|| of POT's lazy plan, summed from blocks."""
    P = res.lazy_plan
    n = a.shape[0]
    r, c = np.zeros(n), np.zeros(b.shape[0])
    for i in range(0, n, rows):
        block = np.asarray(P[i:i + rows])
        r[i:i + rows] = block.sum(1)
        c += block.sum(0)
    return float(np.linalg.norm(r - a) + np.linalg.norm(c - b))


def section_pot(args):
    import ot

    n, reg = args.n, 1e-2
    X, Y, scale = clouds(n, 3)
    a = np.full(n, 1.0 / n)
    Xs, Ys = X * np.sqrt(scale), Y * np.sqrt(scale)  # POT's cost is the plain squared distance
    print(f"## Against POT's solve_sample(lazy=True), {n} x {n} points in 3-D, reg {reg:g}\n")

    def pot(iterations):
        start = time.perf_counter()
        res = ot.solve_sample(Xs, Ys, a, a, reg=reg, lazy=True, max_iter=iterations, tol=0.0)
        return time.perf_counter() - start, res

    t1, _ = pot(args.pot_iterations)
    t2, _ = pot(2 * args.pot_iterations)
    pot_it = (t2 - t1) / args.pot_iterations
    native = velmora._gpu_numpy.numpy
    ours_it = per_iteration(native.OnlineProblem(X, Y, a, a, reg, "sqeuclidean", scale), args.iterations)
    print("| | POT ms/it | velmora ms/it | POT / velmora |")
    print("|---|---|---|---|")
    print(f"| per iteration | {1e3 * pot_it:.0f} | {1e3 * ours_it:.1f} | {pot_it / ours_it:.1f}x |", flush=True)

    start = time.perf_counter()
    ours = velmora.solve_sample(Xs, Ys, a, a, reg=reg, lazy=True, tol=args.tol, max_iter=100000)
    t_ours = time.perf_counter() - start
    # POT's fewest iterations to velmora's error: doubled from velmora's
    # count until reached, then bisected to within 10%; the time is that of
    # the run at the upper end.
    lo, hi, iterations = 0, None, max(ours.niter, 1)
    spent = 0.0
    while hi is None and spent < args.pot_budget:
        t_pot, res = pot(iterations)
        spent += t_pot
        error = pot_error(res, a, a)
        if error <= ours.error:
            hi, t_hi, e_hi = iterations, t_pot, error
        else:
            lo, t_lo, e_lo = iterations, t_pot, error
            iterations *= 2
    while hi is not None and hi - lo > max(1, hi // 10) and spent < args.pot_budget:
        mid = (lo + hi) // 2
        t_pot, res = pot(mid)
        spent += t_pot
        error = pot_error(res, a, a)
        if error <= ours.error:
            hi, t_hi, e_hi = mid, t_pot, error
        else:
            lo, t_lo, e_lo = mid, t_pot, error
    # Exact transport beside the entropic peers: ot.emd on the formed cost
    # matrix (the time includes forming it), where users want a sharp plan.
    start = time.perf_counter()
    M = velmora.cost_matrix(Xs, Ys)
    ot.emd(a, a, M, numItermax=10**8)
    t_emd = time.perf_counter() - start
    del M
    print(f"| exact, ot.emd (cost matrix formed) | {t_emd:.1f} s | {t_ours:.2f} s ({ours.niter} it) | "
          f"{t_emd / t_ours:.1f}x |")
    if hi is not None:
        print(f"| end to end to error {ours.error:.2e} | {t_hi:.1f} s ({hi} it, error {e_hi:.2e}) | "
              f"{t_ours:.2f} s ({ours.niter} it) | {t_hi / t_ours:.1f}x |")
    else:  # not reached within the budget: a lower bound
        print(f"| end to end to error {ours.error:.2e} | >{t_lo:.1f} s ({lo} it, error {e_lo:.2e}) | "
              f"{t_ours:.2f} s ({ours.niter} it) | >{t_lo / t_ours:.1f}x |")
    print()


def section_splr(args):
    native = velmora._gpu_numpy.numpy
    n, reg, tol = args.splr_n, 1e-3, 1e-8
    X, Y, scale = clouds(n, 2)
    Xs, Ys = X * np.sqrt(scale), Y * np.sqrt(scale)
    a = np.full(n, 1.0 / n)
    print(f"## SPLR online against dense, {n} x {n} points in 2-D, reg {reg:g}\n")
    print("| | dense | online | dense / online |")
    print("|---|---|---|---|")
    # Per iteration from the same start: 30 Sinkhorn iterations, then SPLR.
    start_problem = native.OnlineProblem(X, Y, a, a, reg, "sqeuclidean", scale)
    start_problem.run_bcd(30, 0.0)
    x0 = start_problem.dual
    del start_problem
    times = {}
    for lazy in (False, True):
        if lazy:
            problem = native.OnlineProblem(X, Y, a, a, reg, "sqeuclidean", scale)
        else:
            M = velmora.cost_matrix(X, Y) * scale
            problem = native.Problem(M, a, a, reg)
        problem.set_dual(x0)
        options = {} if lazy else {"stored_plan_trials": True}
        begin = time.perf_counter()
        problem.run_splr(args.splr_iterations, 0.0, **options)
        times[lazy] = (time.perf_counter() - begin) / problem.info["niter_splr"]
        del problem
        if not lazy:
            del M
    print(f"| per SPLR iteration | {1e3 * times[False]:.0f} ms | {1e3 * times[True]:.0f} ms | "
          f"{times[False] / times[True]:.2f}x |", flush=True)
    for method in ("sinkhorn_splr", None):
        row = {}
        for lazy in (False, True):
            begin = time.perf_counter()
            res = velmora.solve_sample(Xs, Ys, reg=reg, lazy=lazy, tol=tol, method=method, max_iter=100000)
            row[lazy] = (time.perf_counter() - begin, res)
        (t_dense, dense), (t_online, online) = row[False], row[True]
        name = method or "automatic choice"
        print(f"| {name}, to {tol:g} | {t_dense:.1f} s ({dense.niter} it, {dense.status}) | {t_online:.1f} s "
              f"({online.niter} it, {online.status}) | {t_dense / t_online:.2f}x |", flush=True)
        print(f"|   method | {dense.method} | {online.method} | |", flush=True)
    print()


def scale_one(n):
    """One scale run, in a process of its own (its peak memory is its own)."""
    X, Y, scale = clouds(n, 3)
    X, Y = X * np.sqrt(scale), Y * np.sqrt(scale)
    start = time.perf_counter()
    res = velmora.solve_sample(X, Y, reg=1e-2, lazy=True, tol=1e-6, max_iter=100000)
    elapsed = time.perf_counter() - start
    # VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's.
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM")) / 1024
    print(f"| {n:,} | {res.niter} | {elapsed:.0f} s | {res.error:.1e} | {peak:.0f} MiB |", flush=True)


def section_scale(args):
    print("## Scale: n x n points in 3-D, cost scaled to max 1, reg 1e-2, to a full marginal error of 1e-6\n")
    print("Each run in a fresh process; its peak resident memory, the interpreter and libraries included.\n")
    print("| n | iterations | time | error | peak memory (process) |")
    print("|---|---|---|---|---|", flush=True)
    for n in args.scale:
        subprocess.run([sys.executable, __file__, "--scale-child", str(n)], check=True)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10000)
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--pot-iterations", type=int, default=3)
    parser.add_argument("--pot-budget", type=float, default=600.0, help="seconds for POT's end-to-end run")
    parser.add_argument("--tol", type=float, default=1e-6)
    parser.add_argument("--scale", type=int, nargs="*", default=[50000, 100000])
    parser.add_argument("--splr-n", type=int, default=20000)
    parser.add_argument("--splr-iterations", type=int, default=10)
    parser.add_argument("--only", choices=("iteration", "pot", "splr", "scale"), nargs="*")
    parser.add_argument("--scale-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scale_child:
        scale_one(args.scale_child)
        return
    print(f"velmora ({velmora.TARGET}), {__import__('os').cpu_count()} CPUs on the machine\n")
    for name in args.only or ("iteration", "pot", "splr", "scale"):
        globals()[f"section_{name}"](args)


if __name__ == "__main__":
    main()
