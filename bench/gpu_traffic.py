"""Memory traffic of the hot kernels, from the emulated target's model.

Runs one short BCD solve and one short SPLR solve at n = m = 2000 on the
emulated build with the memory-transaction model on, and prints per kernel:
its launches, the bytes it moves per launch (32-byte sectors asked for by its
warps' global loads and stores), its sector efficiency (bytes used / bytes
moved), and the time an A100 would need to move those bytes at 1.5 TB/s.

THIS IS A MODEL, NOT A MEASUREMENT. Nothing here ran on a GPU. The model
groups each warp's accesses by instruction and counts the sectors they touch
(see src/platform/emulator/traffic.cpp); it has no caches (a sector read twice
counts twice, as if L1 and L2 never hit), does not count atomics, and sees the
code g++ made of the kernels, not nvcc's. The A100 column is bytes / 1.5e12 s,
a bandwidth floor, not a prediction of the kernel's time.

    PYTHONPATH=build/emulated/stage .venv/bin/python bench/gpu_traffic.py [--n 2000]

It takes several minutes: every access of every thread goes through the model.
"""

import argparse
import sys
import time

import numpy as np

import velmora
from velmora import _gpu_numpy

A100_BYTES_PER_S = 1.5e12


def problem(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x, y = rng.random((n, 2)), rng.random((m, 2)) + 0.1
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2000, help="rows and columns of the problem (default 2000)")
    args = parser.parse_args()
    if velmora.TARGET != "emulated":
        sys.exit(f"needs the emulated build (PYTHONPATH=build/emulated/stage); imported {velmora.TARGET}")
    tests = _gpu_numpy.tests
    n = m = args.n
    M, a, b = problem(n, m)

    tests.traffic_report(reset=True)
    tests.traffic_model(True)
    start = time.time()
    # BCD: two iterations with a tolerance met at once, so that both phases
    # (the iterate difference, then the row marginals) run once.
    _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, 0.05, tol=1e300, max_iter=2)
    # SPLR: two iterations (plan evaluations, line search, low-rank update,
    # the sparse Hessian with a new pattern and with a kept one).
    _gpu_numpy.numpy.sinkhorn_splr(M, a, b, 0.05, tol=1e-300, max_iter=2)
    tests.traffic_model(False)
    elapsed = time.time() - start
    rows = tests.traffic_report(reset=True)

    M_bytes = 8 * n * m
    print(f"Memory-transaction MODEL (not a measurement), n = m = {n}; M is {M_bytes / 1e6:.1f} MB")
    print(f"{'kernel':34s} {'launches':>8s} {'MB moved/launch':>16s} {'efficiency':>10s} "
          f"{'A100 @1.5TB/s':>14s} {'passes over M':>13s}")
    for r in sorted(rows, key=lambda r: -r["sectors"] / max(r["launches"], 1)):
        moved = 32.0 * r["sectors"] / r["launches"]
        eff = 100.0 * r["bytes_used"] / (32.0 * r["sectors"]) if r["sectors"] else 100.0
        print(f"{r['kernel']:34s} {r['launches']:8d} {moved / 1e6:16.3f} {eff:9.1f}% "
              f"{1e6 * moved / A100_BYTES_PER_S:11.1f} us {moved / M_bytes:13.2f}")
    print(f"(model run took {elapsed:.0f} s on the emulator)")


if __name__ == "__main__":
    main()
