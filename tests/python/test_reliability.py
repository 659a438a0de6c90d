"""Calls that must not end in a wrong answer or a dead interpreter: overflow,
inputs too large to convert, memory the process cannot get, misaligned and
non-real inputs, and Ctrl-C during a long solve. Every front-end that exists
in the build is checked (NumPy always, PyTorch when built).

Calls that could take the machine's memory or end the interpreter run in a
child process under an address-space limit, so that a regression shows as a
failed test rather than a lost run.
"""

import math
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
        # The scaled costs are fine but the potentials, reg log(w), would
        # overflow in the run (the last guard on the result caught it there).
        (*UNIT, 1.7e308, None, r"reg = 1\.7e\+308 is too large for these weights"),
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
# a terminal does. The solve runs without the GIL; the signal is seen when the
# run takes it back to poll (test_threads.py has the thread that runs beside).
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


def sigint_by_default():
    """For a child's preexec_fn: SIGINT at its default disposition, so that
    the child's Python raises KeyboardInterrupt on it even when this process
    was started with SIGINT ignored (as a shell's background job is)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interruptible_child(code):
    """A child interpreter running `code`, and a reader of its output lines
    (each split into words) that fails the test after `timeout` seconds."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env, preexec_fn=sigint_by_default)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.split()) for line in child.stdout], daemon=True).start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no answer from the child within {timeout} s")

    return child, next_line


def test_ctrl_c_stops_a_long_solve_and_the_interpreter_goes_on(emulated):
    child, next_line = interruptible_child(INTERRUPT.format(n=120 if emulated else 400))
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


PROBLEM_INTERRUPT = """
    import time
    import numpy as np
    import velmora
    try:
        import torch
    except ImportError:
        torch = None
    rng = np.random.default_rng(1)
    x, y = rng.random(({n}, 2)), rng.random(({n}, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    M /= M.max()
    w = np.full({n}, 1.0 / {n})
    modules = ["numpy"] + (["torch"] if torch is not None else [])
    for module in modules:
        args = (M, w, w) if module == "numpy" else tuple(torch.as_tensor(v) for v in (M, w, w))
        for solver in ("bcd", "splr"):
            name = module + "-" + solver
            problem = velmora.Problem(*args, 1e-5 if solver == "splr" else 1e-3)
            run = getattr(problem, "run_" + solver)
            print("start", name, flush=True)
            start = problem.dual
            try:
                # SPLR ends at its precision limit in well under a second on
                # many cores, and runs on from there end at once: each run
                # starts again from the first dual, so the signal comes
                # during a run, not between two.
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    problem.set_dual(start)
                    run(10**9, tol=0.0)
                print("finished", name, flush=True)
            except KeyboardInterrupt:
                print("interrupted", name, problem.info["stop"], flush=True)
            # The same problem goes on from where the run stopped.
            done = problem.info["niter_" + solver]
            run(3, tol=0.0)
            print("next", name, problem.info["niter_" + solver] - done, float(problem.plan().sum()), flush=True)
"""


def test_ctrl_c_stops_a_problem_run_and_the_problem_goes_on(emulated):
    child, next_line = interruptible_child(PROBLEM_INTERRUPT.format(n=120 if emulated else 400))
    try:
        for _ in range(len(SOLVERS) + len(TORCH_SOLVERS)):
            what, name = next_line(120)
            assert what == "start"
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            assert next_line(30) == ["interrupted", name, "interrupted"]
            after = next_line(60)
            # Three more iterations ran, to a finite plan (how far they got
            # depends on where the signal came).
            assert after[:3] == ["next", name, "3"] and 0.0 < float(after[3]) < math.inf, after
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()


# ------------------------------------------ numbers that would be cut short

CUT_SHORT = {
    # Integer arguments take ints and integer scalars only: 2.5 would run as 2.
    "max_iter-float32": ({"max_iter": np.float32(2.5)}, TypeError, "max_iter must be an integer"),
    "max_iter-fraction": ({"max_iter": __import__("fractions").Fraction(5, 2)}, TypeError, "max_iter"),
    "max_iter-float": ({"max_iter": 10.5}, TypeError, "max_iter must be an integer"),
    "verbose-0d-array": ({"verbose": np.array(1.5)}, TypeError, None),
    "cycle-float32": ({"sparsity_pattern_cycle": np.float32(2.5)}, RuntimeError,
                      "sparsity_pattern_cycle must be an integer"),
    "candidate-decimal": ({"candidate_sinkhorn_iter": __import__("decimal").Decimal("2.5")}, RuntimeError,
                          "candidate_sinkhorn_iter must be an integer"),
    # Real arguments refuse complex numbers, whose imaginary part would go.
    "reg-complex": ({"reg": np.complex128(0.5 + 1j)}, TypeError, "reg must be a real number"),
    "tol-complex": ({"tol": 1e-6 + 0j}, TypeError, "tol must be a real number"),
    "density-complex": ({"density": np.complex64(0.5)}, RuntimeError, "density must be a real number"),
    "shift-string": ({"shift": "small"}, RuntimeError, "shift must be a real number .float., not str"),
    "reg-string": ({"reg": "0.1"}, TypeError, "reg must be a real number, not str"),
    # Booleans are not numbers of any of these: True would run as 1.
    "reg-bool": ({"reg": True}, TypeError, "reg must be a real number, not bool"),
    "tol-numpy-bool": ({"tol": np.True_}, TypeError, "tol must be a real number, not numpy.bool"),
    "max_iter-bool": ({"max_iter": True}, TypeError, "max_iter must be an integer .a C int., not bool"),
    "density-bool": ({"density": False}, TypeError, "density must be a real number, not bool"),
    "shift-bool": ({"shift": True}, TypeError, "shift must be a real number, not bool"),
    "cycle-bool": ({"sparsity_pattern_cycle": True}, TypeError, "sparsity_pattern_cycle must be an integer, not bool"),
    "candidate-bool": ({"candidate_sinkhorn_iter": np.False_}, TypeError, "candidate_sinkhorn_iter .*not bool"),
}
SPLR_ONLY = ("sparsity_pattern_cycle", "candidate_sinkhorn_iter", "density", "shift")


@pytest.mark.parametrize("solver, as_input", front_ends())
@pytest.mark.parametrize("change, error, message", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_numbers_that_would_be_cut_short_are_refused(solver, as_input, change, error, message):
    if "splr" not in solver.__name__ and any(k in change for k in SPLR_ONLY):
        pytest.skip("an option of sinkhorn_splr (sinkhorn_bcd ignores it)")
    M, a, b = point_cloud_problem(3, 4)
    kwargs = {"reg": 0.1, "max_iter": 5, **change}
    with pytest.raises(error, match=message):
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


# ------------------------------------------------ tol, masses and precision


@pytest.mark.parametrize("solver, as_input", front_ends())
@pytest.mark.parametrize("tol", [math.inf, math.nan, -1e-9])
def test_tol_must_be_finite_and_not_negative(solver, as_input, tol):
    M, a, b = point_cloud_problem(3, 4)
    with pytest.raises(RuntimeError, match=r"^tol must be a finite number >= 0 \(0 runs to max_iter\), found "):
        solver(as_input(M), as_input(a), as_input(b), 0.1, tol=tol)


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_unequal_masses_are_refused_and_rounding_is_not(solver, as_input):
    # Balanced solvers cannot meet marginals of unequal masses: SPLR used to
    # put the whole gap in the last column and report convergence.
    M, a, b = point_cloud_problem(12, 9, seed=2)
    with pytest.raises(RuntimeError, match=r"^a and b must have the same total mass \(the solvers are balanced\), "
                                           r"found sum\(a\) = 1 and sum\(b\) = 1\.001, which differ by more than "
                                           r"1e-06 relative: scale b to sum\(a\) \(or a to sum\(b\)\)$"):
        solver(as_input(M), as_input(a), as_input(b * 1.001), 0.1)
    # Float32 weights: masses equal to rounding are solved as before.
    out = solver(as_input(M), as_input(a.astype(np.float32)), as_input(b.astype(np.float32)), 0.1, tol=1e-7)
    assert np.isfinite(np.asarray(out["plan"])).all()


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_a_reg_whose_potentials_overflow_is_refused(solver, as_input):
    # reg near the largest double: reg * log(b_j) overflowed, the potentials
    # turned infinite inside the run and a plan of mass 1.39 for a of mass
    # 1.5 came back as converged.
    M, a, b = np.array([[0.0, 9.0]]), np.array([1.5]), np.array([0.1091, 1.3909])
    with pytest.raises(RuntimeError, match=r"^reg = 8\.99e\+307 is too large for these weights"):
        solver(as_input(M), as_input(a), as_input(b), 2.0**1023, tol=1e-3)
    out = solver(as_input(M), as_input(a), as_input(b), 1e300, tol=1e-3)  # still representable: solved
    assert full_error(out["plan"], a, b) < 1e-3


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_weights_whose_total_mass_overflows_are_refused(solver, as_input):
    # Each weight is finite, their sum is not: the mass comparison saw NaN
    # and let it through, and the solvers returned plans of mass 9.3 or inf.
    M = np.array([[0.2, 0.7], [0.5, 0.1]])
    huge = np.full(2, 1.7976931348623157e308)
    for a, b, side in ((huge, np.array([9.3, 0.0]), "a"), (np.array([1.0, 1.0]), huge, "b")):
        with pytest.raises(RuntimeError, match=rf"^the total mass of {side} overflows a double"):
            solver(as_input(M), as_input(a), as_input(b), 1.0)


def full_error(plan, a, b):
    plan = np.asarray(plan)
    return float(np.linalg.norm(plan.sum(1) - a) + np.linalg.norm(plan.sum(0) - b))


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_costs_far_from_zero_against_reg_keep_their_precision(solver, as_input, recwarn):
    # M = 1e13 + U(0, 1) at reg 1e-3: potentials of 1e13 leave
    # alpha + beta - M with a rounding of 2 reg. Sinkhorn stopped after 5
    # iterations with a marginal error of 0.13, SPLR met an infinite
    # objective and returned a plan of mass 4.4e7. The shifted problem is an
    # ordinary one.
    rng = np.random.default_rng(0)
    n, m = 60, 50
    M = 1e13 + rng.random((n, m))
    a, b = np.full(n, 1 / n), np.full(m, 1 / m)
    out = solver(as_input(M), as_input(a), as_input(b), 1e-3, max_iter=1000)
    assert full_error(out["plan"], a, b) < 1e-4
    assert abs(float(np.asarray(out["plan"]).sum()) - 1.0) < 1e-4
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("solver, as_input", front_ends())
@pytest.mark.parametrize("offset", [1e13, 5e5], ids=["1e13", "5e5"])
def test_shifted_costs_give_the_plan_of_the_costs_without_their_offset(solver, as_input, offset):
    # The offset is far above reg (1e13: 2e14 reg, 5e5: 1e7 reg): the shift is
    # made. The plan is that of the same costs without the offset (M - offset
    # is exact), and the dual is in the units of M.
    rng = np.random.default_rng(3)
    n, m = 30, 20
    M = offset + rng.random((n, m))
    M[2, 5] = np.inf  # a forbidden pair stays forbidden
    a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    a, b = a / a.sum(), b / b.sum()
    reg, tol = 0.05, 1e-10
    out = solver(as_input(M), as_input(a), as_input(b), reg, tol=tol, max_iter=5000)
    ref = solver(as_input(M - offset), as_input(a), as_input(b), reg, tol=tol, max_iter=5000)
    plan, dual = np.asarray(out["plan"]), np.asarray(out["dual"])
    assert out["niter"] < 5000 and plan[2, 5] == 0.0
    np.testing.assert_allclose(plan, np.asarray(ref["plan"]), rtol=0, atol=1e-9)
    # alpha_i + beta_j - M_ij of the returned dual, against the reference's
    # (the same up to the rounding of M's units, and SPLR's last entry 0).
    ref_dual = np.asarray(ref["dual"])
    gap = dual[:n, None] + dual[None, n:] - M
    ref_gap = ref_dual[:n, None] + ref_dual[None, n:] - (M - offset)
    finite = np.isfinite(M)
    np.testing.assert_allclose(gap[finite], ref_gap[finite], rtol=0, atol=8 * np.spacing(offset) + 1e-8)
    if "splr" in solver.__name__:
        assert dual[-1] == 0.0
    # A start in the units of M is taken as such: the solution is a fixed point.
    again = solver(as_input(M), as_input(a), as_input(b), reg, tol=1e-6, max_iter=5000, x0=as_input(dual))
    np.testing.assert_allclose(np.asarray(again["plan"]), plan, rtol=0, atol=1e-6 + 1e4 * np.spacing(offset))


@pytest.mark.parametrize("solver, as_input", front_ends())
def test_costs_double_precision_cannot_resolve_are_refused(solver, as_input):
    # Costs in [0, 1] at reg 1e-300: no shift helps; Sinkhorn stopped after 3
    # iterations with an error of 17.6.
    M, a, b = point_cloud_problem(6, 5, seed=1)
    with pytest.raises(RuntimeError, match=r"^M cannot be resolved in double precision at this reg: .* times reg "
                                           r"\(at most 1e\+15 can be resolved\): increase reg or rescale M$"):
        solver(as_input(M), as_input(a), as_input(b), 1e-300)
    # Within the limit the call is made.
    solver(as_input(M), as_input(a), as_input(b), 1e-12, max_iter=3)


@pytest.mark.parametrize("solver, as_input", [c for c in front_ends() if "splr" in c.id])
def test_a_stop_on_the_test_that_the_marginals_deny_is_a_warning(solver, as_input, capfd):
    # Masses that differ by 5e-7 (within rounding, so the call is made): the
    # reduced gradient SPLR tests leaves out the last column, which takes the
    # whole gap, far above tol = 1e-12.
    M, a, b = point_cloud_problem(12, 9, seed=2)
    b = b * (1 + 5e-7)
    with pytest.warns(RuntimeWarning, match=r"sinkhorn_splr: stopped on its test, but the full marginal error "
                                            r".* is (\S+), far above tol = 1e-12"):
        out = solver(as_input(M), as_input(a), as_input(b), 0.1, tol=1e-12, verbose=1)
    assert out["niter"] < 1000
    assert full_error(out["plan"], a, b) > 1e-7
    assert "Warning: stopped on its test, but the full marginal error is" in capfd.readouterr().out


@pytest.mark.parametrize("solver, as_input", [c for c in front_ends() if "splr" in c.id])
def test_a_non_finite_objective_is_a_warning(solver, as_input, capfd):
    # Costs scaled to max 1 at reg 1e-7: the objective turns infinite; the
    # last iterate with a finite one comes back, far from the marginals.
    M, a, b = point_cloud_problem(40, 30, seed=0)
    M = M / M.max()
    with pytest.warns(RuntimeWarning) as caught:
        out = solver(as_input(M), as_input(a), as_input(b), 1e-7, max_iter=2000, verbose=1)
    text = str(caught[0].message)
    k = int(re.search(r"the objective is not finite at iteration (\d+)", text).group(1))
    assert re.match(r"(torch_)?sinkhorn_splr: the objective is not finite at iteration \d+", text), text
    assert out["niter"] == k < 2000
    assert "last iterate with a finite objective is returned, with gradient norm" in text or "(the start)" in text
    assert np.isfinite(np.asarray(out["plan"])).all()
    report = capfd.readouterr().out
    assert f"Warning: the objective is not finite at iteration {k}; returned the last iterate" in report
    assert "Maximum iterations reached" not in report


# ---------------------------------------- the checks velmora.solve makes first


MODULES = ["numpy"] + (["torch"] if TORCH_SOLVERS else [])


def check_inputs_of(module):
    """(_check_inputs, sinkhorn_bcd, to_input) of a native module; to_input
    keeps the dtype."""
    if module == "numpy":
        return _gpu_numpy.numpy._check_inputs, SOLVERS["bcd"], np.asarray
    return _gpu_torch.torch._check_inputs, TORCH_SOLVERS["bcd"], lambda x: torch.as_tensor(np.asarray(x))


BAD_INPUTS = {
    "M-1d": (lambda M, a, b: (M[0], a, b, 0.1), {}),
    "a-2d": (lambda M, a, b: (M, a[:, None], b, 0.1), {}),
    "shape": (lambda M, a, b: (M.T, a, b, 0.1), {}),
    "empty": (lambda M, a, b: (M[:0], a[:0], b, 0.1), {}),
    "reg-0": (lambda M, a, b: (M, a, b, 0.0), {}),
    "reg-bool": (lambda M, a, b: (M, a, b, True), {}),
    "tol-inf": (lambda M, a, b: (M, a, b, 0.1), {"tol": math.inf}),
    "tol-string": (lambda M, a, b: (M, a, b, 0.1), {"tol": "1e-3"}),
    "max_iter-float": (lambda M, a, b: (M, a, b, 0.1), {"max_iter": 10.5}),
    "negative-weight": (lambda M, a, b: (M, a - 0.5, b, 0.1), {}),
    "zero-weights": (lambda M, a, b: (M, a, b * 0, 0.1), {}),
    "nan-cost": (lambda M, a, b: (np.where(M > 0.5, np.nan, M), a, b, 0.1), {}),
    "forbidden-row": (lambda M, a, b: (np.where(np.arange(len(a))[:, None] == 1, np.inf, M), a, b, 0.1), {}),
    "overflow": (lambda M, a, b: (M * 1e306, a, b, 1e-6), {}),
    "complex-M": (lambda M, a, b: (M + 1j, a, b, 0.1), {}),
}


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("make, kwargs", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_check_inputs_refuses_what_the_solvers_refuse_with_their_errors(module, make, kwargs):
    check, solver, as_input = check_inputs_of(module)
    M, a, b = point_cloud_problem(5, 4, seed=4)
    args = make(M, a, b)
    args = tuple(as_input(x) if isinstance(x, np.ndarray) else x for x in args)
    with pytest.raises(Exception) as by_solver:
        solver(*args, **kwargs)
    with pytest.raises(Exception) as by_check:
        check(*args, **kwargs)
    assert type(by_check.value) is type(by_solver.value)
    assert str(by_check.value) == str(by_solver.value)


@pytest.mark.parametrize("module", MODULES)
def test_check_inputs_passes_what_the_solvers_take(module):
    check, _, as_input = check_inputs_of(module)
    M, a, b = point_cloud_problem(5, 4, seed=4)
    assert check(as_input(M), as_input(a), as_input(b), 0.1) is None
    assert check(as_input(M), None, None, 0.1, tol=0.0, max_iter=np.int64(-1)) is None
    # The balance of the masses is the caller's.
    assert check(as_input(M), as_input(a), as_input(b * 2), 0.1) is None
    with pytest.raises(RuntimeError, match="a and b must each have at least one positive weight"):
        check(as_input(M), None, as_input(b * 0), 0.1)
    with pytest.raises(RuntimeError, match="Shape mismatch"):
        check(as_input(M), as_input(a[:3]), None, 0.1)


def test_check_inputs_reads_shapes_before_anything_is_copied():
    # A broadcast view of 2^17 x 2^17 (128 GiB as float64): the shape error
    # comes first; with the right shapes, the memory the check would need.
    child = run_child(LIMITED + """
    cap(1 << 30)
    M = np.broadcast_to(np.float32(0.5), (2**17, 2**17))
    print(outcome(lambda: _gpu_numpy.numpy._check_inputs(M, np.ones(5), None, 0.1)))
    print(outcome(lambda: _gpu_numpy.numpy._check_inputs(M, None, None, 0.1)))
    """)
    assert child.returncode == 0, child.stderr
    shape, memory = child.stdout.strip().splitlines()
    assert shape == "RuntimeError: Shape mismatch: M is [n x m], a should be length n, b should be length m"
    assert memory.startswith("MemoryError: solve for a 131072 x 131072 problem needs about "), memory
