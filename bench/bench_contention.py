"""Sharing the CPU: the time of one solve alone, next to one busy process, and
two solves at once, for a few OpenMP waiting settings.

Every measurement runs in fresh child processes (the OpenMP runtime reads its
settings when it loads). The busy process is a pure-Python loop. Times are
the median of a few repetitions; ratios to "alone" are what to read.

    python bench/bench_contention.py [--solver bcd|splr] [--n 212 --m 159] [--repeat 5]

Settings compared: the library's default (what `import velmora` sets up: GOMP_SPINCOUNT=1000),
and the OpenMP runtime's own default with active waiting
(VELMORA_OMP_WAIT=runtime), both with whatever the caller's environment adds.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import sys, time
import numpy as np
import velmora
from velmora import _gpu_numpy
n, m, solver, repeat = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(0)
x, y = rng.random((n, 2)), rng.random((m, 2))
M = ((x[:, None] - y[None]) ** 2).sum(-1)
M /= M.max()
a, b = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
solve = getattr(_gpu_numpy.numpy, "sinkhorn_" + solver)
solve(M, a, b, 1e-2, max_iter=5)
times = []
for _ in range(repeat):
    t = time.perf_counter()
    out = solve(M, a, b, 1e-3, tol=1e-9, max_iter=2000)
    times.append(time.perf_counter() - t)
print(" ".join(f"{t:.6f}" for t in times), out["niter"])
"""

BUSY = "while True: pass"


def run_solves(count, env, args):
    procs = [subprocess.Popen([sys.executable, "-c", CHILD, str(args.n), str(args.m), args.solver, str(args.repeat)],
                              stdout=subprocess.PIPE, text=True, env=env) for _ in range(count)]
    results = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise SystemExit(f"solve failed with status {p.returncode}")
        *times, niter = out.split()
        results.append((statistics.median(float(t) for t in times), int(niter)))
    return results


def measure(label, env, args):
    alone = run_solves(1, env, args)[0]
    busy = subprocess.Popen([sys.executable, "-c", BUSY])
    try:
        time.sleep(0.5)
        next_to_busy = run_solves(1, env, args)[0]
    finally:
        busy.kill()
        busy.wait()
    two = run_solves(2, env, args)
    two_time = max(t for t, _ in two)
    print(f"{label:<34} {alone[0]:9.3f} {next_to_busy[0]:9.3f} {two_time:9.3f}   "
          f"{next_to_busy[0] / alone[0]:6.2f}x {two_time / alone[0]:6.2f}x   ({alone[1]} iterations)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solver", choices=["bcd", "splr"], default="bcd")
    parser.add_argument("--n", type=int, default=212)
    parser.add_argument("--m", type=int, default=159)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--spincounts", nargs="*", default=[], help="GOMP_SPINCOUNT values to compare as well")
    args = parser.parse_args()

    print(f"sinkhorn_{args.solver}, {args.n} x {args.m}, reg 1e-3, median of {args.repeat} solves per process, "
          f"{os.cpu_count()} CPUs")
    print(f"{'setting':<34} {'alone s':>9} {'busy s':>9} {'two s':>9}   {'busy':>7} {'two':>7}")
    base = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "VELMORA_OMP"))}
    settings = [
        ("library default", {}),
        ("OpenMP runtime default (active)", {"VELMORA_OMP_WAIT": "runtime"}),
        ("OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY": "passive"}),
    ] + [(f"GOMP_SPINCOUNT={count}", {"GOMP_SPINCOUNT": count}) for count in args.spincounts]
    for label, extra in settings:
        measure(label, {**base, **extra}, args)


if __name__ == "__main__":
    main()
