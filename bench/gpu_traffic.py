"""Memory traffic and FP64 work of the hot kernels, and a MODEL of their time
on an A100 and an RTX 4090, from the emulated target's counters.

THIS IS A MODEL, NOT A MEASUREMENT. Nothing here ran on a GPU.

Section 1 (as before): one short BCD solve and one short SPLR solve at
n = m = --n on the emulated build with the memory-transaction model on; per
kernel its launches, the bytes it moves per launch (32-byte sectors asked for
by its warps' global loads and stores), its sector efficiency (bytes used /
bytes moved) and those bytes at 1.5 TB/s.

Section 2: a steady-state BCD iteration, modelled per kernel and per iteration
at n = m = 10^4, 10^6 x 100 and 100 x 10^6, against the bandwidth floor (the
n x m matrix read once per dual update, twice per iteration). The emulator
runs a smaller problem of the same kind (the short side kept, the long side
cut: 300 x 300, 4000 x 100, 100 x 4000 by default), started from a
converged dual so that every update takes the scaling form, as a long run
does; the difference of a run of --iters + 1 and of 1 iterations, divided by
--iters, is one iteration without the first forming of the kernel matrix.
Scaling to the large shape, per kernel:
  * bytes: a kernel that passes over the n x m matrix moves, per entry, what
    it moved per entry in the emulator (coalescing depends on the short side,
    which is kept); the vector kernels scale with n + m. The emulator's model
    has no caches: a vector read by every warp (beta in the alpha update, the
    factors in the products) counts once per entry. On the GPUs such vectors
    (at most 8 MB here) stay in L2 (40 MB on an A100, 72 MB on an RTX 4090),
    so the DRAM bytes of a matrix kernel are taken as its matrix passes
    (declared below from the kernel source) divided by its sector
    efficiency; both columns are printed.
  * FP64 instructions: per matrix entry as declared below, counted from the
    kernel source, with exp as the FP64 instructions on the fast path of
    CUDA's exp in PTX (compiled here with the venv's nvcc when it is there,
    else the count below for CUDA 13.2). A launch of a matrix kernel that
    moved under a fifth of a pass over the matrix is a guarded fall-back
    that was not taken (it read its guard and returned): its bytes are taken
    as counted, not scaled, and it does no FP64 work. The combinations of
    split lines' chunk sums are bounded by a workspace slot.
  * time: per kernel max(DRAM bytes / bandwidth, FP64 instructions / FP64
    instruction rate) + a launch latency (--launch-us); the instruction rate
    is the FP64 rate in FLOP/s over 2 (an fma counts 2 FLOP). The stream
    copies of the iteration (the previous potentials) are counted as bytes.
A100: 1.5 TB/s, 9.7 TFLOP/s FP64. RTX 4090: 1.0 TB/s, 1.3 TFLOP/s FP64.

    PYTHONPATH=build/emulated/stage .venv/bin/python bench/gpu_traffic.py [--n 2000] [--skip-part1]

It takes several minutes: every access of every thread goes through the model.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

import velmora
from velmora import _gpu_numpy

A100_BYTES_PER_S = 1.5e12

GPUS = {
    # name: (bytes/s, FP64 FLOP/s)
    "A100": (1.5e12, 9.7e12),
    "RTX 4090": (1.0e12, 1.3e12),
}

# FP64 instructions on the fast path of CUDA 13.2's exp (sm_80 PTX): the
# reduction (1 fma, 1 add, 2 fma), a degree-11 polynomial (11 fma) and the
# last fma. Recounted from PTX when nvcc is found.
EXP_FP64_DEFAULT = 16

# Per kernel that passes over the n x m matrix: (matrix passes, FP64
# instructions per entry as a function of the exp count E), from the source.
MATRIX_KERNELS = {
    # products with the kernel matrix: one fma per entry
    "scaled_alpha_kernel": (1, lambda E: 1),
    "scaled_beta_kernel": (1, lambda E: 1),
    # forming K: finite check (sub, setp), add, sub, mul, two compares, exp; read M, write K
    "scaled_form_kernel": (2, lambda E: 7 + E),
    # log-domain updates, one pass: sub, mul, two compares, sub, exp, add
    "optimal_alpha_kernel": (1, lambda E: 6 + E),
    "optimal_beta_kernel": (1, lambda E: 6 + E),
    # plan entries: add, sub, exact quotient (mul, 2 fma, NaN check), exp (+ add for sums)
    "compute_transport_plan_kernel": (2, lambda E: 6 + E),
    "compute_marginal_a_kernel": (1, lambda E: 7 + E),
    "T_fused_kernel": (2, lambda E: 7 + E),
    "T_colsums_kernel": (1, lambda E: 7 + E),
    "line_search_fused_kernel2": (2, lambda E: 7 + E),
    "line_search_colsums_kernel": (1, lambda E: 7 + E),
}

# Vector kernels: FP64 instructions per entry of n + m (from the source; they
# are O(n + m)).
VECTOR_FP64 = {
    "scaled_factors_kernel": lambda E: 4 + E,
    "iter_difference_sums_kernel": lambda E: 2,
    "iter_difference_kernel": lambda E: 4,
}

# Kernels of one thread (the scaling form's state on the device): a few
# instructions, whatever n and m.
SINGLE_THREAD_KERNELS = {"scaled_formed_kernel", "scaled_state_init_kernel"}

# The chunk sums' combinations of split lines: O(lines x chunks), bounded by
# a workspace slot (65536 doubles), whatever n and m.
COMBINE_KERNELS = {"scaled_combine_kernel", "optimal_alpha_combine_kernel", "optimal_beta_combine_kernel",
                   "T_sums_combine_kernel", "line_search_sums_combine_kernel"}

TARGETS = [("10^4 x 10^4", 10_000, 10_000), ("10^6 x 100", 1_000_000, 100), ("100 x 10^6", 100, 1_000_000)]


def problem(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x, y = rng.random((n, 2)), rng.random((m, 2)) + 0.1
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def exp_fp64_count():
    """FP64 arithmetic instructions of exp's fast path in nvcc's PTX: those
    before the first conditional branch (which skips the slow path for
    |x| < 708.4). None without nvcc."""
    nvcc = os.path.join(sysconfig.get_paths()["purelib"], "nvidia", "cu13", "bin", "nvcc")
    nvcc = nvcc if os.path.exists(nvcc) else shutil.which("nvcc")
    if not nvcc:
        return None
    with tempfile.TemporaryDirectory() as d:
        src, ptx = os.path.join(d, "probe.cu"), os.path.join(d, "probe.ptx")
        with open(src, "w") as f:
            f.write("__global__ void probe(double* x) { x[threadIdx.x] = exp(x[threadIdx.x]); }\n")
        try:
            subprocess.run([nvcc, "-ptx", "-arch=sm_80", "--fmad=false", "-o", ptx, src], check=True,
                           capture_output=True, timeout=120)
        except (subprocess.SubprocessError, OSError):
            return None
        count = 0
        for line in open(ptx):
            if re.match(r"\s*@%p\d+ bra", line):
                break
            if re.match(r"\s*(fma|add|sub|mul|div|rcp|sqrt|abs|neg|min|max|setp)[.a-z0-9]*\.f64\s", line):
                count += 1
        return count or None


def traffic(fn):
    tests = _gpu_numpy.tests
    tests.traffic_report(reset=True)
    tests.traffic_model(True)
    fn()
    tests.traffic_model(False)
    return {r["kernel"]: r for r in tests.traffic_report(reset=True)}


def part1(n):
    M, a, b = problem(n, n)
    start = time.time()

    def run():
        # BCD: two iterations with a tolerance met at once, so that both phases
        # (the iterate difference, then the row marginals) run once.
        _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, 0.05, tol=1e300, max_iter=2)
        # SPLR: two iterations (plan evaluations, line search, low-rank update,
        # the sparse Hessian with a new pattern and with a kept one).
        _gpu_numpy.numpy.sinkhorn_splr(M, a, b, 0.05, tol=1e-300, max_iter=2)

    rows = traffic(run).values()
    elapsed = time.time() - start
    M_bytes = 8 * n * n
    print(f"Section 1. Memory-transaction MODEL (not a measurement), n = m = {n}; M is {M_bytes / 1e6:.1f} MB")
    print(f"{'kernel':34s} {'launches':>8s} {'MB moved/launch':>16s} {'efficiency':>10s} "
          f"{'A100 @1.5TB/s':>14s} {'passes over M':>13s}")
    for r in sorted(rows, key=lambda r: -r["sectors"] / max(r["launches"], 1)):
        moved = 32.0 * r["sectors"] / r["launches"]
        eff = 100.0 * r["bytes_used"] / (32.0 * r["sectors"]) if r["sectors"] else 100.0
        print(f"{r['kernel']:34s} {r['launches']:8d} {moved / 1e6:16.3f} {eff:9.1f}% "
              f"{1e6 * moved / A100_BYTES_PER_S:11.1f} us {moved / M_bytes:13.2f}")
    print(f"(model run took {elapsed:.0f} s on the emulator)\n")


def per_iteration(n, m, iters):
    """Per-kernel counts of one steady-state BCD iteration at (n, m) on the
    emulator, and the iterations' stream copies in bytes."""
    M, a, b = problem(n, m, seed=1)
    reg = 0.05
    x0 = _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, reg, tol=1e-9, max_iter=5000)["dual"]

    def solve(k):
        return lambda: _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, reg, tol=1e-300, max_iter=k, x0=x0)

    short, long = traffic(solve(1)), traffic(solve(iters + 1))
    out = {}
    for name, r in long.items():
        s = short.get(name, {"launches": 0, "sectors": 0, "bytes_used": 0, "requests": 0})
        d = {k: (r[k] - s[k]) / iters for k in ("launches", "sectors", "bytes_used")}
        if d["launches"] > 0:
            out[name] = d
    return out


def model_table(label, n, m, small, E, launch_us, gpu_results):
    sn, sm_ = small
    counts = per_iteration(sn, sm_, ARGS.iters)
    entries_small, entries = sn * sm_, float(n) * m
    floor_bytes = 2 * 8 * entries
    print(f"--- {label}: n = {n}, m = {m} (the emulator ran {sn} x {sm_}); "
          f"the n x m matrix is {8 * entries / 1e9:.2f} GB")
    head = (f"{'kernel':30s} {'launch/it':>9s} {'no-cache MB':>11s} {'DRAM MB':>9s} {'FP64/entry':>10s} "
            f"{'GFP64 ins':>9s}")
    for g in GPUS:
        head += f" {g + ' us':>12s}"
    print(head)
    totals = {g: 0.0 for g in GPUS}
    for name, d in sorted(counts.items(), key=lambda kv: -kv[1]["sectors"]):
        moved_small = 32.0 * d["sectors"]
        eff = d["bytes_used"] / moved_small if moved_small else 1.0
        if name in MATRIX_KERNELS:
            passes, fp = MATRIX_KERNELS[name]
            # Launches that did the kernel's work; one that moved under a
            # fifth of a pass is a guarded fall-back not taken, which read
            # its guard and returned: its bytes do not grow with n x m.
            full = min(d["launches"], moved_small / (passes * 8.0 * entries_small))
            per_entry = fp(E)
            if full < 0.2:
                nocache = dram = moved_small
                ins = 0.0
            else:
                nocache = moved_small / entries_small * entries
                dram = min(nocache, full * passes * 8.0 * entries / max(eff, 1e-3))
                ins = full * per_entry * entries
        elif name in SINGLE_THREAD_KERNELS:
            nocache = dram = moved_small
            per_entry = 0
            ins = 0.0
        elif name in COMBINE_KERNELS:
            # O(lines x chunks), at most a workspace slot: bytes as counted,
            # 2 FP64 instructions per chunk sum at most.
            nocache = dram = moved_small
            per_entry = 2
            ins = 2.0 * 65536 * d["launches"]
        else:
            scale = (n + m) / float(sn + sm_)
            nocache = dram = moved_small * scale
            per_entry = VECTOR_FP64.get(name, lambda E: 4)(E)
            # The factors of one update are one side's: (n + m) / 2 on average.
            side = 0.5 if name == "scaled_factors_kernel" else 1.0
            ins = per_entry * (n + m) * side * (d["launches"] if moved_small > 0 else 0)
        row = f"{name:30s} {d['launches']:9.2f} {nocache / 1e6:11.1f} {dram / 1e6:9.1f} {per_entry:10d} {ins / 1e9:9.3f}"
        for g, (bw, flops) in GPUS.items():
            t = max(dram / bw, ins / (flops / 2)) + d["launches"] * launch_us * 1e-6
            totals[g] += t
            row += f" {1e6 * t:12.1f}"
        print(row)
    # The previous potentials, copied by the stream every iteration (read and write).
    copy_bytes = 2 * 8.0 * (n + m)
    row = f"{'(copies of alpha, beta)':30s} {2.0:9.2f} {copy_bytes / 1e6:11.1f} {copy_bytes / 1e6:9.1f} {0:10d} {0:9.3f}"
    for g, (bw, _) in GPUS.items():
        t = copy_bytes / bw + 2 * launch_us * 1e-6
        totals[g] += t
        row += f" {1e6 * t:12.1f}"
    print(row)
    for g, (bw, _) in GPUS.items():
        floor = floor_bytes / bw
        ratio = totals[g] / floor
        gpu_results.append((label, g, totals[g], floor, ratio))
        print(f"  {g}: modelled iteration {1e6 * totals[g]:.1f} us, bandwidth floor {1e6 * floor:.1f} us "
              f"(the matrix read twice), ratio {ratio:.2f} {'(within 1.3x)' if ratio <= 1.3 else '(ABOVE 1.3x)'}")
    print()


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2000, help="rows and columns of section 1's problem (default 2000)")
    parser.add_argument("--skip-part1", action="store_true", help="only the per-iteration model")
    parser.add_argument("--iters", type=int, default=3, help="iterations of the steady-state difference (default 3)")
    parser.add_argument("--launch-us", type=float, default=2.0,
                        help="modelled latency per kernel launch or copy, microseconds (default 2)")
    parser.add_argument("--small", type=int, nargs=3, default=[300, 4000, 100], metavar=("SQUARE", "LONG", "SHORT"),
                        help="emulator shapes: SQUARE^2, LONG x SHORT and SHORT x LONG (default 300 4000 100)")
    ARGS = parser.parse_args()
    if velmora.TARGET != "emulated":
        sys.exit(f"needs the emulated build (PYTHONPATH=build/emulated/stage); imported {velmora.TARGET}")
    print("THIS IS A MODEL, NOT A MEASUREMENT: nothing here ran on a GPU.\n")
    if not ARGS.skip_part1:
        part1(ARGS.n)
    counted = exp_fp64_count()
    E = counted or EXP_FP64_DEFAULT
    print(f"Section 2. Modelled BCD iteration (MODEL, not a measurement). exp = {E} FP64 instructions "
          f"({'counted in nvcc PTX' if counted else 'the stored count, no nvcc found'}); "
          f"launch latency {ARGS.launch_us} us")
    sq, long_, short = ARGS.small
    smalls = {"10^4 x 10^4": (sq, sq), "10^6 x 100": (long_, short), "100 x 10^6": (short, long_)}
    results = []
    start = time.time()
    for label, n, m in TARGETS:
        model_table(label, n, m, smalls[label], E, ARGS.launch_us, results)
    print("Summary (MODEL): modelled BCD iteration / bandwidth floor")
    for label, g, t, floor, ratio in results:
        print(f"  {label:12s} {g:9s} {1e6 * t:10.1f} us / {1e6 * floor:10.1f} us = {ratio:.2f}")
    print(f"(model runs took {time.time() - start:.0f} s on the emulator)")


if __name__ == "__main__":
    main()
