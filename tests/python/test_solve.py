"""velmora.solve, solve_sample and solve_batch: the result against POT's
ot.solve for both regularisation types, the full-error tolerance and the
status, the automatic choice, tensors in and out, the envelope gradients
against finite differences and POT's, point clouds, batches in this process
and on a real Dask LocalCluster, and the errors."""

import dataclasses
import math
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem
from velmora._policy import Chunk, Step

ot = pytest.importorskip("ot")

METHODS = [None, "sinkhorn_bcd", "sinkhorn_splr"]
REG_TYPES = ["KL", "entropy"]


@pytest.fixture(scope="module")
def size(target):
    # The emulated target runs the kernels on a CPU emulator: tiny problems.
    return (9, 7) if target == "emulated" else (40, 30)


def histogram_problem(n, reg_scale=1.0, seed=3):
    """Two 1-D histograms on [0, 1] (mixtures of bumps), squared distance
    scaled to max 1."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, n)
    a = np.exp(-((x - 0.25) / 0.08) ** 2) + 0.5 * np.exp(-((x - 0.7) / 0.1) ** 2) + 0.01 * rng.random(n)
    b = np.exp(-((x - 0.55) / 0.12) ** 2) + 0.01 * rng.random(n)
    M = (x[:, None] - x[None, :]) ** 2
    return M / M.max(), a / a.sum(), b / b.sum()


def pot_solve(M, a, b, reg, reg_type, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ot.solve(M, a, b, reg=reg, reg_type=reg_type, tol=1e-13, max_iter=200_000, **kwargs)


def full_error(plan, a, b):
    plan = np.asarray(plan)
    return np.linalg.norm(plan.sum(1) - a) + np.linalg.norm(plan.sum(0) - b)


@pytest.mark.parametrize("reg_type", REG_TYPES)
@pytest.mark.parametrize("method", METHODS, ids=["auto", "bcd", "splr"])
def test_matches_pot(size, method, reg_type):
    M, a, b = point_cloud_problem(*size, seed=5, weights="random")
    reg = 0.05
    res = velmora.solve(M, a, b, reg=reg, reg_type=reg_type, method=method, tol=1e-11)
    ref = pot_solve(M, a, b, reg, reg_type)
    top = ref.plan.max()
    np.testing.assert_allclose(res.plan, ref.plan, rtol=1e-7, atol=1e-7 * top)
    for ours, theirs in zip(res.marginals, ref.marginals):
        np.testing.assert_allclose(ours, theirs, rtol=1e-7, atol=1e-7 * top)
    assert res.value == pytest.approx(float(ref.value), rel=1e-7)
    assert res.value_linear == pytest.approx(float(ref.value_linear), rel=1e-7)
    # Potentials: POT's are ours divided by reg, up to the shift (k, -k).
    f, g = res.potentials
    shift = np.mean(f - reg * ref.potentials[0])
    np.testing.assert_allclose(f - shift, reg * ref.potentials[0], atol=1e-7)
    np.testing.assert_allclose(g + shift, reg * ref.potentials[1], atol=1e-7)
    assert res.potential_a is f and res.potential_b is g
    assert res.marginal_a is res.marginals[0] and res.marginal_b is res.marginals[1]
    # The plan is exp((f + g - M) / reg), and the result reports its own error.
    np.testing.assert_allclose(res.plan, np.exp((f[:, None] + g[None, :] - M) / reg), rtol=1e-12)
    assert res.status == "converged" and res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-6, abs=1e-16)
    assert res.error <= 1e-11
    assert res.method.startswith(method or "sinkhorn_bcd") and res.niter > 0


def test_missing_weights_are_uniform(size):
    M, _, _ = point_cloud_problem(*size, seed=1)
    n, m = M.shape
    ua, ub = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
    full = velmora.solve(M, ua, ub, reg=0.1)
    for a, b in ((None, None), (ua, None), (None, ub)):
        res = velmora.solve(M, a, b, reg=0.1)
        np.testing.assert_allclose(res.plan, full.plan, rtol=1e-12, atol=1e-15)
        assert res.value == pytest.approx(full.value, rel=1e-12)


def test_zero_weights_and_forbidden_pairs(size):
    M, a, b = point_cloud_problem(*size, seed=2, weights="random")
    a[1] = 0.0
    a /= a.sum()
    M[0, 2] = np.inf
    res = velmora.solve(M, a, b, reg=0.05, tol=1e-10)
    ref = pot_solve(M, a, b, 0.05, "KL")
    assert res.status == "converged"
    assert np.all(res.plan[1] == 0) and res.plan[0, 2] == 0 and res.potential_a[1] == -np.inf
    assert np.isfinite(res.value) and np.isfinite(res.value_linear)
    np.testing.assert_allclose(res.plan, ref.plan, atol=1e-8 * ref.plan.max())
    # (POT's value is NaN here: its KL term meets the zero weight.)
    P, pos = res.plan, res.plan > 0
    linear = (P[pos] * M[pos]).sum()
    assert res.value_linear == pytest.approx(linear, rel=1e-12)
    kl = (P[pos] * np.log(P[pos] / np.outer(a, b)[pos])).sum()
    assert res.value == pytest.approx(linear + 0.05 * kl, rel=1e-9)


def test_a_zero_weight_row_forbidden_whole_warns_nothing():
    # solve looks at the rows of M before the first call; inf - inf there
    # must not surface as a NumPy warning.
    M, a, b = point_cloud_problem(6, 5, seed=3, weights="random")
    M[2, :] = np.inf
    a[2] = 0.0
    a /= a.sum()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = velmora.solve(M, a, b, reg=0.1)
    assert res.status == "converged" and np.all(res.plan[2] == 0)


UNIT = np.array([[0.0, 1.0], [1.0, 0.0]])


@pytest.mark.parametrize("M, kwargs, error, words", [
    # Taken before, with the imaginary part dropped or the text read as a number.
    (UNIT.astype(complex), {}, TypeError, "not complex"),
    (np.array([["0", "1"], ["1", "0"]]), {}, TypeError, "real numbers"),
    (np.array([[0, 1], [1, 0]], dtype="datetime64[s]"), {}, TypeError, "real numbers"),
    (np.zeros((0, 3)), {}, RuntimeError, "must not be empty"),  # ZeroDivisionError before
    (UNIT, {"tol": "1e-3"}, TypeError, "tol must be a real number"),
    (UNIT, {"tol": True}, TypeError, "tol must be a real number"),
    (UNIT, {"tol": float("inf")}, RuntimeError, "tol must be a finite number"),
    (UNIT, {"max_iter": 10.5}, TypeError, "max_iter must be an integer"),
    # A 128 GiB view: the shape error comes before any copy (NumPy's
    # "Unable to allocate" before).
    (np.broadcast_to(0.0, (2**17, 2**17)), {"a": np.full(3, 1 / 3)}, RuntimeError, "Shape mismatch"),
], ids=["complex", "strings", "datetime", "empty", "tol-text", "tol-bool", "tol-inf", "max-iter-float",
        "huge-view-bad-a"])
def test_solve_refuses_what_the_native_solvers_refuse(M, kwargs, error, words):
    with pytest.raises(error, match=words):
        velmora.solve(M, reg=0.1, **kwargs)


def test_odd_calls_found_by_the_fuzz_suite(torch):
    M, a, b = point_cloud_problem(3, 7, seed=5)
    # tol 0: the choice's estimate of the iterations left divided by zero.
    res = velmora.solve(torch.tensor(M), reg=0.1, tol=0, max_iter=200)
    assert res.status == "max_iter" and res.niter == 200
    with pytest.raises(ValueError, match="the batch is empty"):  # IndexError before
        velmora.solve_batch(np.zeros((0, 3, 3)), reg=0.01)
    with pytest.raises(TypeError, match="real coordinates"):  # the imaginary part was dropped
        velmora.solve_sample(np.ones((3, 2)), np.ones((4, 2), dtype=np.complex64), reg=0.1)
    # float8 has no infinity: the -inf potentials of zero weights came back NaN.
    with pytest.raises(TypeError, match="no infinity"):
        velmora.solve(torch.tensor(M).to(torch.float8_e4m3fn), b=torch.tensor([0.0, 0.5, 0.5, 0, 0, 0, 0]),
                      reg=0.5)


@pytest.mark.parametrize("method", METHODS, ids=["auto", "bcd", "splr"])
def test_tolerance_is_on_the_full_error(size, method):
    M, a, b = histogram_problem(size[0])
    for tol in (1e-6, 1e-10):
        res = velmora.solve(M, a, b, reg=0.02, method=method, tol=tol)
        assert res.status == "converged"
        assert full_error(res.plan, a, b) <= tol * (1 + 1e-6)
    # Out of iterations: the status says so, and the error is the plan's.
    res = velmora.solve(M, a, b, reg=0.002, method=method, tol=1e-12, max_iter=2)
    assert res.status == "max_iter" and res.niter == 2
    assert res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-9) and res.error > 1e-12


def test_splr_reaches_tolerances_near_double_precision_itself(size, recwarn):
    # SPLR's line search judges steps by their derivatives once objective
    # changes are lost in rounding: a tol of 1e-15 needs no hand-over.
    M, a, b = point_cloud_problem(*size, seed=11, weights="random")
    res = velmora.solve(M, a, b, reg=0.05, method="sinkhorn_splr", tol=1e-15)
    assert res.status == "converged" and res.error <= 1e-15
    assert res.method.startswith("sinkhorn_splr") and "->" not in res.method
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def planted_problems(monkeypatch, bcd=None, splr=None):
    """velmora.Problem made to behave as a harder problem would: bcd and
    splr, when given, run in place of run_bcd and run_splr, as
    f(problem, max_iter, tol, full_tol, options), on the native problem
    (`problem.native`) and may set the stop its info reports
    (`problem.stop`)."""
    native_class = velmora.Problem

    class Planted:
        def __init__(self, *args, **kwargs):
            self.native, self.stop = native_class(*args, **kwargs), None

        def __getattr__(self, name):
            return getattr(self.native, name)

        @property
        def info(self):
            info = dict(self.native.info)
            if self.stop is not None:
                info["stop"] = self.stop
            return info

        def run_bcd(self, max_iter, tol=1e-6, full_tol=None):
            self.stop = None
            if bcd is None:
                return self.native.run_bcd(max_iter, tol, full_tol=full_tol)
            return bcd(self, max_iter, tol, full_tol, {})

        def run_splr(self, max_iter, tol=1e-6, full_tol=None, **options):
            self.stop = None
            if splr is None:
                return self.native.run_splr(max_iter, tol, full_tol=full_tol, **options)
            return splr(self, max_iter, tol, full_tol, options)

    monkeypatch.setattr(velmora, "Problem", Planted)


def test_splr_at_its_precision_limit_hands_over_to_sinkhorn(size, recwarn, monkeypatch):
    # SPLR stops with its warning above tol (made to stop after 3 iterations
    # with that warning, as it may on a harder problem): the warning is
    # handled, and Sinkhorn from SPLR's iterate reaches the tol.
    M, a, b = point_cloud_problem(*size, seed=11, weights="random")
    splr_iterations = []

    def stalling(problem, max_iter, tol, full_tol, options):
        before = problem.native.info["niter_splr"]
        problem.native.run_splr(min(max_iter, 3), tol, full_tol=full_tol, **options)
        splr_iterations.append(problem.native.info["niter_splr"] - before)
        problem.stop = "stalled"
        warnings.warn("Problem.run_splr: the gradient norm stopped falling at 1e-6, above tol", RuntimeWarning)

    planted_problems(monkeypatch, splr=stalling)
    tol = 1e-10
    res = velmora.solve(M, a, b, reg=0.05, method="sinkhorn_splr", tol=tol)
    assert res.status == "converged" and res.error <= tol
    assert res.method.startswith("sinkhorn_splr[") and "-> sinkhorn_bcd[" in res.method
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    assert splr_iterations == [3]  # not run again after its warning


def test_splr_ending_on_a_non_finite_objective_hands_over_to_sinkhorn(recwarn, monkeypatch):
    # After the first Sinkhorn chunk SPLR ends on a non-finite objective
    # with a plan of huge mass (what it returned at reg 1e-10): its warning
    # is handled once, Sinkhorn's better iterate is kept and continued.
    M, a, b = point_cloud_problem(9, 7, seed=11, weights="random")
    eager = dataclasses.replace(velmora.default_policy(), very_sharp_fraction=1.0)  # hand over after the first chunk
    calls = []

    def blowing_up(problem, max_iter, tol, full_tol, options):
        problem.native.run_splr(1, tol, full_tol=full_tol, **options)
        calls.append(problem.native.info["niter_splr"])
        dual = problem.native.dual.copy()
        dual[:len(a)] += 145.0 * problem_reg
        problem.native.set_dual(dual)
        problem.stop = "nonfinite_objective"
        warnings.warn("Problem.run_splr: the objective is not finite at iteration 2; the last finite iterate is "
                      "kept", RuntimeWarning)

    problem_reg = 1e-3
    planted_problems(monkeypatch, splr=blowing_up)
    res = velmora.solve(M, a, b, reg=problem_reg, tol=1e-9, policy=eager)
    assert res.status == "converged" and res.error <= 1e-9, res
    assert res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-9, abs=1e-16)
    assert res.method.startswith("sinkhorn_bcd[20 it] -> sinkhorn_splr") and res.method.endswith("it]")
    assert "-> sinkhorn_bcd[" in res.method
    assert calls == [1]
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_a_worse_iterate_never_replaces_a_better_one(target):
    # reg 1e-10: Sinkhorn hardly moves and SPLR's iterates can be far worse
    # than its start (before the core shifted such costs, one had a mass of
    # 1e111 on the host). The result is the best iterate met, and "max_iter"
    # means the budget was spent. The hand-over after such a stop is checked
    # on a planted SPLR above.
    M, a, b = point_cloud_problem(9, 7, seed=2)
    first = velmora.sinkhorn_bcd(M, a, b, 1e-10, tol=0.0, max_iter=velmora.default_policy().probe_iters)
    res = velmora.solve(M, a, b, reg=1e-10, max_iter=600)
    assert np.isfinite(res.plan).all() and res.error <= full_error(first["plan"], a, b), res
    assert res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-9)
    assert res.status == "max_iter" and res.niter == 600, res


@pytest.mark.parametrize("method", METHODS, ids=["auto", "bcd", "splr"])
def test_a_stop_before_the_budget_is_not_max_iter(method, monkeypatch):
    # Each solver run stops after one iteration short of tol, as at a
    # precision limit: the status tells that from a spent budget. A warning
    # that every run repeats reaches the caller once.
    def one_iteration(name):
        def run(problem, max_iter, tol, full_tol, options):
            warnings.warn("the same note from every run", RuntimeWarning)
            getattr(problem.native, name)(min(max_iter, 1), tol, full_tol=full_tol, **options)
        return run

    planted_problems(monkeypatch, bcd=one_iteration("run_bcd"), splr=one_iteration("run_splr"))
    M, a, b = histogram_problem(9)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = velmora.solve(M, a, b, reg=0.01, method=method, tol=1e-12, max_iter=500)
    assert [str(w.message) for w in caught] == ["the same note from every run"]
    assert res.status == "stalled" and res.niter < 500, res
    assert res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-9) and res.error > 1e-12
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        capped = velmora.solve(M, a, b, reg=0.01, method=method, tol=1e-12, max_iter=3)
    assert capped.status == "max_iter" and capped.niter == 3, capped


def test_potentials_init_restarts_where_a_solve_ended(size):
    M, a, b = point_cloud_problem(*size, seed=4)
    first = velmora.solve(M, a, b, reg=0.05, tol=1e-10)
    again = velmora.solve(M, a, b, reg=0.05, tol=1e-10, potentials_init=first.potentials)
    assert again.status == "converged" and again.niter <= 2 * velmora.default_policy().probe_iters
    np.testing.assert_allclose(again.plan, first.plan, rtol=1e-8, atol=1e-12)
    with pytest.raises(ValueError, match="potentials_init"):
        velmora.solve(M, a, b, reg=0.05, potentials_init=(first.potentials[0], first.potentials[0]))


def test_auto_keeps_sinkhorn_when_it_is_fast_and_hands_over_when_it_is_slow(emulated):
    # Sinkhorn's contraction at reg 0.1 is strong: no SPLR. At reg 1e-4 on
    # two 1-D histograms it needs several thousand iterations: SPLR takes over.
    M, a, b = histogram_problem(9 if emulated else 200)
    fast = velmora.solve(M, a, b, reg=0.1)
    assert fast.method == "sinkhorn_bcd" and fast.status == "converged"
    if emulated:
        pytest.skip("the slow regime needs a problem too large for the emulated target")
    slow = velmora.solve(M, a, b, reg=1e-4, tol=1e-9)
    assert "sinkhorn_splr" in slow.method and slow.status == "converged", slow
    bcd_part = int(slow.method.split("[")[1].split(" ")[0])
    assert bcd_part <= 200  # handed over after a short probe
    forced = velmora.solve(M, a, b, reg=1e-4, tol=1e-9, method="sinkhorn_bcd", max_iter=bcd_part + 500)
    assert forced.status == "max_iter"  # Sinkhorn alone is far from done


def test_auto_first_chunk_follows_the_kernel_sharpness(emulated, capsys):
    # Point clouds at reg 1e-4: within e^-10 of its row's largest lies about
    # 1% of the plan after 20 iterations already, and SPLR's dense model takes
    # over then. At reg 1e-2 about 40% of the kernel exp(-M / reg) does: one
    # Sinkhorn call of up to 180 iterations converges, without a probe call.
    policy = velmora.default_policy()
    M, a, b = point_cloud_problem(30 if emulated else 250, 28 if emulated else 240)
    broad = velmora.solve(M, a, b, reg=1e-2, tol=1e-9, verbose=True)
    runs = [line for line in capsys.readouterr().out.splitlines() if "iterations (tol" in line]
    assert broad.method == "sinkhorn_bcd" and broad.status == "converged", broad
    assert len(runs) == 1 and policy.probe_iters < broad.niter <= policy.probe_iters + policy.second_chunk, runs
    if emulated:
        pytest.skip("a plan that sharp needs a problem too large for the emulated target")
    sharp = velmora.solve(M, a, b, reg=1e-4, tol=1e-9)
    assert sharp.status == "converged" and sharp.error <= 1e-9, sharp
    assert sharp.method.startswith(f"sinkhorn_bcd[{policy.probe_iters} it] -> sinkhorn_splr(density="), sharp.method


# ---------------------------------------------------------------- the policy

HOST = velmora.default_policy("host")


def two_chunks(remaining, sharpness, tol=1e-9, error=1e-3):
    """The first two Sinkhorn chunks (20 and 160 iterations) of a run whose
    error falls at the rate that leaves `remaining` iterations to tol."""
    ratio = math.exp(-160 * math.log(error / tol) / remaining)  # error over the second chunk's span
    return (Chunk(20, 20, 20, error / ratio, sharpness), Chunk(160, 160, 180, error, sharpness))


TOL = 1e-9
NEXT_STEPS = {
    # history -> the step; n = m = 100 unless given (a small problem)
    "broad kernel: one long first chunk": (dict(kernel=0.5, chunks=()), Step("sinkhorn_bcd", 180, TOL, {})),
    "narrow kernel: a probe": (dict(kernel=0.1, chunks=()), Step("sinkhorn_bcd", 20, TOL, {})),
    "very sharp after the probe: dense SPLR": (
        dict(kernel=0.1, chunks=(Chunk(20, 20, 20, 1e-2, 0.02),)),
        Step("sinkhorn_splr", None, 0.25 * TOL, {"density": 0.3})),
    "very sharp but a broad kernel: the second chunk": (
        dict(kernel=0.5, chunks=(Chunk(180, 180, 180, 1e-2, 0.02),)), Step("sinkhorn_bcd", 160, TOL, {})),
    "not sharp after the probe: the second chunk": (
        dict(kernel=0.1, chunks=(Chunk(20, 20, 20, 1e-2, 0.2),)), Step("sinkhorn_bcd", 160, TOL, {})),
    "Sinkhorn stopped short of tol: a tighter test": (
        dict(kernel=0.1, chunks=(Chunk(20, 20, 20, 1e-2, 0.2), Chunk(160, 70, 90, 1e-8, 0.2))),
        Step("sinkhorn_bcd", None, 0.1 * TOL, {})),
    "Sinkhorn's budget spent: SPLR": (
        dict(kernel=0.1, chunks=(Chunk(20, 20, 20, 1e-2, 0.2), Chunk(160, 100, 120, 1e-4, 0.2)), bcd_left=0),
        Step("sinkhorn_splr", None, 0.25 * TOL, {})),
    "fast: a chunk of 1.2 times the estimate": (
        dict(kernel=0.1, chunks=two_chunks(100.5, 0.2)), Step("sinkhorn_bcd", 121, TOL, {})),
    "1200 left, not sharp, small: Sinkhorn, at most 4x the chunk": (
        dict(kernel=0.1, chunks=two_chunks(1200, 0.2)), Step("sinkhorn_bcd", 640, TOL, {})),
    "2000 left, not sharp, small: SPLR at its defaults": (
        dict(kernel=0.1, chunks=two_chunks(2000, 0.2)), Step("sinkhorn_splr", None, 0.25 * TOL, {})),
    "1200 left, sharp: dense SPLR": (
        dict(kernel=0.1, chunks=two_chunks(1200, 0.06)), Step("sinkhorn_splr", None, 0.25 * TOL, {"density": 0.3})),
    "900 left, sharp: Sinkhorn finishes": (
        dict(kernel=0.1, chunks=two_chunks(900, 0.06)), Step("sinkhorn_bcd", 640, TOL, {})),
    "large, 0.06 sharp, 2000 left: Sinkhorn": (
        dict(n=1000, kernel=0.1, chunks=two_chunks(2000, 0.06)), Step("sinkhorn_bcd", 640, TOL, {})),
    "large, 0.06 sharp, 3000 left: SPLR at its defaults": (
        dict(n=1000, kernel=0.1, chunks=two_chunks(3000, 0.06)), Step("sinkhorn_splr", None, 0.25 * TOL, {})),
    "large, 0.03 sharp, 1200 left: dense SPLR of at most 1.2e6 entries": (
        dict(n=2000, kernel=0.1, chunks=two_chunks(1200, 0.03)),
        Step("sinkhorn_splr", None, 0.25 * TOL, {"density": 0.3})),
    "larger still: the dense model's entries capped": (
        dict(n=4000, kernel=0.1, chunks=two_chunks(1200, 0.03)),
        Step("sinkhorn_splr", None, 0.25 * TOL, {"density": 1_200_000 / 4000**2})),
    "the error rose: SPLR": (
        dict(kernel=0.1, chunks=(Chunk(20, 20, 20, 1e-3, 0.2), Chunk(160, 160, 180, 2e-3, 0.2))),
        Step("sinkhorn_splr", None, 0.25 * TOL, {})),
}


@pytest.mark.parametrize("case", list(NEXT_STEPS), ids=list(NEXT_STEPS))
def test_the_host_policy_chooses_from_what_the_run_reports(case):
    given, expected = NEXT_STEPS[case]
    n = given.get("n", 100)
    step = HOST.next_step(n, n, TOL, given["kernel"], given["chunks"], given.get("bcd_left", 10_000))
    assert step.solver == expected.solver and step.iterations == expected.iterations, step
    assert step.native_tol == pytest.approx(expected.native_tol, rel=1e-15)
    assert step.options == pytest.approx(expected.options), step


PROBES = {
    # (chunks, the step the thresholds chose) -> whether SPLR is probed first
    "one chunk: no pace yet": ((Chunk(20, 20, 20, 1e-2, 0.02),), Step("sinkhorn_splr", None, 0.25 * TOL, {}), False),
    "SPLR takes over": (two_chunks(2000, 0.2), Step("sinkhorn_splr", None, 0.25 * TOL, {}), True),
    "Sinkhorn, 1200 left: probed": (two_chunks(1200, 0.2), Step("sinkhorn_bcd", 640, TOL, {}), True),
    "Sinkhorn, 120 left: not probed": (two_chunks(120, 0.2), Step("sinkhorn_bcd", 145, TOL, {}), False),
}


@pytest.mark.parametrize("case", list(PROBES), ids=list(PROBES))
def test_the_host_policy_probes_splr_where_it_may_pay(case):
    chunks, step, probed = PROBES[case]
    assert HOST.probes(chunks, step, TOL) is probed
    assert not dataclasses.replace(HOST, splr_probe_iters=0).probes(chunks, step, TOL)


def test_splr_goes_on_by_its_pace_per_unit_of_work():
    # Paces are decades per Sinkhorn iteration's worth of work: a dense
    # model's iteration counts as splr_dense_iteration_cost of them.
    assert HOST.splr_cost({}) == HOST.splr_iteration_cost
    assert HOST.splr_cost({"density": 0.3}) == HOST.splr_dense_iteration_cost
    assert HOST.splr_goes_on(bcd_pace=0.01, splr_pace=0.01)
    assert not HOST.splr_goes_on(bcd_pace=0.01, splr_pace=0.009)
    assert dataclasses.replace(HOST, probe_keep=0.5).splr_goes_on(bcd_pace=0.01, splr_pace=0.006)


def test_online_costs_hand_over_to_splr_sooner_by_its_cost_there():
    # Online, an SPLR iteration costs about one Sinkhorn iteration: its cost
    # figures are the online ones, and every threshold counted in Sinkhorn
    # iterations shrinks by the same ratio, so SPLR pays where Sinkhorn
    # still needs fewer iterations than on a matrix.
    online = HOST.for_online_costs()
    ratio = HOST.online_splr_iteration_cost / HOST.splr_iteration_cost
    assert online.splr_cost({}) == HOST.online_splr_iteration_cost
    assert online.splr_cost({"density": 0.3}) == HOST.online_splr_dense_iteration_cost
    for name in ("hand_over", "splr_budget_small", "splr_budget_medium", "probe_above"):
        assert getattr(online, name) == pytest.approx(getattr(HOST, name) * ratio), name
    assert online.second_chunk == round(HOST.second_chunk * ratio)
    n = m = 3000
    remaining = (HOST.hand_over + online.hand_over) / 2
    assert online.splr_pays(n, m, remaining, 0.5) and not HOST.splr_pays(n, m, remaining, 0.5)
    # Nothing else changes: the other fields are the policy's own.
    untouched = {"probe_iters", "sharp_fraction", "schedule_factor", "splr_probe_iters", "probe_keep"}
    assert all(getattr(online, name) == getattr(HOST, name) for name in untouched)


def test_a_probe_decides_by_measured_progress_and_the_run_stays_reproducible(emulated):
    # Sinkhorn is slow here: after two chunks the policy probes SPLR (even
    # where its thresholds keep Sinkhorn, probe_above=0). A policy that
    # keeps SPLR whatever its pace (probe_keep=0) goes on with it; one that
    # never does (probe_keep=inf) goes back to Sinkhorn from the better
    # iterate, which still converges. Paces are per unit of work, not per
    # second: the same call gives the same bits.
    M, a, b = histogram_problem(30 if emulated else 120)
    reg = 1e-3
    base = dataclasses.replace(velmora.default_policy(), broad_fraction=2.0, very_sharp_fraction=0.0,
                               probe_above=0.0, schedule_above=math.inf)
    keep = velmora.solve(M, a, b, reg=reg, tol=1e-9, policy=dataclasses.replace(base, probe_keep=0.0))
    assert re.fullmatch(r"sinkhorn_bcd\[180 it\] -> sinkhorn_splr(\([^)]*\))?\[\d+ it\]", keep.method), keep
    back = velmora.solve(M, a, b, reg=reg, tol=1e-9, policy=dataclasses.replace(base, probe_keep=math.inf))
    assert re.fullmatch(r"sinkhorn_bcd\[180 it\] -> sinkhorn_splr(\([^)]*\))?\[5 it\] -> sinkhorn_bcd\[\d+ it\]",
                        back.method), back
    for res in (keep, back):
        assert res.status == "converged" and full_error(res.plan, a, b) <= 1e-9
    none = velmora.solve(M, a, b, reg=reg, tol=1e-9, policy=dataclasses.replace(base, splr_probe_iters=0))
    assert "-> sinkhorn_bcd" not in none.method and none.status == "converged", none
    again = velmora.solve(M, a, b, reg=reg, tol=1e-9)
    np.testing.assert_array_equal(again.plan, velmora.solve(M, a, b, reg=reg, tol=1e-9).plan)


def test_each_target_has_a_policy_and_this_build_uses_its_own():
    assert velmora.default_policy() is velmora.default_policy(velmora.TARGET)
    for target in ("host", "emulated", "cuda"):
        policy = velmora.default_policy(target)
        # Nothing was measured on the emulated and cuda targets: the host figures, said so.
        assert policy.measured_on == "host" and policy == HOST, target
    with pytest.raises(ValueError, match="no policy for target 'tpu'"):
        velmora.default_policy("tpu")
    with pytest.raises(dataclasses.FrozenInstanceError):
        HOST.dense_density = 0.5


def test_another_policy_changes_the_choice_of_every_entry(emulated):
    # Point clouds at reg 1e-4: the default hands over to SPLR's dense model
    # after the probe. A policy that never hands over nor tries SPLR keeps
    # Sinkhorn; one with another density runs SPLR at that density, forced
    # or chosen.
    M, a, b = point_cloud_problem(20, 18) if emulated else point_cloud_problem(120, 110)
    reg = 1e-2 if emulated else 1e-4
    stay = dataclasses.replace(velmora.default_policy(), very_sharp_fraction=0.0, hand_over=math.inf,
                               broad_fraction=2.0, splr_probe_iters=0)
    kept = velmora.solve(M, a, b, reg=reg, max_iter=400, policy=stay)
    assert kept.method == "sinkhorn_bcd" and (kept.niter == 400 or kept.status == "converged"), kept
    eager = dataclasses.replace(velmora.default_policy(), broad_fraction=2.0, very_sharp_fraction=1.0,
                                splr_density=0.5)
    res = velmora.solve(M, a, b, reg=reg, tol=1e-9, policy=eager)
    assert res.method.startswith("sinkhorn_bcd[20 it] -> sinkhorn_splr(density=0.5)[") and res.status == "converged"
    forced = velmora.solve(M, a, b, reg=reg, method="sinkhorn_splr", tol=1e-9, policy=eager)
    assert forced.method == "sinkhorn_splr(density=0.5)", forced
    X = np.random.default_rng(1).random((9, 2))
    sample = velmora.solve_sample(X, X[:7], reg=1e-3, policy=eager)
    assert sample.method.startswith("sinkhorn_bcd[20 it] -> sinkhorn_splr(density=0.5)[")
    batch = velmora.solve_batch(np.stack([M, M]), reg=reg, policy=eager)
    assert all(m.startswith("sinkhorn_bcd[20 it] -> sinkhorn_splr(density=0.5)[") for m in batch.method)


def test_the_driver_runs_what_the_policy_says_and_reports_the_truth():
    # A policy that asks for Sinkhorn chunks of 7 and 5 iterations, then
    # SPLR: the chunks it is told of are the run's iterations and the full
    # errors of its plans.
    M, a, b = point_cloud_problem(9, 7, seed=6)
    reg = 1e-2
    seen = []

    @dataclasses.dataclass(frozen=True)
    class Scripted(velmora.Policy):
        def next_step(self, n, m, tol, kernel_sharpness, chunks, bcd_left):
            seen.append(chunks)
            if len(chunks) < 2:
                return Step("sinkhorn_bcd", (7, 5)[len(chunks)], 0.0, {})
            return Step("sinkhorn_splr", None, tol / 4, {})

    res = velmora.solve(M, a, b, reg=reg, tol=1e-10, policy=Scripted(splr_probe_iters=0))  # no probe: its script
    assert res.method.startswith("sinkhorn_bcd[12 it] -> sinkhorn_splr[") and res.status == "converged", res
    assert [len(c) for c in seen] == [0, 1, 2]
    chunks = seen[-1]
    assert [(c.asked, c.done, c.iterations) for c in chunks] == [(7, 7, 7), (5, 5, 12)]
    for c in chunks:
        alone = velmora.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=c.iterations)
        assert c.error == pytest.approx(full_error(alone["plan"], a, b), rel=1e-6)
        assert 0.0 < c.sharpness <= 1.0


# ---------------------------------------------------------------- the shared helpers


def test_marginal_error_sums_in_float64(torch):
    M, a, b = point_cloud_problem(40, 30, seed=2)
    plan = velmora.solve(M, a, b, reg=0.05, tol=1e-6).plan
    errors = velmora.marginal_error(plan, a, b)
    rows, cols = np.linalg.norm(plan.sum(1) - a), np.linalg.norm(plan.sum(0) - b)
    assert errors.rows == pytest.approx(rows, rel=1e-12) and errors.columns == pytest.approx(cols, rel=1e-12)
    assert errors.total == pytest.approx(rows + cols, rel=1e-12)
    np.testing.assert_array_equal(errors.marginals[0], plan.sum(1))
    # A float32 plan: its rounded entries, summed in float64 (float32 sums
    # would add rounding of their own, about 1e-8 here).
    p32 = plan.astype(np.float32)
    exact = np.linalg.norm(p32.astype(np.float64).sum(1) - a) + np.linalg.norm(p32.astype(np.float64).sum(0) - b)
    for p in (p32, torch.tensor(p32)):
        ta, tb = (torch.tensor(a), torch.tensor(b)) if isinstance(p, torch.Tensor) else (a, b)
        assert velmora.marginal_error(p, ta, tb).total == pytest.approx(exact, rel=1e-12, abs=1e-17)


@pytest.mark.parametrize("metric", ["sqeuclidean", "euclidean", "cityblock"])
def test_cost_matrix_is_cdist_for_arrays_and_tensors(torch, metric):
    from scipy.spatial.distance import cdist

    rng = np.random.default_rng(9)
    X, Y = rng.normal(size=(23, 5)), rng.normal(size=(17, 5)) * 3 + 1
    ref = cdist(X, Y, metric)
    np.testing.assert_array_equal(velmora.cost_matrix(X, Y, metric), ref)
    Mt = velmora.cost_matrix(torch.tensor(X), torch.tensor(Y), metric)
    assert isinstance(Mt, torch.Tensor) and Mt.dtype == torch.float64
    np.testing.assert_allclose(Mt.numpy(), ref, rtol=1e-12, atol=1e-12)
    assert (velmora.cost_matrix(torch.tensor(X), torch.tensor(X), metric).diagonal() == 0).all()


def test_a_native_result_as_a_solve_result():
    M, a, b = point_cloud_problem(9, 7, seed=3, weights="random")
    out = velmora.sinkhorn_bcd(M, a, b, 0.05, tol=1e-12, max_iter=5000)
    res = velmora.SolveResult.from_native(out, M, a, b, 0.05, method="sinkhorn_bcd", tol=1e-9, max_iter=5000)
    ref = velmora.solve(M, a, b, reg=0.05, tol=1e-12)
    assert res.status == "converged" and res.method == "sinkhorn_bcd" and res.niter == out["niter"]
    assert res.error == pytest.approx(full_error(out["plan"], a, b), rel=1e-9, abs=1e-16) and res.error <= 1e-9
    assert res.value == pytest.approx(ref.value, rel=1e-9) and res.value_linear == pytest.approx(ref.value_linear)
    np.testing.assert_array_equal(np.concatenate(res.potentials), out["dual"])
    short = velmora.sinkhorn_bcd(M, a, b, 0.05, tol=1e-12, max_iter=2)
    assert velmora.SolveResult.from_native(short, M, a, b, 0.05, method="sinkhorn_bcd", tol=1e-9,
                                           max_iter=2).status == "max_iter"
    assert velmora.SolveResult.from_native(short, M, a, b, 0.05, method="sinkhorn_bcd", tol=1e-9,
                                           max_iter=3).status == "stalled"


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(reg=-1.0), ValueError, "greater than 0"),
        (dict(reg=float("nan")), ValueError, "greater than 0"),
        (dict(reg="0.1"), TypeError, "real number"),
        (dict(reg=0.1, reg_type="L2"), NotImplementedError, "reg_type='L2'"),
        (dict(reg=0.1, reg_type="divergence"), NotImplementedError, "reg_type='divergence'"),
        (dict(reg=0.1, method="emd"), ValueError, "method"),
        (dict(reg=0.1, grad="last_step"), NotImplementedError, "grad='last_step'"),
        (dict(reg=0.1, grad="both"), ValueError, "grad"),
        (dict(reg=0.1, tol=-1.0), ValueError, "tol"),
        (dict(reg=0.1, b=np.full(3, 0.34)), ValueError, "same total mass"),
        (dict(reg=0.1, policy={"dense_density": 0.3}), TypeError, "policy must be a velmora.Policy"),
    ],
)
def test_argument_errors(kwargs, error, words):
    M, a, b = point_cloud_problem(4, 3)
    kwargs = {"b": b, **kwargs}
    with pytest.raises(error, match=words):
        velmora.solve(M, a, **kwargs)


def test_a_negative_weight_is_reported_before_the_masses():
    M, a, b = point_cloud_problem(4, 3)
    a[1] = -a[1]  # the masses differ as well
    with pytest.raises(RuntimeError, match="non-negative weights"):
        velmora.solve(M, a, b, reg=0.1)


@pytest.mark.parametrize("scale, metric, tensor, words", [
    (1e200, "sqeuclidean", False, "cost overflowed: sqeuclidean .* float64 range; rescale the points"),
    (1e200, "euclidean", False, "cost overflowed"),  # its sum of squares does
    (1e100, "euclidean", False, None),
    (1e308, "cityblock", False, "cost overflowed"),
    (1e200, "sqeuclidean", "float64", "cost overflowed"),
    (1e20, "sqeuclidean", "float32", "cost overflowed: sqeuclidean .* float32 range"),
    (np.nan, "sqeuclidean", False, "finite coordinates"),
    (np.inf, "euclidean", False, "finite coordinates"),
])
def test_solve_sample_refuses_a_cost_that_overflows(scale, metric, tensor, words):
    # An overflowed cost is +inf, which would forbid the pair (or every pair).
    rng = np.random.default_rng(4)
    X, Y = rng.random((6, 2)), rng.random((5, 2))
    X[0] = scale
    if tensor:
        torch = pytest.importorskip("torch")
        X, Y = (torch.tensor(x, dtype=getattr(torch, tensor)) for x in (X, Y))
    if words is None:
        assert velmora.solve_sample(X, Y, metric=metric, reg=1e99).status == "converged"
        return
    with pytest.raises(ValueError, match=words):
        velmora.solve_sample(X, Y, metric=metric, reg=0.1)
    with pytest.raises(ValueError, match="^cost_matrix: .*" + words):
        velmora.cost_matrix(X, Y, metric)


def test_float32_weights_reach_a_float64_tolerance():
    # Rounded to float32 the two masses differ by about 1e-8, more than the
    # tol: b is scaled to a's mass, so the tol is met.
    M, a, b = point_cloud_problem(7, 9, seed=12, weights="random")
    a32, b32 = a.astype(np.float32), b.astype(np.float32)
    assert abs(float(a32.astype(float).sum()) - float(b32.astype(float).sum())) > 1e-9
    res = velmora.solve(M, a32, b32, reg=0.1, tol=1e-11)
    assert res.status == "converged" and res.error <= 1e-11
    np.testing.assert_allclose(res.marginal_a, a32, rtol=0, atol=1e-11)
    np.testing.assert_allclose(res.marginal_b, b32, rtol=1e-7)


def test_import_pulls_in_no_optional_package():
    code = ("import sys, velmora; bad = [m for m in ('torch', 'dask', 'distributed', 'tqdm', 'ot') "
            "if m in sys.modules]; print(bad); velmora.solve([[0.0, 1.0], [1.0, 0.0]], reg=0.5)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------- tensors


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


def test_tensors_in_tensors_out(torch, size):
    M, a, b = point_cloud_problem(*size, seed=6, weights="random")
    res_np = velmora.solve(M, a, b, reg=0.05, tol=1e-10)
    for dtype in (torch.float64, torch.float32):
        res = velmora.solve(torch.tensor(M, dtype=dtype), torch.tensor(a, dtype=dtype),
                            torch.tensor(b, dtype=dtype), reg=0.05, tol=1e-10)
        for x in (res.plan, *res.potentials, *res.marginals, res.value, res.value_linear):
            assert isinstance(x, torch.Tensor) and x.dtype == dtype and x.device.type == "cpu"
        close = dict(rtol=1e-10, atol=1e-14) if dtype == torch.float64 else dict(rtol=1e-5, atol=1e-7)
        np.testing.assert_allclose(res.plan.double().numpy(), res_np.plan, **close)
        assert float(res.value) == pytest.approx(res_np.value, rel=close["rtol"])
    # Weights left out: uniform tensors.
    res = velmora.solve(torch.tensor(M), reg=0.05)
    assert isinstance(res.plan, torch.Tensor) and res.status == "converged"


@pytest.mark.parametrize("dtype, tol, status", [
    ("float32", 1e-7, "converged"),  # reachable: the float64 solve continues below tol when rounding needs it
    ("float32", 1e-12, "dtype_limit"),  # the entries' rounding alone exceeds tol
    ("float16", 1e-9, "dtype_limit"),
    ("bfloat16", 1e-6, "dtype_limit"),
])
def test_a_narrow_plan_is_described_as_returned(torch, size, dtype, tol, status):
    M, a, b = point_cloud_problem(*size, seed=6, weights="random")
    dtype = getattr(torch, dtype)
    # (Weights in float64: in half precision their masses differ by 1e-4.)
    res = velmora.solve(torch.tensor(M, dtype=dtype), torch.tensor(a), torch.tensor(b), reg=0.05, tol=tol)
    plan = res.plan.double().numpy()
    assert res.plan.dtype == dtype and res.status == status, res
    assert res.error == pytest.approx(full_error(plan, a, b), rel=1e-6)
    for ours, sums in zip(res.marginals, (plan.sum(1), plan.sum(0))):
        assert ours.dtype == dtype
        np.testing.assert_allclose(ours.double().numpy(), sums, rtol=torch.finfo(dtype).eps)
    if status == "converged":
        assert res.error <= tol
    else:
        # Not chasing a tol out of reach: fewer iterations than the float64
        # solve to that tol.
        assert res.error > tol
        ref = velmora.solve(M, a, b, reg=0.05, tol=tol)
        assert ref.status == "converged" and res.niter < ref.niter, (res, ref)


def _gradient_problem(torch, size, reg_type):
    M, a, b = point_cloud_problem(*size, seed=7, weights="random")
    reg = 0.1
    Mt, at, bt = (torch.tensor(x, requires_grad=True) for x in (M, a, b))
    res = velmora.solve(Mt, at, bt, reg=reg, reg_type=reg_type, tol=1e-12)
    res.value.backward()
    return M, a, b, reg, res, (Mt.grad.numpy(), at.grad.numpy(), bt.grad.numpy())


@pytest.mark.parametrize("reg_type", REG_TYPES)
def test_envelope_gradients_match_finite_differences(torch, size, reg_type):
    M, a, b, reg, res, (gM, ga, gb) = _gradient_problem(torch, size, reg_type)
    np.testing.assert_allclose(gM, res.plan.numpy(), rtol=1e-12)
    assert abs(ga.sum()) < 1e-10 and abs(gb.sum()) < 1e-10  # centred

    def value(M_, a_, b_):
        return velmora.solve(M_, a_, b_, reg=reg, reg_type=reg_type, tol=1e-13).value

    rng = np.random.default_rng(0)
    h = 1e-5
    for _ in range(2):
        dM = rng.standard_normal(M.shape)
        da, db = rng.standard_normal(len(a)), rng.standard_normal(len(b))
        da -= da.mean()  # directions that keep the mass
        db -= db.mean()
        for (Mp, ap, bp, Mm, am, bm), predicted in (
            ((M + h * dM, a, b, M - h * dM, a, b), (gM * dM).sum()),
            ((M, a + h * da, b, M, a - h * da, b), ga @ da),
            ((M, a, b + h * db, M, a, b - h * db), gb @ db),
        ):
            fd = (value(Mp, ap, bp) - value(Mm, am, bm)) / (2 * h)
            assert fd == pytest.approx(predicted, rel=1e-5, abs=1e-8)


@pytest.mark.parametrize("reg_type", REG_TYPES)
def test_envelope_gradients_against_pot(torch, size, reg_type):
    M, a, b, reg, res, (gM, ga, gb) = _gradient_problem(torch, size, reg_type)
    Mt, at, bt = (torch.tensor(x, requires_grad=True) for x in (M, a, b))
    ref = pot_solve(Mt, at, bt, reg, reg_type, grad="envelope")
    ref.value.backward()
    np.testing.assert_allclose(gM, Mt.grad.numpy(), rtol=1e-7, atol=1e-9)
    # POT's envelope gives the centred potentials for both types; for "KL"
    # the value's derivative also has the term of the reference a x b,
    # -reg * log(a), centred (see test_envelope_gradients_match_finite_differences).
    centred = lambda x: x - x.mean()  # noqa: E731
    extra_a = -reg * centred(np.log(a)) if reg_type == "KL" else 0.0
    extra_b = -reg * centred(np.log(b)) if reg_type == "KL" else 0.0
    np.testing.assert_allclose(ga, at.grad.numpy() + extra_a, atol=1e-8)
    np.testing.assert_allclose(gb, bt.grad.numpy() + extra_b, atol=1e-8)


def test_detach_and_float32_gradients(torch, size):
    M, a, b = point_cloud_problem(*size, seed=8)
    Mt = torch.tensor(M, dtype=torch.float32, requires_grad=True)
    res = velmora.solve(Mt, reg=0.1, grad="detach")
    assert not res.value.requires_grad
    res = velmora.solve(Mt, reg=0.1)
    (2.0 * res.value).backward()
    assert Mt.grad.dtype == torch.float32
    np.testing.assert_allclose(Mt.grad.numpy(), 2.0 * res.plan.numpy(), rtol=1e-6)


# ---------------------------------------------------------------- point clouds


def test_solve_sample_matches_solve_on_the_cost(size):
    rng = np.random.default_rng(9)
    X, Y = rng.random((size[0], 3)), rng.random((size[1], 3))
    from scipy.spatial.distance import cdist

    for metric in ("sqeuclidean", "euclidean"):
        res = velmora.solve_sample(X, Y, metric=metric, reg=0.1)
        ref = velmora.solve(cdist(X, Y, metric), reg=0.1)
        np.testing.assert_allclose(res.plan, ref.plan, rtol=1e-12, atol=1e-15)


def test_solve_sample_takes_nested_sequences_of_points():
    # Lists and tuples of points, as numpy.asarray takes them (an
    # AttributeError in the overflow check before).
    X = ((0.0, 1.0), (1.0, 0.5), (0.3, 0.2))
    Y = [[0.5, 0.5], [1.0, 1.0]]
    res = velmora.solve_sample(X, Y, reg=0.1, tol=1e-10)
    ref = velmora.solve_sample(np.array(X), np.array(Y), reg=0.1, tol=1e-10)
    np.testing.assert_array_equal(res.plan, ref.plan)


def test_solve_sample_gradients_reach_the_points(torch, size):
    rng = np.random.default_rng(10)
    X, Y = rng.random((size[0], 2)), rng.random((size[1], 2))
    Xt = torch.tensor(X, requires_grad=True)
    res = velmora.solve_sample(Xt, torch.tensor(Y), reg=0.1, tol=1e-12)
    res.value.backward()
    assert float(res.value.detach()) == pytest.approx(velmora.solve_sample(X, Y, reg=0.1, tol=1e-12).value, rel=1e-10)
    d = rng.standard_normal(X.shape)
    h = 1e-5
    fd = (velmora.solve_sample(X + h * d, Y, reg=0.1, tol=1e-13).value
          - velmora.solve_sample(X - h * d, Y, reg=0.1, tol=1e-13).value) / (2 * h)
    assert fd == pytest.approx((Xt.grad.numpy() * d).sum(), rel=1e-5)
    with pytest.raises(ValueError, match="metric"):
        velmora.solve_sample(Xt, torch.tensor(Y), metric="cosine", reg=0.1)


def test_tensor_point_clouds_of_the_wrong_shape_or_kind_are_refused(torch):
    X = torch.rand(6, 3, dtype=torch.float64)
    cases = [
        (torch.rand(4, 2, dtype=torch.float64), ValueError, "same d"),  # was broadcast to 6 x 4 costs
        (torch.tensor(1.5, dtype=torch.float64), ValueError, "must be 2D"),  # 0-d: IndexError
        (torch.rand(4, dtype=torch.float64), ValueError, "must be 2D"),
        (np.ones((4, 3)), TypeError, "both be tensors"),  # IndexError inside the cost
    ]
    for Y, error, words in cases:
        with pytest.raises(error, match=words):
            velmora.solve_sample(X, Y, reg=0.1)


def test_envelope_gradients_with_zero_weights_on_tensors(torch):
    # A zero weight takes the soft c-transform of the other potential, a
    # tensor beside a Python 0.0 (it raised AttributeError).
    X = torch.rand(5, 2, dtype=torch.float64, requires_grad=True)
    Y = torch.rand(4, 2, dtype=torch.float64)
    a = torch.tensor([0.4, 0.0, 0.3, 0.3, 0.0], dtype=torch.float64)
    b = torch.tensor([0.25, 0.25, 0.0, 0.5], dtype=torch.float64)
    res = velmora.solve_sample(X, Y, a, b, reg=0.1, tol=1e-12)
    res.value.backward()
    assert torch.isfinite(X.grad).all()
    ref = velmora.solve_sample(X.detach().numpy(), Y.numpy(), a.numpy(), b.numpy(), reg=0.1, tol=1e-12)
    assert float(res.value.detach()) == pytest.approx(ref.value, rel=1e-10)


# ---------------------------------------------------------------- batches


def _batch(size, B=3):
    problems = [point_cloud_problem(*size, seed=20 + i, weights="random") for i in range(B)]
    return tuple(np.stack(x) for x in zip(*problems))


def assert_batch_equals_loop(batch, M, A, B_, reg, exact):
    for i in range(M.shape[0]):
        # solve_batch's defaults are POT's: entropy, 1000 iterations, tol 1e-5.
        alone = velmora.solve(M[i], A[i], B_[i], reg=reg, reg_type="entropy", max_iter=1000, tol=1e-5)
        check = np.testing.assert_array_equal if exact else (
            lambda x, y: np.testing.assert_allclose(x, y, rtol=1e-9, atol=1e-15))
        check(batch.plan[i], alone.plan)
        check(batch.potentials[0][i], alone.potentials[0])
        check(batch.marginals[1][i], alone.marginals[1])
        assert batch.value[i] == pytest.approx(alone.value, rel=0 if exact else 1e-9)
        assert batch.method[i] == alone.method and batch.status[i] == alone.status
        assert batch.niter[i] == alone.niter


def test_solve_batch_in_process(size, target, capsys):
    M, A, B_ = _batch(size)
    res = velmora.solve_batch(M, reg=0.05, a=A, b=B_, verbose=True)
    assert res.plan.shape == M.shape and res.value.shape == (3,) and len(res.status) == 3
    assert_batch_equals_loop(res, M, A, B_, 0.05, exact=target == "host")
    assert "3/3" in capsys.readouterr().err  # the progress bar
    # One weight vector for every problem, or none.
    shared = velmora.solve_batch(M, reg=0.05, a=A[0], tol=1e-9)
    assert shared.plan.shape == M.shape
    np.testing.assert_allclose(shared.marginal_a[1], A[0], atol=1e-8)
    with pytest.raises(ValueError, match="shape"):
        velmora.solve_batch(M, reg=0.05, a=A[:, :-1])
    with pytest.raises(ValueError, match=r"\(B, n, m\)"):
        velmora.solve_batch(M[0], reg=0.05)


def test_solve_batch_progress_needs_tqdm(size, monkeypatch):
    M, A, B_ = _batch(size, B=1)
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match="pip install tqdm"):
        velmora.solve_batch(M, reg=0.05, verbose=True)
    assert velmora.solve_batch(M, reg=0.05).status == ["converged"]


def test_solve_batch_tensors_carry_gradients(torch, size):
    M, A, B_ = _batch(size, B=2)
    Mt = torch.tensor(M, requires_grad=True)
    res = velmora.solve_batch(Mt, reg=0.05, a=torch.tensor(A), b=torch.tensor(B_))
    res.value.sum().backward()
    np.testing.assert_allclose(Mt.grad.numpy(), res.plan.detach().numpy(), rtol=1e-12)


@pytest.fixture(scope="module")
def dask_client(target):
    distributed = pytest.importorskip("distributed")
    import dask

    # Workers are new processes: they find the build under test through an
    # absolute PYTHONPATH. Dask starts them with OMP_NUM_THREADS=1; as
    # documented, each is given all the cores instead.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": str(os.cpu_count())}), \
                distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                         silence_logs=40) as cluster, distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=120)
            yield client
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


def test_solve_batch_on_a_local_cluster(dask_client, size, target, capsys):
    M, A, B_ = _batch(size, B=4)
    res = velmora.solve_batch(M, reg=0.05, a=A, b=B_, client=dask_client, verbose=True)
    assert "4/4" in capsys.readouterr().err
    assert_batch_equals_loop(res, M, A, B_, 0.05, exact=target == "host")
    # The workers run the build under test, with every core.
    targets = dask_client.run(lambda: (__import__("velmora").TARGET, __import__("os").environ["OMP_NUM_THREADS"]))
    assert sorted(targets.values()) == [(target, str(os.cpu_count()))] * 2


def test_solve_batch_on_a_local_cluster_with_tensors(torch, dask_client, size):
    M, A, B_ = _batch(size, B=2)
    Mt = torch.tensor(M, requires_grad=True)
    res = velmora.solve_batch(Mt, reg=0.05, a=torch.tensor(A), b=torch.tensor(B_), client=dask_client)
    assert isinstance(res.plan, torch.Tensor)
    res.value.sum().backward()
    np.testing.assert_allclose(Mt.grad.numpy(), res.plan.detach().numpy(), rtol=1e-12)


def test_the_plan_summary_is_one_pass_of_the_sums_numpy_makes():
    # solve's marginals and value_linear come from one native pass over the
    # plan and M: the same numbers as NumPy's sums, forbidden pairs (+inf
    # cost, zero entry) counting as 0, and nothing converted silently.
    from velmora import _gpu_numpy

    rng = np.random.default_rng(3)
    for n, m in [(3, 5), (700, 450)]:  # below and above the size that splits the rows over threads
        P = rng.random((n, m))
        M = rng.random((n, m))
        P[0, 1] = 0.0
        M[0, 1] = np.inf
        rows, cols, value = _gpu_numpy.numpy._plan_summary(P, M)
        np.testing.assert_allclose(rows, P.sum(1), rtol=1e-13)
        np.testing.assert_allclose(cols, P.sum(0), rtol=1e-13)
        assert value == pytest.approx(float(np.nansum(P * M)), rel=1e-13)
    with pytest.raises(TypeError):
        _gpu_numpy.numpy._plan_summary(P[:, ::2], M[:, ::2])  # not contiguous: no hidden copy
    with pytest.raises(ValueError, match="same shape"):
        _gpu_numpy.numpy._plan_summary(P, M[:-1])
