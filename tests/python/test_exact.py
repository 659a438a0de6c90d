"""Exact transport (reg=None or 0): LEMON's network simplex in the host core,
against POT's ot.emd and against the optimality conditions themselves."""

import copy
import math
import pickle

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem

ot = pytest.importorskip("ot")


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


def assert_optimal_pair(M, a, b, res, tol=1e-12):
    """The plan is feasible, the potentials are dual feasible on every
    allowed pair of positive weights and tight on the plan's support, and
    <a, u> = <b, v> (POT's centring)."""
    P, (u, v) = res.plan, res.potentials
    scale = max(1.0, float(np.abs(M[np.isfinite(M)]).max()))
    np.testing.assert_allclose(P.sum(1), a, atol=1e-15 * len(b) + 1e-16)
    np.testing.assert_allclose(P.sum(0), b, atol=1e-15 * len(a) + 1e-16)
    assert (P >= 0).all() and (P[~np.isfinite(M)] == 0).all()
    allowed = np.isfinite(M) & (a[:, None] > 0) & (b[None, :] > 0)
    reduced = np.where(allowed, M - u[:, None] - v[None, :], np.inf)
    assert reduced.min() >= -tol * scale
    assert np.abs(reduced[P > 0]).max() <= tol * scale
    assert abs(a @ np.where(a > 0, u, 0) - b @ np.where(b > 0, v, 0)) <= tol * scale
    assert res.value == pytest.approx(float((P[P > 0] * M[P > 0]).sum()), rel=1e-14, abs=1e-300)
    assert res.log["dual_violation"] <= tol * scale and abs(res.log["duality_gap"]) <= tol * scale


def _random_weights(n, m, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    return a / a.sum(), b / b.sum()


def _case(name):
    """(M, a, b, unique): unique when the optimum is unique (random weights
    and costs: no ties), so that POT's plan and potentials are the ones."""
    if name == "random weights":
        M, _, _ = point_cloud_problem(40, 30, seed=1)
        return (M, *_random_weights(40, 30, 2), True)
    if name == "uniform weights (degenerate)":
        return (*point_cloud_problem(40, 30, seed=3), False)
    if name == "zero weights":
        M, _, _ = point_cloud_problem(12, 9, seed=4)
        a, b = _random_weights(12, 9, 5)
        a[[0, 7]] = 0
        b[3] = 0
        return M, a / a.sum(), b / b.sum(), True
    if name == "forbidden pairs":
        M, _, _ = point_cloud_problem(15, 15, seed=6)
        M[np.random.default_rng(7).random(M.shape) < 0.3] = np.inf
        np.fill_diagonal(M, 0.5)  # a feasible plan remains (uniform weights: the diagonal)
        return M, np.full(15, 1 / 15), np.full(15, 1 / 15), False
    if name == "negative and offset costs":
        M, _, _ = point_cloud_problem(20, 25, seed=8)
        return (1e6 - 3 * M, *_random_weights(20, 25, 9), True)
    if name == "one row":
        M, _, _ = point_cloud_problem(1, 6, seed=10)
        return (M, np.ones(1), *_random_weights(1, 6, 11)[1:], True)
    if name == "one column":
        M, _, _ = point_cloud_problem(6, 1, seed=12)
        return (M, _random_weights(6, 1, 13)[0], np.ones(1), True)
    if name == "unnormalised mass":
        M, _, _ = point_cloud_problem(10, 8, seed=14)
        a, b = _random_weights(10, 8, 15)
        return M, 7.0 * a, 7.0 * b, True
    raise KeyError(name)


CASES = ["random weights", "uniform weights (degenerate)", "zero weights", "forbidden pairs",
         "negative and offset costs", "one row", "one column", "unnormalised mass"]


@pytest.mark.parametrize("name", CASES)
def test_exact_matches_pot_and_is_optimal(name):
    M, a, b, unique = _case(name)
    res = velmora.solve(M, a, b)
    # POT's emd has no forbidden pairs: a cost far above the others stands in.
    G, log = ot.emd(a, b, np.where(np.isfinite(M), M, 1e3), log=True, numItermax=10**7)
    assert res.status == "converged" and res.method.startswith("network_simplex")
    assert res.value == pytest.approx(log["cost"], rel=1e-12) and res.value_linear == res.value
    assert_optimal_pair(M, a, b, res, tol=1e-12 if abs(M[np.isfinite(M)]).max() < 10 else 1e-15)
    if unique:
        np.testing.assert_allclose(res.plan, G, atol=1e-13)
        on = (a > 0), (b > 0)  # POT's potentials of zero weights are its own choice
        np.testing.assert_allclose(res.potential_a[on[0]], log["u"][on[0]], atol=1e-9 * max(1, abs(M).max()))
        np.testing.assert_allclose(res.potential_b[on[1]], log["v"][on[1]], atol=1e-9 * max(1, abs(M).max()))
    np.testing.assert_allclose(res.marginal_a, a, atol=1e-14)


def test_zero_weights_take_the_c_transform():
    # Their potentials are the largest feasible ones: tight on some pair.
    M, a, b, _ = _case("zero weights")
    res = velmora.solve(M, a, b)
    u, v = res.potentials
    for i in np.flatnonzero(a == 0):
        assert (M[i, b > 0] - v[b > 0]).min() == pytest.approx(u[i], abs=1e-14)
    for j in np.flatnonzero(b == 0):
        assert (M[:, j] - u).min() == pytest.approx(v[j], abs=1e-14)
    assert (res.plan[a == 0] == 0).all() and (res.plan[:, b == 0] == 0).all()


def test_reg_zero_is_exact_too_and_integer_costs_are_read():
    M, a, b, _ = _case("random weights")
    assert velmora.solve(M, a, b, reg=0).value == velmora.solve(M, a, b, reg=None).value
    Mi = np.random.default_rng(0).integers(0, 50, size=(9, 11))
    res = velmora.solve(Mi, reg=0.0)
    assert res.value == pytest.approx(ot.emd2(np.full(9, 1 / 9), np.full(11, 1 / 11), Mi.astype(float)), rel=1e-13)


@pytest.mark.parametrize("M, a, b, error, words", [
    (np.array([[0.0, np.inf], [np.inf, np.inf]]), None, None, ValueError, "no transport plan"),
    (np.array([[0.0, np.nan], [1.0, 0.0]]), None, None, ValueError, "finite or \\+inf"),
    (np.array([[0.0, -np.inf], [1.0, 0.0]]), None, None, ValueError, "finite or \\+inf"),
    (np.ones((2, 2)), np.array([1.5, -0.5]), None, (ValueError, RuntimeError), "non-negative"),
    (np.ones((2, 2)), np.array([0.5, 0.5]), np.array([0.9, 0.9]), ValueError, "same total mass"),
    (np.ones((2, 2)), np.array([0.5, 0.5, 0.0]), None, ValueError, "lengths"),
    (np.ones((0, 2)), None, None, ValueError, "empty"),
    # max - min overflows: the quantised costs would be NaN (the pivots never ended).
    (np.array([[1e308, -1e308], [-1e308, 1e308]]), None, None, ValueError, "double range"),
])
def test_exact_refuses_bad_inputs(M, a, b, error, words):
    with pytest.raises(error, match=words):
        velmora.solve(M, a, b)


def test_native_entry_reports_its_certificate():
    M, a, b, _ = _case("negative and offset costs")
    out = velmora._gpu_numpy.numpy.exact_transport(M, a, b)
    assert out["status"] == "optimal" and out["support"] == int((out["plan"] > 0).sum())
    assert out["support"] <= len(a) + len(b) - 1  # a basic solution
    assert out["cost_bound"] == abs(M).max()
    assert out["slackness"] <= 1e-15 * abs(M).max()
    # Masses that differ beyond rounding are refused, not moved onto a weight.
    with pytest.raises(ValueError, match="same total mass"):
        velmora._gpu_numpy.numpy.exact_transport(M, a, b * (1 + 1e-9))
    assert velmora._gpu_numpy.numpy.exact_transport(M, a, b * (1 + 1e-14))["status"] == "optimal"


@pytest.mark.parametrize("duplicate", [lambda r: pickle.loads(pickle.dumps(r)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_a_copied_or_pickled_result_keeps_its_certificate(duplicate):
    M, a, b, _ = _case("negative and offset costs")
    res = velmora.solve(M, a, b)
    again = duplicate(res)
    assert again.log == res.log and again.log["support"] == int((res.plan > 0).sum())
    np.testing.assert_array_equal(again.plan, res.plan)
    assert (again.value, again.status, again.method) == (res.value, res.status, res.method)
    assert duplicate(velmora.solve(M, a, b, reg=0.1)).log is None


def test_solve_sample_and_batch_solve_the_exact_problem():
    rng = np.random.default_rng(3)
    X, Y = rng.random((14, 3)), rng.random((11, 3))
    a, b = _random_weights(14, 11, 4)
    for metric in ("sqeuclidean", "euclidean", "cityblock"):
        res = velmora.solve_sample(X, Y, a, b, metric=metric)
        ref = ot.emd2(a, b, ot.dist(X, Y, metric=metric))
        assert res.value == pytest.approx(ref, rel=1e-12), metric
    Ms = np.stack([point_cloud_problem(8, 6, seed=s)[0] for s in range(3)])
    batch = velmora.solve_batch(Ms)
    for i in range(3):
        alone = velmora.solve(Ms[i])
        np.testing.assert_array_equal(batch.plan[i], alone.plan)
        assert batch.value[i] == alone.value
    assert batch.method == [alone.method] * 3


def test_tensors_come_back_in_their_dtype_with_exact_gradients(torch):
    M, a, b, _ = _case("random weights")
    Mt = torch.tensor(M, dtype=torch.float32)
    res = velmora.solve(Mt, torch.tensor(a, dtype=torch.float32), torch.tensor(b, dtype=torch.float32))
    assert res.plan.dtype == torch.float32 and res.potentials[0].dtype == torch.float32
    assert res.value.dtype == torch.float32 and res.plan.device == Mt.device

    # Envelope: d value / d M = P and d value / d a = u - mean(u) (POT's),
    # checked by finite differences on a problem with a unique optimum.
    Mt = torch.tensor(M, requires_grad=True)
    at, bt = torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)
    res = velmora.solve(Mt, at, bt, grad="autodiff")
    res.value.backward()
    np.testing.assert_allclose(Mt.grad.numpy(), res.plan.detach().numpy(), atol=1e-15)
    u = res.potential_a.detach().numpy()
    np.testing.assert_allclose(at.grad.numpy(), u - u.mean(), atol=1e-14)
    pot = ot.solve(torch.tensor(M, requires_grad=True), torch.tensor(a, requires_grad=True), torch.tensor(b))
    d = np.zeros_like(a)
    d[[0, 5]] = [1.0, -1.0]
    t = 1e-7
    fd = (ot.emd2(a + t * d, b, M) - ot.emd2(a - t * d, b, M)) / (2 * t)
    assert float(at.grad.numpy() @ d) == pytest.approx(fd, rel=1e-5)
    i, j = np.unravel_index(np.argmax(res.plan.detach().numpy()), M.shape)
    E = np.zeros_like(M)
    E[i, j] = 1.0
    fd = (ot.emd2(a, b, M + t * E) - ot.emd2(a, b, M - t * E)) / (2 * t)
    assert float(Mt.grad[i, j]) == pytest.approx(fd, rel=1e-6)
    assert float(res.value.detach()) == pytest.approx(float(pot.value.detach()), rel=1e-12)

    # value_linear is the same function at the optimum: the same gradients.
    Mt2 = torch.tensor(M, requires_grad=True)
    velmora.solve(Mt2, torch.tensor(a), torch.tensor(b)).value_linear.backward()
    np.testing.assert_allclose(Mt2.grad.numpy(), Mt.grad.numpy(), atol=0)
    detached = velmora.solve(torch.tensor(M, requires_grad=True), grad="detach")
    assert not detached.value.requires_grad and not detached.value_linear.requires_grad


def test_method_says_where_it_ran(target):
    res = velmora.solve(np.eye(3))
    assert res.method == ("network_simplex (on the host)" if target == "cuda" else "network_simplex")
    assert res.niter == 0 and res.reg is None and math.isfinite(res.error) and res.error < 1e-15


@pytest.mark.parametrize("scale", [5e-324, 1e-300, 1.0, 1e300])
def test_cost_ranges_at_the_double_limits(scale):
    # The quantised costs are (M - min) / range * units: a tiny range once
    # overflowed units / range and made the problem look infeasible.
    M = scale * np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0]])
    res = velmora.solve(M)
    np.testing.assert_allclose(res.plan, np.where(M == 0, 1 / 3, 0.0), rtol=0, atol=1e-15)
    assert res.status == "converged" and res.value == 0.0
