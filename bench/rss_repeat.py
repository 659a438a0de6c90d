"""Resident memory across repeated solves: each solver (NumPy front-end) is
called again and again on one small problem in a tight loop in this
process, and VmRSS is read after 1, 10, 100 and 1000 calls. A leak in a
call (a buffer, a stream, a thread, a reference the binding keeps) shows as
RSS that keeps growing with the number of calls; a healthy run levels off
after the first calls (allocator caches, thread stacks, lazily loaded pages).

Each call's result is dropped before the next call; a garbage collection
runs before each reading. The growth is measured from the reading after the
first call of that solver, and per call between the last two checkpoints.

    PYTHONPATH=build/host/stage python bench/rss_repeat.py
    python bench/rss_repeat.py --size 300 --checkpoints 1 10 100 --solvers splr
"""

import argparse
import gc
import time

import velmora
from common import problem


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("VmRSS not in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=200, help="n = m")
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--tol", type=float, default=1e-6)
    parser.add_argument("--max-iter", type=int, default=1000)
    parser.add_argument("--checkpoints", type=int, nargs="+", default=[1, 10, 100, 1000])
    parser.add_argument("--solvers", nargs="+", choices=["bcd", "splr"], default=["bcd", "splr"])
    args = parser.parse_args()
    checkpoints = sorted(set(args.checkpoints))

    M, a, b = problem(args.size, args.size)
    solvers = {"bcd": velmora.sinkhorn_bcd, "splr": velmora.sinkhorn_splr}
    print(f"velmora target {velmora.TARGET}, {args.size} x {args.size}, reg = {args.reg:g}, tol = {args.tol:g}")
    print(f"VmRSS before any solve: {vm_rss_kib() / 1024:.1f} MiB")
    print(f"{'solver':>6} {'calls':>6} {'VmRSS MiB':>10} {'growth KiB':>11} {'iters':>6} {'time s':>7}")
    for name in args.solvers:
        solver = solvers[name]
        calls, niter, readings = 0, None, []  # readings: (calls, VmRSS KiB)
        start = time.perf_counter()
        for checkpoint in checkpoints:
            while calls < checkpoint:
                niter = solver(M, a, b, args.reg, tol=args.tol, max_iter=args.max_iter)["niter"]
                calls += 1
            gc.collect()
            readings.append((calls, vm_rss_kib()))
            rss = readings[-1][1]
            print(f"{name:>6} {calls:>6} {rss / 1024:10.1f} {rss - readings[0][1]:11d} {niter:>6} "
                  f"{time.perf_counter() - start:7.1f}", flush=True)
        if len(readings) > 1:
            (c0, r0), (c1, r1) = readings[-2:]
            print(f"{'':>6} growth per call from call {c0} to {c1}: {(r1 - r0) * 1024 / (c1 - c0):.0f} bytes")


if __name__ == "__main__":
    main()
