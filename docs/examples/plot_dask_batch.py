"""
A batch on a Dask cluster, with its progress bar
================================================

:func:`velmora.solve_batch` solves a stack of problems, ``M`` of shape
``(B, n, m)``, and returns one :class:`velmora.SolveResult` whose fields have
a leading batch axis. Given a Dask ``distributed.Client`` it submits each
problem as a task, and the cluster's workers solve them; ``verbose=True``
shows a tqdm progress bar of the problems done.

Here the cluster is a ``LocalCluster`` of two worker processes on this
machine; the same call works with a client of a cluster spread over many.
"""

import contextlib
import logging
import sys
import time

import dask
import matplotlib.pyplot as plt
import numpy as np
from distributed import Client, LocalCluster

import velmora

# %%
# Sixteen problems: point clouds of 700 and 600 points whose target moves
# further away from one problem to the next, at ``reg = 3e-3``.

rng = np.random.default_rng(0)
B, n, m = 16, 700, 600
shifts = np.linspace(0.0, 3.0, B)
costs = []
for shift in shifts:
    x = rng.normal(size=(n, 2))
    y = 0.5 * rng.normal(size=(m, 2)) + [shift, 0.0]
    costs.append(velmora.cost_matrix(x, y))
M = np.stack(costs)
M /= M.max()

# %%
# Dask starts its workers with ``OMP_NUM_THREADS=1``; each worker here gets
# one core and one Dask thread, so that it solves one whole problem at a
# time (on a machine with more cores, set the variable to the cores each
# worker should use). The workers are new processes that import this script
# again, hence the ``__main__`` guard. The progress bar writes to standard
# error; it is sent to standard output here so that it shows on this page.
# The same batch is then solved in this process, for comparison: the
# results are those of :func:`velmora.solve` on each problem alone.

if __name__ == "__main__":
    dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": "1"})
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.WARNING)
    with cluster, Client(cluster) as client:
        start = time.perf_counter()
        with contextlib.redirect_stderr(sys.stdout):
            res = velmora.solve_batch(M, reg=3e-3, client=client, verbose=True)
        on_cluster = time.perf_counter() - start
    start = time.perf_counter()
    here = velmora.solve_batch(M, reg=3e-3)
    in_process = time.perf_counter() - start
    print(f"{B} problems: {on_cluster:.2f} s on the cluster, "
          f"{in_process:.2f} s in this process")
    print(f"largest difference of the plans: {np.abs(here.plan - res.plan).max():.1e}")
    print("methods:", sorted(set(res.method)), "statuses:", sorted(set(res.status)))

    fig, axes = plt.subplots(1, 3, figsize=(12, 3.6))
    axes[0].plot(shifts, res.value, "o-")
    axes[0].set_xlabel("shift of the target cloud")
    axes[0].set_title("res.value (one per problem)")
    axes[1].semilogy(shifts, res.error, "o")
    axes[1].axhline(1e-9, color="k", ls=":", label="tol")
    axes[1].set_xlabel("shift of the target cloud")
    axes[1].set_title("res.error")
    axes[1].legend()
    axes[2].bar(shifts, res.niter, width=0.15)
    axes[2].set_xlabel("shift of the target cloud")
    axes[2].set_title("res.niter (Sinkhorn iterations)")
    fig.tight_layout()
    plt.show()

# %%
# On one machine whose cores a single process already keeps busy, the
# cluster adds the transfers and the workers' start-up and is no faster than
# the loop in this process; it pays when its workers are on other machines.
# The largest difference printed above compares the two batches' plans:
# workers with the thread count of this process give identical plans, with
# another count the sums run in another order and the plans may differ in
# their last bits (within the tolerance).
