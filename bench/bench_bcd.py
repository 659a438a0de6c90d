"""sinkhorn_bcd against POT's Sinkhorn on the same problems, in the same run.

Per iteration: both solvers run the same number of iterations on the same
cost matrix (squared Euclidean between random point clouds, scaled to max
1); the figures are times per iteration and the ratios POT / velmora
(higher is better for velmora), against POT's plain Sinkhorn (method
"sinkhorn", what users run at moderate reg) and its log-domain one
("sinkhorn_log", timed only up to --log-max-size: it is slow).

End to end (--e2e): each solver runs to the same full marginal error
||P1 - a||_2 + ||P^T 1 - b||_2 <= --target, its own tolerance (velmora's tol,
POT's stopThr) tuned per problem until the plan it returns meets the target
(bench_splr.run_to_target); the time of that run, best of --repeats.

Machines here are shared and noisy: every timing is the best of a few
repeats, the solvers' runs interleaved, and only ratios taken in one run are
meant to be compared.

    python bench/bench_bcd.py [--sizes 1000 2000 4000] [--iters 50] [--repeats 3]
    python bench/bench_bcd.py --e2e --sizes 1000 2000 --target 1e-9
"""

import argparse
import time
import warnings

import numpy as np
import ot

import velmora
from bench_splr import pot_runner, run_bcd, run_to_target
from common import problem


# Pause before each timed call. OpenBLAS's threads keep spinning for a while
# after a call returns (POT's plain Sinkhorn runs on them); a velmora call
# started at once shares the two cores with them and took 114 ms instead of
# 62 (1000 x 1000, reg 1e-2, to 3e-10). After 50 ms it still took 91.
SETTLE_SECONDS = 0.3


def interleaved_best(fns, repeats, settle=SETTLE_SECONDS):
    """Best wall time of each function, the calls interleaved (a, b, a, b,
    ...) so that a busy spell of the shared machine hits both alike, each
    after a pause of `settle` seconds so that none runs next to the threads
    the previous one left spinning."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            time.sleep(settle)
            start = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def per_iteration(args):
    print(f"reg = {args.reg}, {args.iters} iterations per run, best of {args.repeats}")
    print(
        f"{'size':>11} {'velmora ms/it':>14} {'POT plain ms/it':>16} {'plain/velmora':>14}"
        f" {'POT log ms/it':>14} {'log/velmora':>12}"
    )
    for n in args.sizes:
        M, a, b = problem(n, n)
        k = args.iters
        # tol = 0 and stopThr = 0 never converge: every solver runs exactly k iterations.
        fns = [
            lambda: velmora.sinkhorn_bcd(M, a, b, args.reg, tol=0.0, max_iter=k),
            lambda: ot.sinkhorn(a, b, M, args.reg, method="sinkhorn", numItermax=k, stopThr=0.0),
        ]
        if n <= args.log_max_size:
            fns.append(lambda: ot.sinkhorn(a, b, M, args.reg, method="sinkhorn_log", numItermax=k, stopThr=0.0))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            times = [t / k for t in interleaved_best(fns, args.repeats)]
        t_v, t_plain = times[0], times[1]
        t_log = times[2] if len(times) > 2 else None
        log_cols = f"{t_log * 1e3:14.3f} {t_log / t_v:11.2f}x" if t_log else f"{'-':>14} {'-':>12}"
        print(f"{n:>5} x {n:<5} {t_v * 1e3:14.3f} {t_plain * 1e3:16.3f} {t_plain / t_v:13.2f}x {log_cols}", flush=True)


def end_to_end(args):
    print(f"reg = {args.reg}, to full marginal error {args.target:g}, best of {args.repeats}")
    print(f"{'size':>11} {'solver':>13} {'time s':>9} {'iters':>7} {'error':>9} {'tol used':>9}  note")
    solvers = {"BCD": run_bcd, "POT_sinkhorn": pot_runner("sinkhorn")}
    for n in args.sizes:
        M, a, b = problem(n, n)
        # Each solver's tolerance is tuned to the target first; the final runs
        # are then timed interleaved.
        results = {name: run_to_target(run, M, a, b, args.reg, 100000, args.target, 1) for name, run in solvers.items()}
        if all(r["ok"] for r in results.values()):
            fns = [
                (lambda run=run, tol=results[name]["tol"]: run(M, a, b, args.reg, tol, 100000))
                for name, run in solvers.items()
            ]
            for name, t in zip(solvers, interleaved_best(fns, args.repeats)):
                results[name]["seconds"] = t
        for name, r in results.items():
            niter = "?" if r["niter"] is None else str(r["niter"])
            print(
                f"{n:>5} x {n:<5} {name:>13} {r['seconds']:9.4f} {niter:>7} {r['err']:9.2e} {r['tol']:9.1e}"
                f"  {'' if r['ok'] else 'FAILED: '}{r['note']}",
                flush=True,
            )
        if all(r["ok"] for r in results.values()):
            ratio = results["POT_sinkhorn"]["seconds"] / results["BCD"]["seconds"]
            print(f"{'':>11} time ratio POT_sinkhorn / BCD = {ratio:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 4000])
    parser.add_argument("--reg", type=float, default=0.01)
    parser.add_argument("--iters", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--log-max-size", type=int, default=2000, help="largest n timed with POT's sinkhorn_log")
    parser.add_argument("--e2e", action="store_true", help="end to end to --target instead of per iteration")
    parser.add_argument("--target", type=float, default=1e-9, help="full marginal error of the end-to-end runs")
    args = parser.parse_args()

    print(f"velmora target {velmora.TARGET}, POT {ot.__version__}, numpy {np.__version__}")
    if args.e2e:
        end_to_end(args)
    else:
        per_iteration(args)


if __name__ == "__main__":
    main()
