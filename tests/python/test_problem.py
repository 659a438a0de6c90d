"""velmora.Problem: a problem checked and staged once, that the solvers continue on.

Runs share the solvers' iterations, so a run from a new problem must give the
native call's iterates bit for bit, and a run continued from an earlier one
the iterates of a native call started from that run's dual. The same tests
run on the host and the emulated builds.
"""

import dataclasses
import math
import re

import numpy as np
import pytest

import velmora
from velmora import _gpu_numpy
from problems import point_cloud_problem

try:
    import torch
    from velmora import _gpu_torch
except ImportError:
    torch = None

MODULES = ["numpy"] + (["torch"] if torch is not None else [])
SOLVERS = ["bcd", "splr"]


def native(module, solver):
    return getattr((_gpu_numpy.numpy if module == "numpy" else _gpu_torch.torch), f"sinkhorn_{solver}")


def inputs(module, *arrays):
    return arrays if module == "numpy" else tuple(torch.as_tensor(x) for x in arrays)


def as_numpy(x):
    return x.numpy() if torch is not None and isinstance(x, torch.Tensor) else np.asarray(x)


def run(problem, solver, max_iter, **kwargs):
    getattr(problem, f"run_{solver}")(max_iter, **kwargs)


def equal(x, y):
    np.testing.assert_array_equal(as_numpy(x), as_numpy(y))


def sizes(emulated):
    return (24, 18) if emulated else (70, 55)


def problem_with_zero_weights(n, m, seed=0):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    a[[1, n - 2]] = 0.0
    b[3] = 0.0
    return M, a / a.sum(), b / b.sum()


WEIGHTS = {
    "positive": lambda n, m: point_cloud_problem(n, m, seed=2, weights="random"),
    "zero rows and a zero column": problem_with_zero_weights,
}
REG = {"bcd": 0.02, "splr": 0.01}


# ------------------------------------------------------ same iterates


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("weights", WEIGHTS)
def test_a_run_from_a_new_problem_is_the_native_call(module, solver, weights, emulated):
    M, a, b = WEIGHTS[weights](*sizes(emulated))
    args = inputs(module, M, a, b)
    reg = REG[solver]
    out = native(module, solver)(*args, reg, tol=1e-9, max_iter=2000)
    problem = velmora.Problem(*args, reg)
    run(problem, solver, 2000, tol=1e-9)
    info = problem.info
    assert info["stop"] == "converged"
    assert info[f"niter_{solver}"] == out["niter"] and out["niter"] > 2
    assert info["niter_bcd" if solver == "splr" else "niter_splr"] == 0
    equal(problem.plan(), out["plan"])
    equal(problem.dual, out["dual"])
    # A second read forms nothing new and gives the same plan.
    equal(problem.plan(), out["plan"])


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("solver", SOLVERS)
def test_two_runs_continue_as_one_native_call_from_the_first_dual(module, solver, emulated):
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=4)
    args = inputs(module, M, a, b)
    reg = REG[solver]
    call = native(module, solver)
    first = call(*args, reg, tol=0.0, max_iter=5)
    then = call(*args, reg, tol=1e-9, max_iter=2000, x0=first["dual"])

    problem = velmora.Problem(*args, reg)
    run(problem, solver, 5, tol=0.0)
    equal(problem.dual, first["dual"])
    assert problem.info["stop"] == "max_iter"
    if solver == "bcd":
        # Reading the plan ends the host's kernel matrix (the plan takes its
        # buffer): the next run forms it at its start, as a new call does.
        equal(problem.plan(), first["plan"])
    run(problem, solver, 2000, tol=1e-9)
    assert problem.info[f"niter_{solver}"] == 5 + then["niter"]
    equal(problem.dual, then["dual"])
    equal(problem.plan(), then["plan"])


@pytest.mark.parametrize("module", MODULES)
def test_bcd_runs_keep_the_kernel_matrix_between_them(module, emulated):
    # At tol 0 no test intervenes: runs of 4, 9 and 7 iterations on the kept
    # state are one run of 20.
    M, a, b = point_cloud_problem(*sizes(emulated), seed=6, weights="random")
    args = inputs(module, M, a, b)
    whole = native(module, "bcd")(*args, 0.01, tol=0.0, max_iter=20)
    problem = velmora.Problem(*args, 0.01)
    for k in (4, 9, 7):
        problem.run_bcd(k, tol=0.0)
    assert problem.info["niter_bcd"] == 20
    equal(problem.dual, whole["dual"])
    equal(problem.plan(), whole["plan"])


@pytest.mark.parametrize("module", MODULES)
def test_bcd_continued_without_reading_the_plan_agrees_with_a_new_call(module, emulated):
    # Without a plan in between, the problem keeps the kernel matrix formed
    # at the first run's start, where a new call forms it at its own start:
    # the same updates to rounding (on every target: the kernels keep it too).
    M, a, b = point_cloud_problem(*sizes(emulated), seed=7, weights="random")
    args = inputs(module, M, a, b)
    call = native(module, "bcd")
    first = call(*args, 0.02, tol=0.0, max_iter=6)
    then = call(*args, 0.02, tol=1e-9, max_iter=2000, x0=first["dual"])
    problem = velmora.Problem(*args, 0.02)
    problem.run_bcd(6, tol=0.0)
    problem.run_bcd(2000, tol=1e-9)
    np.testing.assert_allclose(as_numpy(problem.dual), as_numpy(then["dual"]), rtol=0, atol=1e-12)
    assert abs(problem.info["niter_bcd"] - 6 - then["niter"]) <= 1
    np.testing.assert_allclose(as_numpy(problem.plan()), as_numpy(then["plan"]), rtol=1e-9, atol=1e-15)


@pytest.mark.parametrize("module", MODULES)
def test_splr_after_bcd_starts_from_the_bcd_dual(module, emulated):
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=8)
    args = inputs(module, M, a, b)
    first = native(module, "bcd")(*args, 0.01, tol=0.0, max_iter=10)
    then = native(module, "splr")(*args, 0.01, tol=1e-9, max_iter=500, x0=first["dual"])
    problem = velmora.Problem(*args, 0.01)
    problem.run_bcd(10, tol=0.0)
    problem.run_splr(500, tol=1e-9)
    assert problem.info == pytest.approx(
        {"niter_bcd": 10, "niter_splr": then["niter"], "error": problem.info["error"],
         "gnorm": problem.info["gnorm"], "stop": "converged", "stored_plan_trials": 0,
         "stored_candidate_updates": 0})
    equal(problem.dual, then["dual"])
    equal(problem.plan(), then["plan"])


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("solver", SOLVERS)
def test_set_dual_starts_the_next_run_there(module, solver, emulated):
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=9)
    args = inputs(module, M, a, b)
    call = native(module, solver)
    start = call(*args, 0.02, tol=0.0, max_iter=3)["dual"]
    then = call(*args, 0.02, tol=1e-8, max_iter=2000, x0=start)
    problem = velmora.Problem(*args, 0.02)
    problem.run_bcd(1, tol=0.0)
    problem.plan()  # no kernel matrix left from before (see above)
    problem.set_dual(start)
    equal(problem.dual, start)
    run(problem, solver, 2000, tol=1e-8)
    equal(problem.dual, then["dual"])
    equal(problem.plan(), then["plan"])


def test_set_dual_refuses_what_x0_refuses():
    M, a, b = problem_with_zero_weights(8, 6)
    problem = velmora.Problem(M, a, b, 0.1)
    with pytest.raises(RuntimeError, match="x must be a 1D array of length n \\+ m"):
        problem.set_dual(np.zeros(13))
    bad = np.zeros(14)
    bad[0] = np.nan
    with pytest.raises(RuntimeError, match="x0 must contain only finite values where the weights are positive"):
        problem.set_dual(bad)
    # Entries off the support are not used: NaN there is fine.
    bad[0], bad[1] = 0.0, np.nan
    problem.set_dual(bad)
    assert np.isneginf(problem.dual[1]) and (problem.dual[np.isfinite(problem.dual)] == 0).all()


# ------------------------------------------------------ stopping and info


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("full_tol", [1e-4, 1e-7])
def test_full_tol_stops_on_the_full_marginal_error(module, solver, full_tol, emulated):
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=10)
    args = inputs(module, M, a, b)
    problem = velmora.Problem(*args, REG[solver])
    run(problem, solver, 5000, tol=0.0, full_tol=full_tol)
    info = problem.info
    assert info["stop"] == "converged"
    P = as_numpy(problem.plan())
    error = np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b)
    # BCD leaves the columns out of its test: they are exact after a beta
    # update up to rounding.
    assert info["error"] == pytest.approx(error, rel=1e-6, abs=1e-13)
    assert error < full_tol
    # It stops at the first iterate below full_tol: one iteration less is not.
    shorter = velmora.Problem(*args, REG[solver])
    run(shorter, solver, info[f"niter_{solver}"] - 1, tol=0.0)
    assert shorter.info["stop"] == "max_iter"
    assert shorter.info["error"] >= full_tol


@pytest.mark.parametrize("module", MODULES)
def test_info_before_and_after_runs(module, emulated):
    M, a, b = point_cloud_problem(*sizes(emulated), seed=11)
    args = inputs(module, M, a, b)
    problem = velmora.Problem(*args, 0.05)
    info = problem.info
    assert info["stop"] is None and info["niter_bcd"] == info["niter_splr"] == 0 and math.isnan(info["gnorm"])
    P = as_numpy(problem.plan())  # at the start: zero potentials
    np.testing.assert_allclose(P, np.exp(-M / 0.05), rtol=1e-13)
    assert info["error"] == pytest.approx(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b), rel=1e-9)
    problem.run_bcd(3, tol=0.0)
    assert problem.info["stop"] == "max_iter" and problem.info["niter_bcd"] == 3
    problem.run_splr(200, tol=1e-9)
    info = problem.info
    assert info["stop"] == "converged" and info["niter_bcd"] == 3 and 0 < info["niter_splr"] < 200
    P = as_numpy(problem.plan())
    assert info["gnorm"] < 1e-9
    assert info["gnorm"] == pytest.approx(math.hypot(np.linalg.norm(P.sum(1) - a),
                                                     np.linalg.norm(P.sum(0)[:-1] - b[:-1])), rel=1e-3, abs=1e-14)
    # A run of 0 iterations changes nothing but the reason.
    before = as_numpy(problem.dual).copy()
    problem.run_bcd(0)
    assert problem.info["stop"] == "max_iter" and problem.info["niter_bcd"] == 3
    equal(problem.dual, before)


def test_splr_warnings_are_the_solvers():
    # The case of the solver's own test: every trial of the first step
    # overflows.
    M = np.array([[5.0, 0.1, 0.0], [5.0, 0.0, 0.1], [5.0, 0.1, 0.2]])
    a = b = np.full(3, 1 / 3)
    problem = velmora.Problem(M, a, b, 0.002)
    with pytest.warns(RuntimeWarning, match=r"^Problem.run_splr: the objective is not finite at iteration 1; the last "
                                            r"iterate with a finite objective is returned"):
        problem.run_splr(4, tol=1e-9, shift=0.0, density=0.0)
    assert problem.info["stop"] == "nonfinite_objective"
    start = _gpu_numpy.numpy.sinkhorn_splr(M, a, b, 0.002, max_iter=0, shift=0.0, density=0.0)
    equal(problem.dual, start["dual"])
    equal(problem.plan(), start["plan"])


def test_a_stalled_run_warns_and_says_so(emulated):
    n, m = (30, 20) if emulated else (150, 150)
    M, a, b = point_cloud_problem(n, m, seed=5)
    problem = velmora.Problem(M, a, b, 2e-3)
    with pytest.warns(RuntimeWarning, match=r"gradient norm stopped falling at (\S+), above tol = 1e-16") as caught:
        problem.run_splr(3000, tol=1e-16)
    reached = float(re.search(r"stopped falling at (\S+),", str(caught[0].message)).group(1))
    assert problem.info["stop"] == "stalled"
    assert problem.info["gnorm"] == pytest.approx(reached, rel=1e-5)


# ------------------------------------------------------ checks and options


BAD = {
    "NaN cost": (lambda M, a, b: (np.where(np.arange(M.size).reshape(M.shape) == 3, np.nan, M), a, b, 0.1)),
    "negative weight": (lambda M, a, b: (M, np.r_[-a[:1], a[1:]], b, 0.1)),
    "mass gap": (lambda M, a, b: (M, a * 1.01, b, 0.1)),
    "shape": (lambda M, a, b: (M, a[:-1], b, 0.1)),
    "reg": (lambda M, a, b: (M, a, b, 0.0)),
    "unresolvable": (lambda M, a, b: (M * 1e30, a, b, 1e-3)),
}


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("case", BAD)
def test_refuses_what_the_solvers_refuse_with_their_message(module, case):
    M, a, b = point_cloud_problem(6, 5, seed=1)
    M, a, b, reg = BAD[case](M, a, b)
    args = inputs(module, M, a, b)
    with pytest.raises(RuntimeError) as expected:
        native(module, "bcd")(*args, reg, max_iter=1)
    with pytest.raises(RuntimeError) as got:
        velmora.Problem(*args, reg)
    assert str(got.value) == str(expected.value)


def test_run_arguments_are_checked():
    M, a, b = point_cloud_problem(6, 5, seed=1)
    problem = velmora.Problem(M, a, b, 0.1)
    with pytest.raises(RuntimeError, match="tol must be a finite number >= 0"):
        problem.run_bcd(3, tol=-1.0)
    with pytest.raises(RuntimeError, match="full_tol must be None or a finite number >= 0"):
        problem.run_bcd(3, full_tol=math.inf)
    with pytest.raises(TypeError, match="max_iter must be an integer"):
        problem.run_bcd(2.5)
    with pytest.raises(RuntimeError, match="sparsity_pattern_cycle must be at least 1"):
        problem.run_splr(3, sparsity_pattern_cycle=0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x0'"):
        problem.run_splr(3, x0=np.zeros(11))
    # None of that touched the problem.
    assert problem.info["stop"] is None


@pytest.mark.parametrize("module", MODULES)
def test_splr_options_are_the_solvers(module, emulated):
    M, a, b = point_cloud_problem(*sizes(emulated), seed=12, weights="random")
    args = inputs(module, M, a, b)
    options = {"density": 0.3, "shift": 0.0, "sparsity_pattern_cycle": 4, "candidate_sinkhorn_iter": 2}
    out = native(module, "splr")(*args, 0.01, tol=1e-10, max_iter=500, **options)
    problem = velmora.Problem(*args, 0.01)
    problem.run_splr(500, tol=1e-10, **options)
    assert problem.info["niter_splr"] == out["niter"]
    equal(problem.dual, out["dual"])


def test_large_costs_are_shifted_once_and_the_dual_is_in_their_units(emulated):
    # Costs with an offset of 1e8 reg: the problem works with them shifted,
    # as the solvers do, and gives the dual in the units of M.
    M, a, b = point_cloud_problem(*sizes(emulated), seed=13, weights="random")
    M = M + 1e6
    out = _gpu_numpy.numpy.sinkhorn_bcd(M, a, b, 0.01, tol=1e-9, max_iter=3000)
    problem = velmora.Problem(M, a, b, 0.01)
    problem.run_bcd(3000, tol=1e-9)
    assert problem.info["niter_bcd"] == out["niter"]
    equal(problem.plan(), out["plan"])
    equal(problem.dual, out["dual"])


# ------------------------------------------------------ torch specifics


@pytest.mark.skipif(torch is None, reason="no PyTorch")
@pytest.mark.parametrize("dtype, result", [(torch and torch.float32, torch and torch.float32),
                                           (torch and torch.int64, torch and torch.float64)])
def test_torch_results_follow_the_dtype_of_m(dtype, result):
    M = torch.tensor([[0, 2, 1], [1, 0, 3]], dtype=dtype)
    a = torch.tensor([0.5, 0.5], dtype=torch.float64)
    b = torch.tensor([0.25, 0.25, 0.5], dtype=torch.float64)
    out = _gpu_torch.torch.sinkhorn_bcd(M, a, b, 1.0, tol=1e-9, max_iter=500)
    problem = velmora.Problem(M, a, b, 1.0)
    assert isinstance(problem, _gpu_torch.torch.Problem)
    problem.run_bcd(500, tol=1e-9)
    plan, dual = problem.plan(), problem.dual
    assert plan.dtype == dual.dtype == result == out["plan"].dtype
    assert torch.equal(plan, out["plan"]) and torch.equal(dual, out["dual"])


# ------------------------------------------------------ memory


def test_runs_keep_the_problems_memory_and_free_their_own(emulated):
    counts = _gpu_numpy.tests.allocation_counts
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=14)
    problem = velmora.Problem(M, a, b, 0.02)
    held = counts()["device_live"]
    for _ in range(2):
        problem.run_bcd(5, tol=0.0, full_tol=1e-12)
        problem.run_splr(5, tol=0.0, full_tol=1e-12)
        problem.plan()
        problem.info
        assert counts()["device_live"] == held
    del problem
    assert counts()["device_live"] < held


@pytest.mark.parametrize("module", MODULES)
def test_m_crosses_to_the_device_once_per_problem(module, emulated):
    # The emulated target keeps host and device memory apart as a GPU does:
    # a problem from arrays copies M on the support there, once, however many
    # runs follow. On the host target, and from tensors on the working
    # device, M is read in place: only the weights cross.
    # Each module has its own copy of the core, and of its counts.
    copies = _gpu_numpy.tests.copy_counts if module == "numpy" else _gpu_torch._copy_counts
    M, a, b = problem_with_zero_weights(*sizes(emulated), seed=15)
    args = inputs(module, M, a, b)
    ns, ms = np.count_nonzero(a), np.count_nonzero(b)
    staged = emulated and module == "numpy"
    before = copies()["host_to_device"]
    problem = velmora.Problem(*args, 0.02)
    made = copies()["host_to_device"] - before
    assert made == 8 * (ns + ms) + (8 * ns * ms if staged else 0)
    for _ in range(3):
        problem.run_bcd(4, tol=0.0)
        problem.run_splr(2, tol=0.0)
        problem.run_bcd(2, tol=0.0, full_tol=0.0)
        problem.plan()
        problem.dual
        problem.info
    assert copies()["host_to_device"] - before == made
    if staged:
        # What the problem saves: a native call copies M every time.
        before = copies()["host_to_device"]
        _gpu_numpy.numpy.sinkhorn_bcd(*args, 0.02, tol=0.0, max_iter=1)
        assert copies()["host_to_device"] - before >= 8 * ns * ms


@pytest.mark.parametrize("module", MODULES)
def test_m_crosses_to_the_device_once_per_solve(module, emulated):
    # velmora.solve builds one problem and continues on it through every
    # Sinkhorn chunk and SPLR run: M crosses once (on the emulated target,
    # from arrays), and nothing else of its size does.
    copies = _gpu_numpy.tests.copy_counts if module == "numpy" else _gpu_torch._copy_counts
    M, a, b = point_cloud_problem(40, 36, seed=16, weights="random")
    args = inputs(module, M, a, b)
    staged = emulated and module == "numpy"
    before = copies()["host_to_device"]
    eager = dataclasses.replace(velmora.default_policy(), very_sharp_fraction=1.0)  # SPLR after the first chunk
    res = velmora.solve(*args, reg=2e-3, tol=1e-9, policy=eager)
    copied = copies()["host_to_device"] - before
    assert res.status == "converged" and res.method.count("->") >= 1, res  # Sinkhorn, then SPLR
    entries = 8 * M.size
    assert (entries if staged else 0) <= copied < (entries if staged else 0) + entries // 2, copied


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("module", MODULES)
def test_take_plan_hands_its_buffer_over(module, weights, target):
    # take_plan() gives plan()'s values; where device memory is host memory
    # and no zero row or column must be added, in the problem's own buffer
    # (no n x m allocation, freed with the array). The problem then runs on
    # in a new buffer.
    M, a, b = WEIGHTS[weights](*sizes(target == "emulated"))
    args = inputs(module, M, a, b)
    problem = velmora.Problem(*args, 0.02)
    problem.run_bcd(30, tol=0.0)
    copied = as_numpy(problem.plan())
    live = _gpu_numpy.tests.allocation_counts()["device_live"]
    taken = problem.take_plan()
    np.testing.assert_array_equal(as_numpy(taken), copied)
    handed_over = weights == "positive"
    if module == "numpy":
        # Nothing allocated (the BCD update object, which kept its kernel
        # matrix in that buffer, may end); the array holds the buffer.
        held = _gpu_numpy.tests.allocation_counts()["device_live"]
        assert held <= live
        assert taken.flags.owndata is not handed_over  # a view of the buffer, or a copy
        del taken
        assert _gpu_numpy.tests.allocation_counts()["device_live"] == held - (1 if handed_over else 0)
    # The same runs on a problem that only copied its plan out.
    twin = velmora.Problem(*args, 0.02)
    twin.run_bcd(30, tol=0.0)
    twin.plan()
    for p in (problem, twin):
        p.run_bcd(30, tol=0.0)
    np.testing.assert_array_equal(as_numpy(problem.take_plan()), as_numpy(twin.plan()))


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("unbalanced", [None, (1.0, 0.5)])
def test_splr_trials_from_the_stored_plan_reach_the_exact_solution(module, unbalanced, emulated):
    # reg 1e-3: dozens of SPLR iterations, whose trials near the last exact
    # evaluation take the stored plan scaled; the answer is the exact run's.
    M, a, b = point_cloud_problem(*sizes(emulated), seed=21, weights="random")
    args = inputs(module, M, a, b)
    runs = []
    for stored in (False, True):
        problem = velmora.Problem(*args, 1e-3, unbalanced=unbalanced)
        problem.run_bcd(10)
        problem.run_splr(1000, tol=1e-11, stored_plan_trials=stored)
        assert problem.info["stop"] == "converged"
        assert problem.info["error"] < 1e-9
        # The trials and the Sinkhorn candidates' sweeps took the stored
        # plan, and only with the option.
        assert (problem.info["stored_plan_trials"] > 0) == stored
        assert (problem.info["stored_candidate_updates"] > 0) == stored
        runs.append(as_numpy(problem.plan()))
    exact, stored = runs
    np.testing.assert_allclose(stored, exact, rtol=0, atol=1e-7 * exact.max())


def test_stored_plan_trials_takes_a_bool():
    M, a, b = point_cloud_problem(6, 5, seed=1)
    problem = velmora.Problem(M, a, b, 0.1)
    with pytest.raises(TypeError, match="stored_plan_trials must be True or False, found int"):
        problem.run_splr(3, stored_plan_trials=1)
    assert problem.info["stop"] is None
