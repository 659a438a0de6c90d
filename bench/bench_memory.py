"""Peak memory of one call of each solver (NumPy front-end), as a multiple of
the size of the cost matrix M (n * m * 8 bytes).

Each measurement runs in a fresh child process, so that the peaks of
different calls do not mix. The child builds M, a and b (M row block by row
block, so that building it costs no more than M itself), reads its resident
set size (VmRSS, "before"), resets the kernel's high-water mark
(/proc/self/clear_refs) and makes one call; the peak is the high-water mark
(VmHWM) after the call. Reported, as multiples of M:

    before   RSS with M, a and b in place (M itself, plus the interpreter,
             NumPy and velmora, which weigh less as n grows)
    peak     highest RSS during the call (the returned plan included)
    extra    peak - before: what the call needs on top of its inputs
    after    RSS after the call, the result still held (its plan is one M)

Memory, not convergence, is measured: reg 1e-2 and a small max_iter (20).
"solve" is velmora.solve to tol 1e-9, as users call it (max_iter does not
apply): with --reg 1e-3 its choice runs Sinkhorn chunks, then SPLR, on its
one problem, and keeps the best iterate met.
From the extra factor measured at the largest size, the script also gives
the largest n = m each solver can take with a given amount of memory:
the interpreter and libraries (before - M), M itself and the extra must fit.

The build measured is the one Python imports, so PYTHONPATH selects it:

    PYTHONPATH=build/host/stage python bench/bench_memory.py
    python bench/bench_memory.py --sizes 3000 6000 --solvers splr --memory-gib 16 32 64
    python bench/bench_memory.py --sizes 2000 --solvers splr --splr-density 0.3
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

SOLVERS = ("bcd", "splr", "solve")


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def cost_matrix(n, m, seed=0):
    """Squared Euclidean cost between random points of the unit square,
    scaled to max 1 (the problems of bench/common.py), built in row blocks so
    that no temporary larger than a block is made."""
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random((n, 2))
    y = rng.random((m, 2))
    M = np.empty((n, m))
    block = max(1, (1 << 22) // max(m, 1))
    for start in range(0, n, block):
        stop = min(start + block, n)
        diff = x[start:stop, None, :] - y[None, :, :]
        np.einsum("ijk,ijk->ij", diff, diff, out=M[start:stop])
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def child(solver, n, m, reg, max_iter, density):
    """One measurement; prints one JSON line. density < 0: the solver's default."""
    import velmora
    from velmora import _gpu_numpy

    M, a, b = cost_matrix(n, m)
    if solver == "solve":
        def run(M, a, b, reg, tol, max_iter):
            res = velmora.solve(M, a, b, reg=reg, tol=1e-9)
            return {"niter": res.niter, "plan": res.plan}
    else:
        run = {"bcd": _gpu_numpy.numpy.sinkhorn_bcd, "splr": _gpu_numpy.numpy.sinkhorn_splr}[solver]
    before = status_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # resets VmHWM to the current RSS
        reset = True
    except OSError:
        reset = False  # the peak then covers building M too (at most M + a block)
    start = time.perf_counter()
    options = {"density": density} if solver == "splr" and density >= 0 else {}
    out = run(M, a, b, reg, tol=0.0, max_iter=max_iter, **options)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    after = status_kib("VmRSS")
    print(
        json.dumps(
            dict(
                target=velmora.TARGET,
                module=os.path.dirname(velmora.__file__),
                before_kib=before,
                peak_kib=peak,
                after_kib=after,
                reset=reset,
                seconds=seconds,
                niter=int(out["niter"]),
            )
        )
    )


def measure(solver, n, m, reg, max_iter, density):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", solver, str(n), str(m), str(reg), str(max_iter),
           str(density)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"child {solver} {n} x {m} failed ({proc.returncode}):\n{proc.stderr.strip()}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def largest_square(memory_bytes, base_bytes, extra_factor):
    """Largest n with base + (1 + extra_factor) * 8 n^2 <= memory."""
    room = memory_bytes - base_bytes
    if room <= 0:
        return 0
    return int(math.isqrt(int(room / ((1.0 + extra_factor) * 8.0))))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        solver, n, m, reg, max_iter, density = sys.argv[2:8]
        child(solver, int(n), int(m), float(reg), int(max_iter), float(density))
        return

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 3000, 6000], help="n = m")
    parser.add_argument("--solvers", nargs="+", choices=SOLVERS, default=list(SOLVERS))
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--max-iter", type=int, default=20)
    parser.add_argument("--splr-density", type=float, default=-1.0,
                        help="density option of sinkhorn_splr (default: its own, min(10 / min(n, m), 1))")
    parser.add_argument("--memory-gib", type=float, nargs="+", default=[16, 32, 64],
                        help="machine sizes for the largest-problem estimate")
    args = parser.parse_args()

    mib = 1024.0 * 1024.0
    density = "default" if args.splr_density < 0 else f"{args.splr_density:g}"
    print(f"reg = {args.reg:g}, max_iter = {args.max_iter}, tol = 0, splr density {density}; "
          "one call per fresh process")
    print("before, peak and extra in multiples of M = n * m * 8 bytes; extra = peak - before")
    header = (f"{'size':>11} {'solver':>6} {'M MiB':>8} {'before':>7} {'peak':>7} {'extra':>7} "
              f"{'extra MiB':>10} {'after':>7} {'iters':>6} {'time s':>7}")
    printed_header = False
    largest = {}  # solver -> (n, m, base bytes, extra factor) of its largest measured size
    for n in args.sizes:
        for solver in args.solvers:
            r = measure(solver, n, n, args.reg, args.max_iter, args.splr_density)
            if not printed_header:
                print(f"velmora target {r['target']} from {r['module']}")
                if not r["reset"]:
                    print("note: /proc/self/clear_refs not writable: peaks include building M")
                print(header)
                printed_header = True
            m_bytes = n * n * 8.0
            before = r["before_kib"] * 1024.0
            peak = r["peak_kib"] * 1024.0
            extra = peak - before
            print(f"{n:>5} x {n:<5} {solver:>6} {m_bytes / mib:8.1f} {before / m_bytes:7.2f} "
                  f"{peak / m_bytes:7.2f} {extra / m_bytes:7.2f} {extra / mib:10.1f} "
                  f"{r['after_kib'] * 1024.0 / m_bytes:7.2f} {r['niter']:>6} "
                  f"{r['seconds']:7.2f}", flush=True)
            if solver not in largest or n >= largest[solver][0]:
                largest[solver] = (n, before - m_bytes, extra / m_bytes)

    print()
    print("largest n = m that fits: interpreter and libraries (before - M) + M + extra factor x M,")
    print("extra factor from the largest size measured")
    print(f"{'solver':>6} {'from n':>7} {'base MiB':>9} {'extra/M':>8}"
          + "".join(f" {format(g, 'g') + ' GiB':>9}" for g in args.memory_gib))
    for solver in args.solvers:
        n, base, factor = largest[solver]
        sizes = [largest_square(g * 1024**3, base, factor) for g in args.memory_gib]
        print(f"{solver:>6} {n:>7} {base / mib:9.0f} {factor:8.2f}" + "".join(f" {s:>9}" for s in sizes))


if __name__ == "__main__":
    main()
