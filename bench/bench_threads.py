"""How well the host target's OpenMP split keeps the cores busy: the time per
iteration of sinkhorn_bcd (and of sinkhorn_splr's evaluations, --splr) on
one thread and on all of them, and the speed-up, for square and very
unbalanced shapes. Each thread count runs in its own process (OMP_NUM_THREADS
is read at start-up). Machines here are shared: best of --repeats.

    python bench/bench_threads.py [--shapes 200x200 2000x2000 20000x50 50x20000] [--threads 2]
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
sys.path.insert(0, {bench!r})
import velmora
from common import best_time, problem
n, m, iters, repeats, reg, splr = {n}, {m}, {iters}, {repeats}, {reg}, {splr}
M, a, b = problem(n, m)
if splr:
    fn = lambda: velmora.sinkhorn_splr(M, a, b, reg, tol=0.0, max_iter=iters)
else:
    fn = lambda: velmora.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=iters)
fn()
print(json.dumps(best_time(fn, repeats) / iters))
"""


def per_iteration(n, m, threads, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = CHILD.format(
        bench=os.path.dirname(os.path.abspath(__file__)),
        n=n,
        m=m,
        iters=args.iters,
        repeats=args.repeats,
        reg=args.reg,
        splr=args.splr,
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shapes", nargs="+", default=["200x200", "2000x2000", "20000x20000", "20000x50", "50x20000"])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--splr", action="store_true", help="sinkhorn_splr instead of sinkhorn_bcd")
    args = parser.parse_args()

    solver = "sinkhorn_splr" if args.splr else "sinkhorn_bcd"
    print(f"{solver}, reg {args.reg}, {args.iters} iterations, best of {args.repeats}")
    print(f"{'shape':>13} {'1 thread ms/it':>15} {f'{args.threads} threads ms/it':>16} {'speed-up':>9}")
    for shape in args.shapes:
        n, m = (int(v) for v in shape.split("x"))
        one = per_iteration(n, m, 1, args)
        many = per_iteration(n, m, args.threads, args)
        print(f"{shape:>13} {one * 1e3:15.3f} {many * 1e3:16.3f} {one / many:8.2f}x", flush=True)


if __name__ == "__main__":
    main()
