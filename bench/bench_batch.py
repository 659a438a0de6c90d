"""velmora.solve_batch in this process and on a Dask LocalCluster.

B problems (random point clouds, n x n, cost scaled to max 1) are solved
once one after another in this process, and once spread over a
LocalCluster of --workers worker processes (one Dask thread each: a worker
solves one whole problem at a time). Dask starts its workers with
OMP_NUM_THREADS=1; --omp-threads (default: all cores) gives each worker's
solves that many OpenMP threads instead. The results are compared with the
loop's; the wall times of both are printed. The cluster's start-up is not
timed, its first (warm-up) batch neither.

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
    parser.add_argument("--omp-threads", type=int, default=os.cpu_count(),
                        help="OpenMP threads of each worker (Dask's default is 1)")
    args = parser.parse_args()

    problems = [problem(args.n, args.n, seed=s) for s in range(args.B)]
    M = np.stack([p[0] for p in problems])
    velmora.solve(M[0], reg=args.reg, max_iter=1)  # thread pools up

    start = time.perf_counter()
    local = velmora.solve_batch(M, reg=args.reg)
    t_local = time.perf_counter() - start

    import dask
    from distributed import Client, LocalCluster

    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    with dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": str(args.omp_threads)}), LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        client.wait_for_workers(args.workers)
        velmora.solve_batch(M[: args.workers], reg=args.reg, client=client)  # warm-up
        start = time.perf_counter()
        remote = velmora.solve_batch(M, reg=args.reg, client=client)
        t_cluster = time.perf_counter() - start

    # Compared with a second loop in this process: SPLR's Sinkhorn candidate
    # runs in a thread beside the factorisation and is taken when it is
    # ready, so SPLR's iterates depend on timing, on a worker as here.
    again = velmora.solve_batch(M, reg=args.reg)
    kinds = sorted({m.split("[")[0] if "->" not in m else "sinkhorn_bcd -> " + m.split("-> ")[1].split("[")[0]
                    for m in local.method})
    print(f"{args.B} problems of {args.n} x {args.n}, reg {args.reg:g}, methods {kinds}; {os.cpu_count()} cores")
    print(f"in this process: {t_local:.2f} s; LocalCluster ({args.workers} workers x 1 thread, "
          f"OMP_NUM_THREADS={args.omp_threads}): {t_cluster:.2f} s; "
          f"ratio {t_local / t_cluster:.2f}")
    for name, other in (("cluster", remote), ("second loop", again)):
        diff = float(np.abs(local.plan - other.plan).max())
        print(f"  {name} against the loop: identical plans {np.array_equal(local.plan, other.plan)}, "
              f"max |plan difference| {diff:.1e}, errors <= tol: {bool((other.error <= 1e-9).all())}")


if __name__ == "__main__":
    main()
