"""Where an SPLR iteration spends its time: runs sinkhorn_splr with its
phase timing on (verbose=3) and sums the per-phase times over the run.

Timed runs synchronise after every phase, so the total is somewhat above an
untimed run's; the shares are what this is for.

    python bench/profile_splr.py [--n 1000] [--reg 1e-3] [--tol 1e-8]
"""

import argparse
import os
import re
import sys
import tempfile
import time
from collections import defaultdict

import velmora
from common import problem

# "║ key = value, key = value" lines of the timing blocks.
PAIR = re.compile(r"(\w+) = ([-+0-9.eE]+)")


def run_captured(fn):
    """Runs fn with file descriptor 1 redirected to a file (the core prints
    from C++), returns (fn's result, captured text)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+b") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            result = fn()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read().decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--reg", type=float, default=1e-3)
    parser.add_argument("--tol", type=float, default=1e-8)
    args = parser.parse_args()

    M, a, b = problem(args.n, args.n)
    start = time.perf_counter()
    out, text = run_captured(
        lambda: velmora.sinkhorn_splr(M, a, b, args.reg, tol=args.tol, max_iter=100000, verbose=3)
    )
    wall = time.perf_counter() - start

    driver = defaultdict(float)  # the driver's phases
    inner = defaultdict(float)  # the phases of the search direction
    block = None
    for line in text.splitlines():
        if line.startswith("["):
            block = line.split("]")[0][1:]
        elif line.startswith("\u2551") and block in ("timing", "search_direc_timing"):
            target = driver if block == "timing" else inner
            for key, value in PAIR.findall(line):
                target[key] += float(value)

    iters = max(out["niter"], 1)
    total = sum(driver.values())
    print(f"velmora target {velmora.TARGET}: {args.n} x {args.n}, reg {args.reg:g}, tol {args.tol:g}")
    print(f"{out['niter']} iterations, {wall:.2f} s with timing on ({total / iters:.2f} ms per iteration in phases)")
    print(f"{'phase':<28} {'ms/iter':>9} {'share':>7}")
    for key in ("low_rank", "search_direc", "line_search", "grad", "sphess"):
        print(f"{key:<28} {driver[key] / iters:9.3f} {driver[key] / total:7.1%}")
        if key == "search_direc":
            for sub in ("reorder", "symfac", "factorize", "solve", "low_rank", "scaling"):
                print(f"  {sub:<26} {inner[sub] / iters:9.3f} {inner[sub] / total:7.1%}")


if __name__ == "__main__":
    main()
