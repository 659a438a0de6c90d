"""Faults a GPU would show and a CPU does not, made visible by the emulated
target's instruments:

* failure injection (VELMORA_EMU_FAIL=<kernel>): every launch of that kernel
  fails as without a kernel image for the GPU. The solver must report it at
  the launch site and end before any result exists (a CUDA error ends the
  process, so each case runs in a child);
* allocation counts: no device memory left after a solve, and no allocation
  inside an iteration after the first;
* non-blocking streams (VELMORA_EMU_NONBLOCKING=1): every stream created is
  non-blocking, so a hand-off between streams that is not ordered by an event
  reads unfinished data;
* the memory-transaction model: every kernel that passes over M moves it in
  whole sectors (80% of the bytes moved used, or better).
"""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from problems import point_cloud_problem
from velmora import _gpu_numpy

ROOT = Path(__file__).resolve().parents[2]
SOLVERS = {"bcd": _gpu_numpy.numpy.sinkhorn_bcd, "splr": _gpu_numpy.numpy.sinkhorn_splr}
counts = _gpu_numpy.tests.allocation_counts


def run_child(code, **env_extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600,
                          env=env)


SOLVE = """
    import numpy as np
    from velmora import _gpu_numpy
    rng = np.random.default_rng(3)
    x, y = rng.random((24, 2)), rng.random((20, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    a, b = np.full(24, 1 / 24), np.full(20, 1 / 20)
    out = _gpu_numpy.numpy.sinkhorn_{solver}(M, a, b, 0.05, tol=1e-7, max_iter=50)
    print("RESULT", out["niter"], float(out["plan"].sum()), flush=True)
"""

# (solver, kernel, source of its launch): kernels on the main path of each
# solver, the evaluation SPLR trusts for its stopping test among them.
INJECTED = [
    ("bcd", "optimal_alpha_kernel", "src/cuda/sinkhorn_bcd_kernel.cu"),
    ("bcd", "iter_difference_kernel", "src/cuda/sinkhorn_bcd_kernel.cu"),
    ("splr", "T_fused_kernel", "src/cuda/sinkhorn_splr_kernel.cu"),
    ("splr", "obj_grad_kernel", "src/cuda/sinkhorn_splr_kernel.cu"),
    ("splr", "line_search_fused_kernel2", "src/cuda/line_search_kernel.cu"),
    ("splr", "low_rank_fused_kernel", "src/cuda/low_rank_kernel.cu"),
    ("splr", "optimal_alpha_kernel", "src/cuda/sinkhorn_bcd_kernel.cu"),
]


@pytest.mark.parametrize("solver, kernel, source", INJECTED, ids=[f"{s}-{k}" for s, k, _ in INJECTED])
def test_failed_launch_is_reported_at_its_launch_site_before_any_result(emulated, solver, kernel, source):
    if not emulated:
        pytest.skip("failure injection is an instrument of the emulated target")
    child = run_child(SOLVE.format(solver=solver), VELMORA_EMU_FAIL=kernel)
    assert "RESULT" not in child.stdout, f"a solve with {kernel} failing returned {child.stdout!r}"
    assert child.returncode == 1, child.stderr
    found = re.search(r"CUDA Error at (\S+):(\d+): no kernel image is available for execution on the device\n",
                      child.stderr)
    assert found, child.stderr
    path, line = found.group(1), int(found.group(2))
    assert path == source
    # The reported line is the launch of that kernel (a launch may span
    # lines: the kernel's name is on the first of them).
    lines = (ROOT / path).read_text().splitlines()
    window = "\n".join(lines[max(0, line - 3):line])
    assert re.search(rf"launch_kernel\(\s*{kernel}\b", window), f"{path}:{line} is not a launch of {kernel}"


def test_failure_injection_leaves_other_kernels_alone(emulated):
    if not emulated:
        pytest.skip("failure injection is an instrument of the emulated target")
    child = run_child(SOLVE.format(solver="bcd"), VELMORA_EMU_FAIL="no_such_kernel")
    assert child.returncode == 0, child.stderr
    assert "RESULT" in child.stdout


# ------------------------------------------------------------ allocations


def allocations_of(call):
    before = counts()
    call()
    after = counts()
    return {k: after[k] - before[k] for k in before}


@pytest.mark.parametrize("name", ["bcd", "splr"])
def test_no_device_memory_left_and_none_allocated_per_iteration(emulated, name):
    if counts() is None:
        pytest.skip("the cuda runtime keeps no allocation counts")
    solver = SOLVERS[name]
    n, m = (30, 26) if emulated else (60, 50)
    M, a, b = point_cloud_problem(n, m, seed=4, weights="random")
    converged = solver(M, a, b, 0.05, tol=1e-9, max_iter=300)
    long_run = converged["niter"]
    assert long_run >= 4
    short = allocations_of(lambda: solver(M, a, b, 0.05, tol=1e-9, max_iter=1))
    full = allocations_of(lambda: solver(M, a, b, 0.05, tol=1e-9, max_iter=long_run))
    for delta in (short, full):
        assert delta["device_live"] == 0 and delta["pinned_live"] == 0, delta
    # Every allocation is made before the first iteration or after the last.
    assert full["device_allocs"] == short["device_allocs"], (short, full)
    assert full["pinned_allocs"] == short["pinned_allocs"], (short, full)


def waits_of(call):
    before = _gpu_numpy.tests.wait_counts()
    call()
    after = _gpu_numpy.tests.wait_counts()
    return sum(after[k] - before[k] for k in before)


@pytest.mark.parametrize("entry", ["sinkhorn_bcd", "Problem.run_bcd"])
def test_bcd_waits_for_the_device_at_most_once_per_iteration(emulated, entry):
    """Host waits (synchronisations, blocking copies) per BCD iteration: one,
    for the convergence test's error, where launches are asynchronous
    (emulated, as on a GPU); none on host. A wait added to the loop fails."""
    if _gpu_numpy.tests.wait_counts() is None:
        pytest.skip("the cuda runtime keeps no wait counts")
    M, a, b = point_cloud_problem(30, 26, seed=4)

    def run(k):
        if entry == "sinkhorn_bcd":
            return waits_of(lambda: SOLVERS["bcd"](M, a, b, 0.02, tol=0.0, max_iter=k))
        problem = _gpu_numpy.numpy.Problem(M, a, b, 0.02)
        return waits_of(lambda: problem.run_bcd(k, tol=0.0))

    per_iteration = (run(12) - run(2)) / 10
    assert per_iteration == (1.0 if emulated else 0.0), per_iteration


# ----------------------------------------------------------------- streams

CHECK_SPLR = """
    import numpy as np
    from velmora import _gpu_numpy
    rng = np.random.default_rng(8)
    x, y = rng.random((30, 2)), rng.random((26, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    a, b = np.full(30, 1 / 30), np.full(26, 1 / 26)
    out = _gpu_numpy.numpy.sinkhorn_splr(M, a, b, 0.05, tol=1e-7, max_iter=60)
    np.save({path!r}, np.concatenate([[out["niter"]], out["dual"], out["plan"].ravel()]))
"""


def test_splr_orders_its_streams_by_events(emulated, tmp_path):
    """The same solve with every stream non-blocking gives the same result:
    no hand-off between streams relies on the legacy stream's implicit order."""
    if not emulated:
        pytest.skip("deferred streams are the emulated target's")
    results = []
    for nonblocking in ("0", "1"):
        path = str(tmp_path / f"splr-{nonblocking}.npy")
        child = run_child(CHECK_SPLR.format(path=path), VELMORA_EMU_NONBLOCKING=nonblocking)
        assert child.returncode == 0, child.stderr
        results.append(np.load(path))
    reference, nonblocking = results
    assert np.isfinite(reference).all() and reference[0] > 2
    np.testing.assert_array_equal(nonblocking, reference)


# ------------------------------------------------------------ memory traffic

# Kernels whose traffic is dominated by passes over M, of those the solvers
# run (the BCD stopping test takes its marginal from the next alpha update;
# compute_marginal_a_kernel stays in the API and the cross-check only).
OVER_M = {"optimal_alpha_kernel", "optimal_beta_kernel", "compute_transport_plan_kernel",
          "T_fused_kernel", "line_search_fused_kernel2"}


def test_every_kernel_over_M_uses_at_least_80_percent_of_the_sectors_it_moves(emulated):
    if not emulated:
        pytest.skip("the memory-transaction model is an instrument of the emulated target")
    tests = _gpu_numpy.tests
    M, a, b = point_cloud_problem(96, 64, seed=2)
    tests.traffic_report(reset=True)
    tests.traffic_model(True)
    try:
        SOLVERS["bcd"](M, a, b, 0.05, tol=1e300, max_iter=2)  # both convergence phases
        SOLVERS["splr"](M, a, b, 0.05, tol=1e-300, max_iter=2)
    finally:
        tests.traffic_model(False)
    rows = {r["kernel"]: r for r in tests.traffic_report(reset=True)}
    if not any(r["sectors"] for r in rows.values()):
        # make sanitize compiles the kernels of src/cuda with AddressSanitizer
        # instead of the access instrumentation the model reads.
        pytest.skip("the kernels of this build report no memory accesses")
    assert OVER_M <= rows.keys(), sorted(rows)
    for name in sorted(OVER_M):
        r = rows[name]
        efficiency = r["bytes_used"] / (32.0 * r["sectors"])
        assert efficiency >= 0.8, f"{name}: {100 * efficiency:.1f}% of the bytes moved are used"
