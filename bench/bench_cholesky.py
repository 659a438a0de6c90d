"""Sparse Cholesky solve of an SPLR-shaped Hessian against SciPy's direct solvers.

The system has the shape the SPLR solver factorises for an n x m transport
problem: Hsize = n + m - 1 rows (the alpha rows, then the beta rows without the
last one); off-diagonal entries (n + j, i) holding the largest plan entries
T_ij (a fraction `--density` of the n * m entries); the diagonal holding the
plan's row and column sums plus a small shift, so the matrix is SPD. The plan
comes from a few log-domain Sinkhorn sweeps on squared Euclidean costs.

Timed in the same run:
  velmora   the test entry (analysis + factorisation + solve, one call), and,
            when the phase-timing executable is built (bench_cholesky_split.cpp,
            see its header), analysis, factorisation and solve separately;
  SciPy     scipy.sparse.linalg.spsolve of the full symmetric matrix, and
            splu (factorisation, with the faster of the COLAMD and AT+A
            minimum-degree orderings) followed by its solve.
Each figure is the median of `--repeats` runs; ratios are SciPy / velmora
(above 1: velmora is faster). Machines here are shared, so compare ratios.

    python bench/bench_cholesky.py [--n 2000] [--m 2000] [--density 0.01]
                                   [--split-exe build/host/bench_cholesky_split]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from scipy.special import logsumexp

from velmora import _gpu_numpy


def splr_hessian(n, m, density, reg=0.05, shift_max=1e-3, sweeps=20, seed=0):
    """Lower triangle (CSR) and full matrix (CSC) of an SPLR-shaped Hessian."""
    rng = np.random.default_rng(seed)
    x, y = rng.random((n, 2)), rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    M /= M.max()
    log_a, log_b = np.full(n, -np.log(n)), np.full(m, -np.log(m))
    alpha, beta = np.zeros(n), np.zeros(m)
    for _ in range(sweeps):
        alpha = reg * log_a - reg * logsumexp((beta[None, :] - M) / reg, axis=1)
        beta = reg * log_b - reg * logsumexp((alpha[:, None] - M) / reg, axis=0)
    T = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
    shift = shift_max * reg

    # Largest plan entries among the columns that have a row in the Hessian.
    K = int(n * m * density)
    Tk = T[:, : m - 1].ravel()
    keep = np.argpartition(Tk, Tk.size - K)[Tk.size - K :]
    i, j = np.divmod(keep, m - 1)
    hsize = n + m - 1
    diag = np.concatenate([T.sum(axis=1), T.sum(axis=0)[: m - 1]]) + shift
    rows = np.concatenate([n + j, np.arange(hsize)])
    cols = np.concatenate([i, np.arange(hsize)])
    vals = np.concatenate([Tk[keep], diag])
    L = sp.csr_matrix((vals, (rows, cols)), shape=(hsize, hsize))
    L.sort_indices()
    A = (L + sp.tril(L, k=-1).T).tocsc()
    return L, A


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def run_split(exe, L, rhs, repeats):
    """Phase timings from the C++ executable, and its solution."""
    with tempfile.TemporaryDirectory() as tmp:
        system = os.path.join(tmp, "system.bin")
        solution = os.path.join(tmp, "x.txt")
        with open(system, "wb") as f:
            np.array([L.shape[0], L.nnz], np.int32).tofile(f)
            L.indptr.astype(np.int32).tofile(f)
            L.indices.astype(np.int32).tofile(f)
            L.data.astype(np.float64).tofile(f)
            rhs.astype(np.float64).tofile(f)
        out = subprocess.run([exe, system, solution, str(repeats)], check=True, capture_output=True, text=True)
        times = dict(kv.split("=") for kv in out.stdout.split())
        return {k: float(v) for k, v in times.items()}, np.loadtxt(solution)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--m", type=int, default=2000)
    parser.add_argument("--density", type=float, default=0.01)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--split-exe", default="build/host/bench_cholesky_split")
    args = parser.parse_args()

    L, A = splr_hessian(args.n, args.m, args.density)
    hsize = L.shape[0]
    rhs = np.random.default_rng(1).standard_normal(hsize)
    print(f"Hsize = {hsize}, stored lower entries = {L.nnz} ({L.nnz - hsize} off-diagonal), full nnz = {A.nnz}")

    values, colind, rowptr = L.data, L.indices.astype(np.int32), L.indptr.astype(np.int32)
    t_entry, x = median_time(lambda: _gpu_numpy.tests.test_sparse_cholesky_solve(values, colind, rowptr, rhs),
                             args.repeats)
    t_spsolve, x_ref = median_time(lambda: spla.spsolve(A, rhs), args.repeats)
    # splu with the faster of two orderings on this matrix.
    t_splu, lu, ordering = min(
        (median_time(lambda: spla.splu(A, permc_spec=spec), args.repeats) + (spec,) for spec in ("COLAMD", "MMD_AT_PLUS_A")),
        key=lambda r: r[0],
    )
    t_lusolve, x_lu = median_time(lambda: lu.solve(rhs), args.repeats)

    def residual(v):
        return np.linalg.norm(A @ v - rhs) / np.linalg.norm(rhs)

    print(f"relative residuals: velmora {residual(x):.1e}, spsolve {residual(x_ref):.1e}, splu {residual(x_lu):.1e}")
    print(f"max |x_velmora - x_spsolve| / max |x_spsolve| = {np.abs(x - x_ref).max() / np.abs(x_ref).max():.1e}")
    print()
    print(f"{'':36}{'seconds':>12}")
    print(f"{'velmora test entry (all phases)':36}{t_entry:12.5f}")
    print(f"{'scipy spsolve':36}{t_spsolve:12.5f}   ratio spsolve / entry = {t_spsolve / t_entry:.2f}")
    print(f"{'scipy splu factorisation':36}{t_splu:12.5f}   (ordering {ordering})")
    print(f"{'scipy splu solve':36}{t_lusolve:12.5f}")
    print(f"{'scipy splu factorisation + solve':36}{t_splu + t_lusolve:12.5f}"
          f"   ratio / entry = {(t_splu + t_lusolve) / t_entry:.2f}")

    if os.access(args.split_exe, os.X_OK):
        t, x_split = run_split(args.split_exe, L, rhs, args.repeats)
        assert residual(x_split) < 1e-10, residual(x_split)
        print(f"{'velmora analysis':36}{t['analysis_s']:12.5f}")
        print(f"{'velmora factorisation':36}{t['factorization_s']:12.5f}"
              f"   ratio splu factorisation / this = {t_splu / t['factorization_s']:.2f}")
        print(f"{'velmora solve (1 rhs)':36}{t['solve_s']:12.5f}"
              f"   ratio splu solve / this = {t_lusolve / t['solve_s']:.2f}")
        print(f"{'velmora solve (2 rhs)':36}{t['solve2_s']:12.5f}")
        step = t["factorization_s"] + t["solve_s"]
        print(f"{'velmora Newton step (factor + solve)':36}{step:12.5f}"
              f"   ratio splu (factor + solve) / this = {(t_splu + t_lusolve) / step:.2f}")
    else:
        print(f"(phase timings skipped: {args.split_exe} not built; see bench_cholesky_split.cpp)")


if __name__ == "__main__":
    main()
