"""velmora.solve_batch in this process and on a Dask LocalCluster.

B problems (random point clouds, n x n, cost scaled to max 1) are solved
once one after another in this process, and once spread over a
LocalCluster of --workers worker processes (one thread each: a worker
solves one whole problem at a time with all the cores OpenMP gives it). The
results are checked to be the same as the loop's; the wall times of both
are printed. The cluster's start-up is not timed, its first (warm-up) batch
neither.

    python bench/bench_batch.py                 # 16 problems of 1000 x 1000, reg 1e-2, 2 workers
    python bench/bench_batch.py --B 8 --n 500 --workers 4
"""

import argparse
import os
import sys
import time

import numpy as np

import velmora
from common import problem


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--B", type=int, default=16)
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    problems = [problem(args.n, args.n, seed=s) for s in range(args.B)]
    M = np.stack([p[0] for p in problems])
    velmora.solve(M[0], reg=args.reg, max_iter=1)  # thread pools up

    start = time.perf_counter()
    local = velmora.solve_batch(M, reg=args.reg)
    t_local = time.perf_counter() - start

    from distributed import Client, LocalCluster

    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        client.wait_for_workers(args.workers)
        velmora.solve_batch(M[: args.workers], reg=args.reg, client=client)  # warm-up
        start = time.perf_counter()
        remote = velmora.solve_batch(M, reg=args.reg, client=client)
        t_cluster = time.perf_counter() - start

    same = np.array_equal(local.plan, remote.plan) and list(local.niter) == list(remote.niter)
    print(f"{args.B} problems of {args.n} x {args.n}, reg {args.reg:g}, methods {sorted(set(local.method))}; "
          f"{os.cpu_count()} cores")
    print(f"in this process: {t_local:.2f} s; LocalCluster ({args.workers} workers x 1 thread): {t_cluster:.2f} s; "
          f"ratio {t_local / t_cluster:.2f}; results identical: {same}")


if __name__ == "__main__":
    main()
