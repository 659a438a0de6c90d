"""Faults a GPU would show and a CPU does not, made visible by the instruments
of the host runtime layer and the emulated target:

* failure injection: launches of named kernels fail as without a kernel image
  for the GPU (VELMORA_EMU_FAIL=<kernel>, or tests.fail_launches; emulated),
  and an allocation in the middle of a call fails as out of memory
  (tests.fail_allocation_after; host and emulated). The call must raise a
  RuntimeError with the "CUDA Error at <file>:<line>: ..." report, naming the
  launch site, return nothing, hold no memory afterwards, and leave the
  interpreter able to solve again with the same result;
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
from contextlib import contextmanager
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
    try:
        out = _gpu_numpy.numpy.sinkhorn_{solver}(M, a, b, 0.05, tol=1e-7, max_iter=50)
        print("RESULT", out["niter"], float(out["plan"].sum()), flush=True)
    except RuntimeError as e:
        print("RAISED", e, flush=True)
    print("ALIVE", flush=True)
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


def small_problem():
    rng = np.random.default_rng(3)
    x, y = rng.random((24, 2)), rng.random((20, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    return M, np.full(24, 1 / 24), np.full(20, 1 / 20)


@contextmanager
def failing_launches(kernels, sticky=False):
    previous = _gpu_numpy.tests.fail_launches(kernels, sticky)
    try:
        yield
    finally:
        _gpu_numpy.tests.fail_launches(previous)


def held():
    c = counts()
    return c["device_live"], c["pinned_live"]


def assert_same_result(got, want):
    assert got["niter"] == want["niter"]
    for key in ("plan", "dual"):
        assert got[key].tobytes() == want[key].tobytes(), key


def assert_names_the_launch(message, kernel, source, error="no kernel image is available for execution on the device"):
    found = re.fullmatch(rf"CUDA Error at (\S+):(\d+): {re.escape(error)}", message)
    assert found, message
    path, line = found.group(1), int(found.group(2))
    assert path == source
    # The reported line is the launch of that kernel (a launch may span
    # lines: the kernel's name is on the first of them).
    lines = (ROOT / path).read_text().splitlines()
    window = "\n".join(lines[max(0, line - 3):line])
    assert re.search(rf"launch_kernel\(\s*{kernel}\b", window), f"{path}:{line} is not a launch of {kernel}"


@pytest.mark.parametrize("solver, kernel, source", INJECTED, ids=[f"{s}-{k}" for s, k, _ in INJECTED])
def test_failed_launch_raises_at_its_launch_site_and_the_next_solve_is_unharmed(emulated, solver, kernel, source):
    if not emulated:
        pytest.skip("failure injection of launches is an instrument of the emulated target")
    M, a, b = small_problem()
    solve = SOLVERS[solver]
    reference = solve(M, a, b, 0.05, tol=1e-7, max_iter=50)
    before = held()
    with failing_launches([kernel]):
        with pytest.raises(RuntimeError) as raised:
            solve(M, a, b, 0.05, tol=1e-7, max_iter=50)
    assert held() == before, "the failed call left memory behind"
    assert_names_the_launch(str(raised.value), kernel, source)
    assert_same_result(solve(M, a, b, 0.05, tol=1e-7, max_iter=50), reference)


def test_failure_injection_from_the_environment_raises_in_a_live_interpreter(emulated):
    if not emulated:
        pytest.skip("failure injection is an instrument of the emulated target")
    child = run_child(SOLVE.format(solver="splr"), VELMORA_EMU_FAIL="T_fused_kernel")
    assert child.returncode == 0, child.stderr
    assert "RESULT" not in child.stdout, f"a solve with T_fused_kernel failing returned {child.stdout!r}"
    raised = re.search(r"^RAISED (.*)$", child.stdout, re.MULTILINE)
    assert raised, child.stdout
    assert_names_the_launch(raised.group(1), "T_fused_kernel", "src/cuda/sinkhorn_splr_kernel.cu")
    assert child.stdout.rstrip().endswith("ALIVE")
    # The exception carries the report; nothing else is printed.
    assert "CUDA Error" not in child.stderr, child.stderr


def test_failure_injection_leaves_other_kernels_alone(emulated):
    if not emulated:
        pytest.skip("failure injection is an instrument of the emulated target")
    child = run_child(SOLVE.format(solver="bcd"), VELMORA_EMU_FAIL="no_such_kernel")
    assert child.returncode == 0, child.stderr
    assert "RESULT" in child.stdout


# The beta update runs only in the candidate's sweeps in an SPLR solve (the
# driver's start takes the exact alpha of beta = 0): its failure happens on
# the candidate thread, and reaches the caller after the join. (A signalled
# candidate may be stopped before its first sweep, so only the fixed one is
# sure to fail; tests/cpp/core covers both on the solver object.)
@pytest.mark.parametrize("candidate", [1, 3])
def test_failed_launch_on_the_candidate_thread_raises_after_the_join(emulated, candidate):
    if not emulated:
        pytest.skip("failure injection of launches is an instrument of the emulated target")
    M, a, b = small_problem()
    splr = SOLVERS["splr"]
    reference = splr(M, a, b, 0.05, tol=1e-7, max_iter=50)
    before = held()
    with failing_launches(["optimal_beta_kernel"]):
        with pytest.raises(RuntimeError) as raised:
            splr(M, a, b, 0.05, tol=1e-7, max_iter=50, candidate_sinkhorn_iter=candidate)
    assert held() == before
    assert_names_the_launch(str(raised.value), "optimal_beta_kernel", "src/cuda/sinkhorn_bcd_kernel.cu")
    assert_same_result(splr(M, a, b, 0.05, tol=1e-7, max_iter=50), reference)


def test_an_error_that_loses_the_context_asks_for_a_restart(emulated):
    if not emulated:
        pytest.skip("failure injection of launches is an instrument of the emulated target")
    M, a, b = small_problem()
    with failing_launches(["optimal_alpha_kernel"], sticky=True):
        with pytest.raises(RuntimeError) as raised:
            SOLVERS["bcd"](M, a, b, 0.05, tol=1e-7, max_iter=50)
    assert_names_the_launch(
        str(raised.value), "optimal_alpha_kernel", "src/cuda/sinkhorn_bcd_kernel.cu",
        error="unspecified launch failure (the CUDA context is lost: restart the process to use the GPU again)")


# -------------------------------------------------------------- out of memory


def problem_runs(M, a, b):
    p = _gpu_numpy.numpy.Problem(M, a, b, 0.05)
    p.run_bcd(5, tol=1e-12)
    p.run_splr(10, tol=1e-10)
    info = p.info
    return {"plan": p.plan(), "dual": p.dual, "niter": (info["niter_bcd"], info["niter_splr"])}


OOM_CALLS = {
    "bcd": lambda M, a, b: SOLVERS["bcd"](M, a, b, 0.05, tol=1e-9, max_iter=200),
    "splr": lambda M, a, b: SOLVERS["splr"](M, a, b, 0.05, tol=1e-10, max_iter=40),
    "problem": problem_runs,
}


def allocations_made(call):
    before = counts()
    call()
    after = counts()
    return after["device_allocs"] - before["device_allocs"] + after["pinned_allocs"] - before["pinned_allocs"]


@contextmanager
def allocation_fails_after(k):
    _gpu_numpy.tests.fail_allocation_after(k)
    try:
        yield
    finally:
        _gpu_numpy.tests.fail_allocation_after(-1)


@pytest.mark.parametrize("name", sorted(OOM_CALLS))
def test_out_of_memory_in_the_middle_of_a_call_raises_and_holds_nothing(name):
    if _gpu_numpy.tests.fail_allocation_after(-1) is None:
        pytest.skip("the cuda runtime has no injected allocation failures")
    M, a, b = small_problem()
    call = OOM_CALLS[name]
    reference = call(M, a, b)
    made = allocations_made(lambda: call(M, a, b))
    assert made >= 3
    # The first allocation, one in the middle, and the last.
    for k in sorted({0, made // 2, made - 1}):
        before = held()
        with allocation_fails_after(k):
            with pytest.raises(RuntimeError, match=r"^CUDA Error at src/\S+:\d+: out of memory$"):
                call(M, a, b)
        assert held() == before, f"allocation {k} of {made}: memory left behind"
        assert_same_result(call(M, a, b), reference)


def test_out_of_memory_in_a_problem_run_leaves_the_problem_usable():
    if _gpu_numpy.tests.fail_allocation_after(-1) is None:
        pytest.skip("the cuda runtime has no injected allocation failures")
    M, a, b = small_problem()
    Problem = _gpu_numpy.numpy.Problem
    reference = Problem(M, a, b, 0.05)
    reference.run_bcd(5, tol=1e-12)
    reference.run_splr(10, tol=1e-10)
    p = Problem(M, a, b, 0.05)
    p.run_bcd(5, tol=1e-12)
    probe = Problem(M, a, b, 0.05)
    made = allocations_made(lambda: probe.run_splr(10, tol=1e-10))
    assert made >= 3
    before = held()
    with allocation_fails_after(made // 2):
        with pytest.raises(RuntimeError, match="out of memory"):
            p.run_splr(10, tol=1e-10)
    assert held() == before
    # The failed run moved nothing: the same run again gives the reference.
    p.run_splr(10, tol=1e-10)
    assert p.info["niter_splr"] == reference.info["niter_splr"]
    assert p.dual.tobytes() == reference.dual.tobytes()
    assert p.plan().tobytes() == reference.plan().tobytes()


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
