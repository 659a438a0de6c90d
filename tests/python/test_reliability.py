"""Calls that must not end in a wrong answer or a dead interpreter: overflow,
inputs too large to convert, memory the process cannot get, misaligned and
non-real inputs, and Ctrl-C during a long solve. Every front-end that exists
in the build is checked (NumPy always, PyTorch when built).

Calls that could take the machine's memory or end the interpreter run in a
child process under an address-space limit, so that a regression shows as a
failed test rather than a lost run.
"""

import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from problems import point_cloud_problem
from velmora import _gpu_numpy

SOLVERS = {"bcd": _gpu_numpy.numpy.sinkhorn_bcd, "splr": _gpu_numpy.numpy.sinkhorn_splr}
cholesky = _gpu_numpy.tests.test_sparse_cholesky_solve

try:
    import torch
    from velmora import _gpu_torch

    TORCH_SOLVERS = {"bcd": _gpu_torch.torch.sinkhorn_bcd, "splr": _gpu_torch.torch.sinkhorn_splr}
except ImportError:  # a build without PyTorch
    torch = None
    TORCH_SOLVERS = {}


def front_ends():
    """(id, solver, to_input) for every front-end of the build."""
    cases = [pytest.param(SOLVERS[k], np.asarray, id=f"numpy-{k}") for k in SOLVERS]
    for k, fn in TORCH_SOLVERS.items():
        cases.append(pytest.param(fn, lambda x: torch.as_tensor(np.asarray(x, dtype=np.float64)), id=f"torch-{k}"))
    return cases


def run_child(code, timeout=300):
    """Runs `code` in a fresh interpreter that imports this build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


# ---------------------------------------------------------------- overflow

UNIT = ([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5])


@pytest.mark.parametrize("solver, as_input", front_ends())
@pytest.mark.parametrize(
    "M, a, b, reg, x0, message",
    [
        ([[1e308]], [1.0], [1.0], 1e-3, None, r"M / reg overflows a double on the support"),
        ([[0.0, -1e306], [1.0, 0.0]], *UNIT[1:], 1e-3, None, r"M / reg overflows"),
        (*UNIT, 1e-3, [1e306, 0.0, 0.0, 0.0], r"x0 / reg overflows a double on the support"),
        # The scaled costs are fine but the potentials overflow in the run:
        # caught by the last guard on the result.
        (*UNIT, 1.7e308, None, r"The run overflowed: the plan or the dual is not finite"),
    ],
    ids=["cost", "negative-cost", "x0", "huge-reg"],
)
def test_overflow_is_an_error_not_a_result(solver, as_input, M, a, b, reg, x0, message):
    kwargs = {} if x0 is None else {"x0": as_input(x0)}
    with pytest.raises(RuntimeError, match=message):
        solver(as_input(M), as_input(a), as_input(b), reg, max_iter=50, **kwargs)


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_large_costs_outside_the_support_and_forbidden_pairs_are_not_overflow(solver, as_input):
    # The overflowing entry lies in a zero-weight row: it is never used. The
    # +inf pair is forbidden: a zero plan entry.
    M = [[0.0, np.inf, 0.5], [1e308, 1e308, 1e308], [0.5, 0.0, 0.2]]
    out = solver(as_input(M), as_input([0.5, 0.0, 0.5]), as_input([0.3, 0.3, 0.4]), 1e-2, max_iter=500)
    plan, dual = np.asarray(out["plan"]), np.asarray(out["dual"])
    assert np.all(np.isfinite(plan)) and plan[0, 1] == 0.0 and np.all(plan[1] == 0.0)
    assert dual[1] == -np.inf and np.all(np.isfinite(np.delete(dual, 1)))


# ------------------------------------------- sizes before any conversion

# Each child caps its address space, so an input that were converted first
# would fail to allocate (or the check would come too late) instead of
# swapping the machine.
LIMITED = """
    import resource, numpy as np
    from velmora import _gpu_numpy
    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    def cap(extra):
        limit = vm_size() + extra
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    def outcome(call):
        try:
            call()
            return "returned"
        except Exception as e:
            return f"{type(e).__name__}: {e}"
"""

HUGE_CALLS = {
    # n + m above 2^31: refused by the size limit, from the shapes.
    "too-large": ("_gpu_numpy.numpy.sinkhorn_bcd(np.broadcast_to(0., (2**31, 1)), np.broadcast_to(1., (2**31,)), "
                  "[1.], 1.)", r"RuntimeError: M is too large: n \+ m must be below 2\^31$"),
    "too-large-splr": ("_gpu_numpy.numpy.sinkhorn_splr(np.broadcast_to(0., (1, 2**31)), [1.], "
                       "np.broadcast_to(1., (2**31,)), 1.)", r"RuntimeError: M is too large: n \+ m must be below 2\^31$"),
    # 2^31 entries (16 GiB) within the size limit: the plan alone cannot be
    # had under the cap, which the memory check sees before M is copied.
    "plan-too-big": ("_gpu_numpy.numpy.sinkhorn_bcd(np.broadcast_to(0., (2**20, 2**11)), np.broadcast_to(1., (2**20,)), "
                     "np.broadcast_to(1., (2**11,)), 1.)", r"MemoryError: sinkhorn_bcd for a 1048576 x 2048 problem "
                     r"needs about [0-9.]+ GiB of memory, but the process can get only [0-9.]+ GiB \(.*"
                     r"left under the address-space limit"),
    "cholesky": ("_gpu_numpy.tests.test_sparse_cholesky_solve(np.broadcast_to(1., (2**31,)), "
                 "np.broadcast_to(np.int32(0), (2**31,)), [0, 2**31], [1.])",
                 r"RuntimeError: colind and rowptr values must fit in 32-bit integers$"),
}


@pytest.mark.parametrize("call, expected", HUGE_CALLS.values(), ids=HUGE_CALLS.keys())
def test_huge_inputs_are_refused_before_any_copy(call, expected):
    child = run_child(LIMITED + f"""
    cap(1 << 30)
    print(outcome(lambda: {call}))
    with open("/proc/self/status") as f:
        print(next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")))
    """)
    assert child.returncode == 0, child.stderr
    result, peak_kib = child.stdout.strip().splitlines()
    assert re.match(expected, result), result
    assert int(peak_kib) < 256 * 1024  # nothing of gigabytes was ever copied


@pytest.mark.parametrize("name", ["sinkhorn_bcd", "sinkhorn_splr"])
def test_out_of_memory_is_a_memory_error_and_the_interpreter_goes_on(name, emulated):
    # M fits; the rest of the call (the plan, at least) does not fit in the
    # room left, three quarters of the size of M, while a small solve does.
    # A small solve first starts the threads and their arenas, so the cap
    # measures what the call itself asks for.
    n = 4000
    child = run_child(LIMITED + f"""
    solve = getattr(_gpu_numpy.numpy, "{name}")
    solve(np.ones((4, 4)), np.full(4, .25), np.full(4, .25), 1.0, max_iter=2)
    M = np.random.default_rng(0).random(({n}, {n}))
    w = np.full({n}, 1.0 / {n})
    cap(M.nbytes * 3 // 4)
    print(outcome(lambda: solve(M, w, w, 1.0, max_iter=2)))
    print(outcome(lambda: solve(np.ones((4, 4)), np.full(4, .25), np.full(4, .25), 1.0, max_iter=2)))
    """)
    assert child.returncode == 0, child.stderr
    first, second = child.stdout.strip().splitlines()
    assert first.startswith(f"MemoryError: {name} for a {n} x {n} problem needs about "), first
    assert "of memory, but the process can get only" in first and "address-space limit" in first
    assert second == "returned"


def test_import_under_an_address_space_limit_whatever_the_cpu_count():
    # The BLAS under the sparse Cholesky reserves ~128 MiB of address space
    # per CPU when it loads (1.9 GB on 15 CPUs): under a limit that left
    # 512 MiB for the library, the import hung or ended the process. Our
    # OpenMP team must keep every CPU, and the environment must be as it was.
    env_before = "sorted(k for k in os.environ if k.startswith(('OMP_', 'OPENBLAS')))"
    child = run_child(f"""
    import os, resource, numpy as np
    before = {env_before}
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    import ctypes, velmora
    from problems import point_cloud_problem
    M, a, b = point_cloud_problem(120, 90, seed=3)
    out = velmora.sinkhorn_splr(M, a, b, 1e-2)
    gap = np.abs(out["plan"].sum(1) - a).sum() + np.abs(out["plan"].sum(0) - b).sum()
    print(gap < 1e-4, ctypes.CDLL("libgomp.so.1").omp_get_max_threads(), before == {env_before})
    """, timeout=120)
    assert child.returncode == 0, child.stderr
    threads = len(os.sched_getaffinity(0)) if "OMP_NUM_THREADS" not in os.environ else None
    solved, team, same_env = child.stdout.split()
    assert solved == "True" and same_env == "True", child.stdout
    assert threads is None or int(team) == threads


# ------------------------------------------------- layouts and number types


def misaligned(values):
    """A float64 array whose data pointer is not 8-byte aligned."""
    values = np.asarray(values, dtype=np.float64)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, np.float64, offset=1, count=values.size).reshape(values.shape)
    out[...] = values
    assert out.ctypes.data % 8 != 0
    return out


@pytest.mark.parametrize("name", SOLVERS)
def test_misaligned_inputs_give_the_aligned_result(name):
    M, a, b = point_cloud_problem(6, 5, seed=3)
    x0 = np.linspace(-0.1, 0.1, 11)
    base = SOLVERS[name](M, a, b, 0.05, max_iter=30, x0=x0)
    out = SOLVERS[name](misaligned(M), misaligned(a), misaligned(b), 0.05, max_iter=30, x0=misaligned(x0))
    assert out["niter"] == base["niter"]
    np.testing.assert_array_equal(out["plan"], base["plan"])
    np.testing.assert_array_equal(out["dual"], base["dual"])


def test_misaligned_cholesky_inputs_give_the_aligned_result():
    values, colind, rowptr, rhs = [4.0, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0]
    expected = np.linalg.solve([[4.0, 1.0], [1.0, 3.0]], rhs)
    raw = bytearray(3 * 4 + 1)
    colind_misaligned = np.frombuffer(raw, np.int32, offset=1, count=3)
    colind_misaligned[:] = colind
    x = cholesky(misaligned(values), colind_misaligned, rowptr, misaligned(rhs))
    np.testing.assert_allclose(x, expected, rtol=1e-12)


NON_REAL = {
    "complex-M": (lambda s, M, a, b: s(M.astype(complex), a, b, 0.1), r"M must hold real numbers, not complex ones"),
    "complex-a": (lambda s, M, a, b: s(M, a + 0j, b, 0.1), r"a must hold real numbers"),
    "complex-x0": (lambda s, M, a, b: s(M, a, b, 0.1, x0=np.zeros(M.shape[0] + M.shape[1], complex)),
                   r"x0 must hold real numbers"),
    "strings": (lambda s, M, a, b: s(M.astype(str), a, b, 0.1), r"M must be an array of real numbers"),
    "object": (lambda s, M, a, b: s(object(), a, b, 0.1), r"M must be an array of real numbers"),
}


@pytest.mark.parametrize("name", SOLVERS)
@pytest.mark.parametrize("call, message", NON_REAL.values(), ids=NON_REAL.keys())
def test_non_real_inputs_are_type_errors(name, call, message):
    M, a, b = point_cloud_problem(3, 4)
    with pytest.raises(TypeError, match=message):
        call(SOLVERS[name], M, a, b)


@pytest.mark.skipif(torch is None, reason="no PyTorch")
@pytest.mark.parametrize("name", TORCH_SOLVERS)
def test_complex_tensors_are_type_errors(name):
    M, a, b = (torch.as_tensor(x) for x in point_cloud_problem(3, 4))
    with pytest.raises(TypeError, match="M must hold real numbers, not complex ones"):
        TORCH_SOLVERS[name](M.to(torch.complex128), a, b, 0.1)
    with pytest.raises(TypeError, match="x0 must hold real numbers"):
        TORCH_SOLVERS[name](M, a, b, 0.1, x0=torch.zeros(7, dtype=torch.complex64))


CHOLESKY_TYPES = {
    # Float indices used to be cut to integers and solved as another matrix.
    "float-colind": (([4.0, 1.0, 3.0], [0.9, 0.2, 1.7], [0, 1, 3], [1.0, 2.0]), "colind must be an array of integers"),
    "float-rowptr": (([4.0, 1.0, 3.0], [0, 0, 1], [0.0, 1.0, 3.0], [1.0, 2.0]), "rowptr must be an array of integers"),
    "bool-colind": (([4.0, 1.0, 3.0], [False, False, True], [0, 1, 3], [1.0, 2.0]), "colind must be an array of integers"),
    "complex-values": (([4.0 + 1j, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0]), "values must hold real numbers"),
    "complex-rhs": (([4.0, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0j]), "rhs must hold real numbers"),
}


@pytest.mark.parametrize("args, message", CHOLESKY_TYPES.values(), ids=CHOLESKY_TYPES.keys())
def test_cholesky_entry_refuses_non_integer_indices_and_complex_values(args, message):
    with pytest.raises(TypeError, match=message):
        cholesky(*args)


def test_cholesky_entry_takes_any_integer_index_type():
    expected = np.linalg.solve([[4.0, 1.0], [1.0, 3.0]], [1.0, 2.0])
    for dtype in (np.int8, np.uint16, np.int64):
        x = cholesky([4.0, 1.0, 3.0], np.array([0, 0, 1], dtype), np.array([0, 1, 3], dtype), [1.0, 2.0])
        np.testing.assert_allclose(x, expected, rtol=1e-12)


# ------------------------------------------------------------------ Ctrl-C

# The child announces each long solve; the test sends SIGINT from outside, as
# a terminal does (the solve holds the GIL, so no thread of the child could).
INTERRUPT = """
    import sys, time
    import numpy as np
    from velmora import _gpu_numpy
    try:
        import torch
        from velmora import _gpu_torch
    except ImportError:
        torch = None
    solvers = {{"numpy-bcd": _gpu_numpy.numpy.sinkhorn_bcd, "numpy-splr": _gpu_numpy.numpy.sinkhorn_splr}}
    if torch is not None:
        solvers["torch-bcd"] = _gpu_torch.torch.sinkhorn_bcd
        solvers["torch-splr"] = _gpu_torch.torch.sinkhorn_splr
    rng = np.random.default_rng(1)
    x, y = rng.random(({n}, 2)), rng.random(({n}, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    M /= M.max()
    w = np.full({n}, 1.0 / {n})
    for name, solve in solvers.items():
        args = (M, w, w) if name.startswith("numpy") else tuple(torch.as_tensor(v) for v in (M, w, w))
        print("start", name, flush=True)
        try:
            # tol 0 keeps BCD going; SPLR stops at its precision limit (in
            # well under a second on many cores), so it starts again until the
            # signal comes: the time between two runs is microseconds.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                solve(*args, 1e-5 if "splr" in name else 1e-3, tol=0.0, max_iter=10**9)
            print("finished", name, flush=True)
        except KeyboardInterrupt:
            print("interrupted", name, flush=True)
        small = solve(*(v[:3, :3] if v.ndim == 2 else v[:3] * ({n} / 3) for v in args), 0.1, max_iter=20)
        print("next", name, float(small["plan"].sum()), flush=True)
"""


def test_ctrl_c_stops_a_long_solve_and_the_interpreter_goes_on(emulated):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    n = 120 if emulated else 400
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPT.format(n=n))], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.split()) for line in child.stdout], daemon=True).start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no answer from the child within {timeout} s")

    try:
        for _ in range(len(SOLVERS) + len(TORCH_SOLVERS)):
            what, name = next_line(120)
            assert what == "start"
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            sent = time.perf_counter()
            assert next_line(30) == ["interrupted", name]
            assert time.perf_counter() - sent < 1.5, name  # within about one iteration
            after = next_line(60)
            assert after[:2] == ["next", name] and abs(float(after[2]) - 1.0) < 1e-6, after
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()


# ------------------------------------------ numbers that would be cut short

CUT_SHORT = {
    # Integer arguments take ints and integer scalars only: 2.5 would run as 2.
    "max_iter-float32": ({"max_iter": np.float32(2.5)}, TypeError),
    "max_iter-fraction": ({"max_iter": __import__("fractions").Fraction(5, 2)}, TypeError),
    "verbose-0d-array": ({"verbose": np.array(1.5)}, TypeError),
    "cycle-float32": ({"sparsity_pattern_cycle": np.float32(2.5)}, RuntimeError),
    "candidate-decimal": ({"candidate_sinkhorn_iter": __import__("decimal").Decimal("2.5")}, RuntimeError),
    # Real arguments refuse complex numbers, whose imaginary part would go.
    "reg-complex": ({"reg": np.complex128(0.5 + 1j)}, TypeError),
    "tol-complex": ({"tol": 1e-6 + 0j}, TypeError),
    "density-complex": ({"density": np.complex64(0.5)}, RuntimeError),
}


@pytest.mark.parametrize("solver, as_input", front_ends())
@pytest.mark.parametrize("change, error", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_numbers_that_would_be_cut_short_are_refused(solver, as_input, change, error):
    if "splr" not in solver.__name__ and any(k in change for k in ("sparsity_pattern_cycle",
                                                                   "candidate_sinkhorn_iter", "density")):
        pytest.skip("an option of sinkhorn_splr (sinkhorn_bcd ignores it)")
    M, a, b = point_cloud_problem(3, 4)
    kwargs = {"reg": 0.1, "max_iter": 5, **change}
    with pytest.raises(error):
        solver(as_input(M), as_input(a), as_input(b), **kwargs)


def test_integer_scalars_are_integers():
    M, a, b = point_cloud_problem(3, 4)
    base = SOLVERS["splr"](M, a, b, 0.1, max_iter=7, sparsity_pattern_cycle=2)
    out = SOLVERS["splr"](M, a, b, 0.1, max_iter=np.int64(7), verbose=np.uint8(0), sparsity_pattern_cycle=np.int16(2))
    np.testing.assert_array_equal(out["plan"], base["plan"])
    sparsify = _gpu_numpy.tests.test_T_computation_sparsify
    with pytest.raises(TypeError):
        sparsify(np.zeros(3), np.zeros(4), M, a, b, 0.1, 0.0, np.float32(3.5))
    with pytest.raises(TypeError):
        sparsify(np.zeros(3), np.zeros(4), M, a, b, 0.1 + 0j, 0.0, 3)
