"""Online costs: solve_sample(lazy=True) computes each cost in every pass.

The results are checked against the dense solve of the same problem (the
cost matrix formed by solve_sample(lazy=False)), entry by entry, on both
targets; the lazy plan against the dense plan; the routing of lazy=None and
the memory check of lazy=False against the shapes.
"""

import pickle

import numpy as np
import pytest

import velmora
from velmora import _online


def clouds(n, m, d, seed, weights="random", zeros=()):
    rng = np.random.default_rng(seed)
    X, Y = rng.random((n, d)), rng.random((m, d)) + 0.2
    if weights == "uniform":
        return X, Y, None, None
    a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    for side, i in zeros:
        (a if side == "a" else b)[i] = 0.0
    return X, Y, a / a.sum(), b / b.sum()


CASES = [
    # n, m, d, metric, weights, zero weights, reg
    (40, 30, 2, "sqeuclidean", "uniform", (), 0.05),
    (37, 29, 3, "sqeuclidean", "random", (("a", 3), ("b", 0)), 0.02),
    (25, 33, 5, "euclidean", "random", (), 0.05),
    (1, 20, 2, "sqeuclidean", "random", (), 0.1),
    (20, 1, 1, "euclidean", "random", (), 0.1),
    (300, 7, 17, "sqeuclidean", "random", (("b", 6),), 0.5),
]


def assert_same_solution(online, dense, reg, rel, value_rel=None):
    """Potentials, marginals and plan entries to rel of their scale (and of
    reg), the value and <P, M> to value_rel (rel when None)."""
    for got, want in zip(online.potentials + online.marginals, dense.potentials + dense.marginals):
        finite = np.isfinite(want)
        np.testing.assert_array_equal(np.isfinite(got), finite)
        scale = np.abs(want[finite]).max()
        np.testing.assert_allclose(got[finite], want[finite], rtol=0, atol=rel * max(scale, reg))
    assert online.value == pytest.approx(dense.value, rel=value_rel or rel)
    assert online.value_linear == pytest.approx(dense.value_linear, rel=value_rel or rel)
    P = dense.plan
    np.testing.assert_allclose(online.lazy_plan[:], P, rtol=0, atol=rel * P.max())


@pytest.mark.parametrize("n, m, d, metric, weights, zeros, reg", CASES)
def test_online_results_equal_the_dense_solve(n, m, d, metric, weights, zeros, reg):
    X, Y, a, b = clouds(n, m, d, seed=n + m, weights=weights, zeros=zeros)
    kw = dict(metric=metric, reg=reg, tol=1e-11, method="sinkhorn_bcd")
    online = velmora.solve_sample(X, Y, a, b, lazy=True, **kw)
    dense = velmora.solve_sample(X, Y, a, b, lazy=False, **kw)
    assert online.method == "sinkhorn_bcd(online)" and dense.method == "sinkhorn_bcd"
    assert online.status == dense.status == "converged"
    assert online.niter == dense.niter
    assert_same_solution(online, dense, reg, 1e-12)
    assert online.error <= 1e-11


@pytest.mark.parametrize("unbalanced, zeros", [(1.0, ()), ((0.3, np.inf), (("b", 2),)), ((np.inf, 0.05), ())],
                         ids=["both", "rows relaxed", "columns relaxed"])
def test_online_unbalanced_results_equal_the_dense_solve(unbalanced, zeros):
    X, Y, a, b = clouds(31, 26, 2, seed=11, zeros=zeros)
    b = 1.3 * b
    kw = dict(reg=0.02, tol=1e-11, method="sinkhorn_bcd", unbalanced=unbalanced)
    online = velmora.solve_sample(X, Y, a, b, lazy=True, **kw)
    dense = velmora.solve_sample(X, Y, a, b, lazy=False, **kw)
    assert online.status == dense.status == "converged" and online.error <= 1e-11
    for got, want in zip(online.potentials + online.marginals, dense.potentials + dense.marginals):
        finite = np.isfinite(want)
        np.testing.assert_array_equal(np.isfinite(got), finite)
        np.testing.assert_allclose(got[finite], want[finite], rtol=0, atol=1e-11 * np.abs(want[finite]).max())
    assert online.value == pytest.approx(dense.value, rel=1e-11)
    assert online.value_linear == pytest.approx(dense.value_linear, rel=1e-11)
    np.testing.assert_allclose(online.lazy_plan[:], dense.plan, rtol=0, atol=1e-11 * dense.plan.max())


@pytest.fixture(scope="module")
def solved():
    X, Y, a, b = clouds(23, 17, 3, seed=4, zeros=(("a", 2), ("b", 16)))
    online = velmora.solve_sample(X, Y, a, b, reg=0.05, lazy=True, tol=1e-12)
    dense = velmora.solve_sample(X, Y, a, b, reg=0.05, lazy=False, tol=1e-12, method="sinkhorn_bcd")
    return online, dense.plan


@pytest.mark.parametrize("key", [
    np.s_[:], np.s_[3:9], np.s_[3:9, 4:11], np.s_[-5:], np.s_[:, 16], np.s_[2], np.s_[7, 5], np.s_[-1, -1],
    np.s_[20:3], np.s_[5:5, :],
], ids=str)
def test_lazy_plan_blocks_are_the_plans(solved, key):
    online, P = solved
    got, want = online.lazy_plan[key], P[key]
    assert np.shape(got) == np.shape(want)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * P.max())
    np.testing.assert_allclose(online.lazy_plan.T[key[::-1] if isinstance(key, tuple) else (slice(None), key)],
                               P.T[key[::-1] if isinstance(key, tuple) else (slice(None), key)], rtol=0,
                               atol=1e-13 * P.max())


def test_lazy_plan_products_are_the_plans(solved):
    online, P = solved
    rng = np.random.default_rng(0)
    lazy = online.lazy_plan
    assert lazy.shape == P.shape and lazy.T.shape == P.T.shape and len(lazy) == P.shape[0]
    for v in (rng.random(P.shape[1]), rng.random((P.shape[1], 4))):
        np.testing.assert_allclose(lazy @ v, P @ v, rtol=1e-13, atol=1e-17)
    for u in (rng.random(P.shape[0]), rng.random((P.shape[0], 3))):
        np.testing.assert_allclose(lazy.T @ u, P.T @ u, rtol=1e-13, atol=1e-17)
        np.testing.assert_allclose(u.T @ lazy, u.T @ P, rtol=1e-13, atol=1e-17)


@pytest.mark.parametrize("use, error, words", [
    (lambda L: L[::2], IndexError, "step 1"),
    (lambda L: L[99], IndexError, "out of bounds"),
    (lambda L: L[1, 2, 3], IndexError, "two axes"),
    (lambda L: L[[1, 2]], IndexError, "ints and slices"),
    (lambda L: np.asarray(L), TypeError, "not formed whole"),
    (lambda L: L @ np.ones(5), ValueError, "17 rows"),
], ids=["step", "range", "axes", "fancy", "asarray", "matmul"])
def test_lazy_plan_misuse_raises(solved, use, error, words):
    with pytest.raises(error, match=words):
        use(solved[0].lazy_plan)


def test_online_result_has_no_plan_and_says_how_to_get_rows(solved):
    online, _ = solved
    with pytest.raises(AttributeError, match=r"lazy_plan\[i0:i1\].*lazy_plan @ v"):
        online.plan
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(online)
    assert isinstance(online, velmora.SolveResult)


SPLR_CASES = [
    # n, m, d, metric, weights, zero weights, reg, unbalanced
    (40, 30, 2, "sqeuclidean", "uniform", (), 2e-3, None),
    (37, 29, 3, "euclidean", "random", (("a", 3), ("b", 0)), 1e-2, None),
    (1, 20, 2, "sqeuclidean", "random", (), 1e-2, None),
    (30, 24, 2, "sqeuclidean", "random", (("b", 5),), 5e-3, (1.0, 0.5)),
]


@pytest.mark.parametrize("n, m, d, metric, weights, zeros, reg, unbalanced", SPLR_CASES)
def test_online_splr_results_equal_the_dense_solve(n, m, d, metric, weights, zeros, reg, unbalanced):
    X, Y, a, b = clouds(n, m, d, seed=n * m, weights=weights, zeros=zeros)
    kw = dict(metric=metric, reg=reg, tol=1e-12, method="sinkhorn_splr", unbalanced=unbalanced)
    online = velmora.solve_sample(X, Y, a, b, lazy=True, **kw)
    dense = velmora.solve_sample(X, Y, a, b, lazy=False, **kw)
    assert online.method.startswith("sinkhorn_splr(online") and dense.method.startswith("sinkhorn_splr")
    assert online.status == dense.status == "converged"
    # SPLR stops on its gradient: the two runs stop at different iterates
    # within their tolerance, not at the same one to rounding.
    assert_same_solution(online, dense, reg, 1e-10, value_rel=1e-11)
    assert online.error <= 1e-12


def test_online_auto_at_small_reg_runs_the_schedule_as_dense_does():
    X, Y, a, b = clouds(300, 280, 2, seed=5)
    online = velmora.solve_sample(X, Y, a, b, reg=1e-3, lazy=True, tol=1e-9)
    dense = velmora.solve_sample(X, Y, a, b, reg=1e-3, lazy=False, tol=1e-9)
    assert online.status == dense.status == "converged" and online.error <= 1e-9
    # (The schedule's start comes from a bound of the largest cost online,
    # from the costs themselves when dense: the stages may differ.)
    assert "schedule(" in online.method and "schedule(" in dense.method, (online.method, dense.method)
    assert "(online" in online.method.split(": ", 1)[1]
    assert online.value == pytest.approx(dense.value, rel=1e-8)


def test_online_problem_runs_splr_and_refuses_a_stored_plan():
    X, Y, a, b = clouds(20, 15, 2, seed=6)
    problem = velmora._gpu_numpy.numpy.OnlineProblem(X, Y, a, b, 0.01, "sqeuclidean")
    with pytest.raises(TypeError, match="stores no plan"):
        problem.run_splr(10, 1e-9, stored_plan_trials=True)
    with pytest.raises(TypeError, match="unexpected keyword"):
        problem.run_splr(10, 1e-9, densty=0.1)
    dense = velmora.Problem(velmora.cost_matrix(X, Y), a, b, 0.01)
    for p in (problem, dense):
        p.run_splr(1000, 1e-11, density=0.5)
    info = problem.info
    assert info["stop"] == "converged" and info["niter_bcd"] == 0 and info["error"] < 1e-9
    # (Their starts, an exact alpha update each, round differently: the
    # runs may differ by a few iterations, not in their solution.)
    np.testing.assert_allclose(problem.dual, dense.dual, rtol=0, atol=1e-9)
    # A Sinkhorn run continues from the SPLR iterate.
    problem.run_bcd(5, 0.0)
    assert problem.info["niter_bcd"] == 5 and problem.full_error() < 1e-9


def test_lazy_none_forms_the_matrix_where_it_fits_and_goes_online_where_not(monkeypatch):
    X, Y, a, b = clouds(12, 9, 2, seed=1)
    assert velmora.solve_sample(X, Y, a, b, reg=0.1).method == "sinkhorn_bcd"
    def tight(call, host_bytes):
        if host_bytes > 1e3:  # 12 x 9 costs and their plan need about 3 kB
            raise MemoryError(call)

    monkeypatch.setattr(velmora._gpu_numpy.numpy, "_check_memory", tight)
    res = velmora.solve_sample(X, Y, a, b, reg=0.1)
    assert res.method == "sinkhorn_bcd(online)"
    with pytest.raises(MemoryError):
        velmora.solve_sample(X, Y, a, b, reg=0.1, lazy=False)
    # Where online is not possible, lazy=None keeps the dense path and its check.
    with pytest.raises(MemoryError):
        velmora.solve_sample(X, Y, a, b, reg=0.1, metric="cityblock")


def test_lazy_false_refuses_a_matrix_that_cannot_fit_before_forming_it():
    # 200,000^2 costs would be 320 GB: refused from the shapes alone.
    X = np.zeros((200_000, 3))
    with pytest.raises(MemoryError, match="lazy=True does not"):
        velmora.solve_sample(X, X, reg=0.01, lazy=False)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(lazy=True), NotImplementedError, "exact transport"),
    (dict(lazy=True, reg=0.1, metric="cityblock"), NotImplementedError, "cityblock"),
    (dict(lazy="yes", reg=0.1), TypeError, "lazy must be"),
    (dict(lazy=True, reg=1e-16), ValueError, "cannot be resolved"),
], ids=["exact", "metric", "type", "range"])
def test_what_online_costs_do_not_do_raises(kwargs, error, words):
    X, Y, _, _ = clouds(6, 5, 2, seed=2)
    with pytest.raises(error, match=words):
        velmora.solve_sample(X * 100, Y, **kwargs)


@pytest.mark.parametrize("X, words", [
    (np.array([[0.0, np.nan], [1.0, 1.0]]), "finite"),
    (np.ones((3, 3)), "same number of coordinates"),
    (np.ones(4), "2D"),
])
def test_bad_points_are_value_errors(X, words):
    with pytest.raises(ValueError, match=words):
        velmora.solve_sample(X, np.ones((2, 2)), reg=0.1, lazy=True)


def test_budget_and_warm_start():
    X, Y, a, b = clouds(30, 20, 2, seed=3)
    short = velmora.solve_sample(X, Y, a, b, reg=0.01, lazy=True, max_iter=3, tol=1e-12)
    assert short.status == "max_iter" and short.niter == 3 and short.error > 1e-12
    full = velmora.solve_sample(X, Y, a, b, reg=0.01, lazy=True, tol=1e-10)
    warm = velmora.solve_sample(X, Y, a, b, reg=0.01, lazy=True, tol=1e-10, potentials_init=full.potentials)
    assert full.status == warm.status == "converged"
    assert warm.niter <= 1 < full.niter
    assert warm.value == pytest.approx(full.value, rel=1e-9)


@pytest.mark.parametrize("max_iter", [1, 3, 40])
def test_a_budget_caps_the_online_schedule_and_leaves_a_plan(max_iter):
    # Large enough for the schedule of reg: its stages and the solve at reg
    # share max_iter, and the result at reg is a plan (finite potentials),
    # not a larger reg's potentials.
    X, Y, a, b = clouds(300, 280, 2, seed=5)
    res = velmora.solve_sample(X, Y, a, b, reg=1e-4, lazy=True, tol=1e-9, max_iter=max_iter)
    assert res.method.startswith("schedule(") and res.status == "max_iter" and res.niter == max_iter
    assert all(np.isfinite(p).all() for p in res.potentials)
    r, c = res.marginals
    np.testing.assert_allclose(c, b, rtol=1e-9)  # a Sinkhorn iteration at reg ends on the columns' update
    assert res.error == pytest.approx(np.linalg.norm(r - a) + np.linalg.norm(c - b), rel=1e-6)


def test_memory_formula_has_no_n_times_m_term():
    assert _online.memory_bytes(100_000, 100_000, 3) < 40e6
    assert _online.memory_bytes(2000, 1000, 3) * 1000 < _online.dense_bytes(2000, 1000) * 1000


torch = pytest.importorskip("torch")


def test_tensors_give_tensors_and_envelope_gradients_of_the_points():
    X, Y, a, b = clouds(15, 11, 3, seed=8)
    Xt = torch.tensor(X, requires_grad=True)
    Yt = torch.tensor(Y, requires_grad=True)
    at, bt = torch.tensor(a, requires_grad=True), torch.tensor(b)
    online = velmora.solve_sample(Xt, Yt, at, bt, reg=0.05, lazy=True, grad="envelope", tol=1e-12)
    assert isinstance(online.potentials[0], torch.Tensor) and online.potentials[0].dtype == torch.float64
    online.value.backward()
    Xd = torch.tensor(X, requires_grad=True)
    Yd = torch.tensor(Y, requires_grad=True)
    ad = torch.tensor(a, requires_grad=True)
    dense = velmora.solve_sample(Xd, Yd, ad, torch.tensor(b), reg=0.05, lazy=False, grad="envelope", tol=1e-12,
                                 method="sinkhorn_bcd")
    dense.value.backward()
    assert float(online.value.detach()) == pytest.approx(float(dense.value.detach()), rel=1e-12)
    for got, want in ((Xt.grad, Xd.grad), (Yt.grad, Yd.grad), (at.grad, ad.grad)):
        np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-9, atol=1e-12)
    detached = velmora.solve_sample(torch.tensor(X, requires_grad=True), torch.tensor(Y), reg=0.05, lazy=True,
                                    grad="detach")
    assert not detached.value.requires_grad
    with pytest.raises(NotImplementedError, match="sqeuclidean"):
        velmora.solve_sample(torch.tensor(X, requires_grad=True), torch.tensor(Y), reg=0.05, lazy=True,
                             metric="euclidean", grad="envelope")
