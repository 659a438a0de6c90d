"""Relaxed (unbalanced) marginals: the KL relaxation with weights lambda_a,
lambda_b in both solvers, through Problem and solve, against POT's plans and
against the optimality conditions and the objective computed here from
scratch; the envelope gradients against finite differences."""

import math

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem

ot = pytest.importorskip("ot")

INF = math.inf


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


def unequal_masses(n, m, seed, mass_b=1.3):
    """Point-cloud costs scaled to max 1 and random weights of masses 1 and
    mass_b."""
    M, _, _ = point_cloud_problem(n, m, seed=seed)
    rng = np.random.default_rng(seed + 100)
    a, b = rng.random(n) + 0.05, rng.random(m) + 0.05
    return M / M.max(), a / a.sum(), mass_b * b / b.sum()


def kl(p, q):
    """The generalised KL sum p log(p / q) - p + q."""
    p, q = p.ravel(), q.ravel()
    positive = p > 0
    return float((p[positive] * np.log(p[positive] / q[positive])).sum() - p.sum() + q.sum())


def objective(P, M, a, b, reg, lam_a, lam_b):
    """<P, M> + reg KL(P | a b^T) + lam_a KL(P 1 | a) + lam_b KL(P^T 1 | b)."""
    r, c = P.sum(1), P.sum(0)
    value = float((P * M).sum()) + reg * kl(P, np.outer(a, b))
    return value + (0.0 if math.isinf(lam_a) else lam_a * kl(r, a)) + (0.0 if math.isinf(lam_b) else lam_b * kl(c, b))


def relaxed_residual(P, f, g, a, b, reg, lam_a, lam_b):
    """||P 1 - a exp(-phi / lam_a)|| + ||P^T 1 - b exp(-psi / lam_b)|| with
    phi = f - reg log a, psi = g - reg log b (the targets are a and b for an
    infinite lambda)."""
    ta = a if math.isinf(lam_a) else a * np.exp(-(f - reg * np.log(a)) / lam_a)
    tb = b if math.isinf(lam_b) else b * np.exp(-(g - reg * np.log(b)) / lam_b)
    return float(np.linalg.norm(P.sum(1) - ta) + np.linalg.norm(P.sum(0) - tb))


CASES = [  # (reg, unbalanced as POT takes it)
    (0.1, 1.0),
    (0.05, (0.1, 0.5)),
    (0.1, (INF, 0.3)),
    (0.02, (0.3, INF)),
]


def pair(unbalanced):
    return (unbalanced, unbalanced) if np.isscalar(unbalanced) else tuple(unbalanced)


@pytest.mark.parametrize("reg,unbalanced", CASES)
@pytest.mark.parametrize("method", ["sinkhorn_bcd", None])
def test_solve_agrees_with_pot_and_the_optimality_conditions(reg, unbalanced, method):
    M, a, b = unequal_masses(30, 40, seed=1)
    lam_a, lam_b = pair(unbalanced)
    ours = velmora.solve(M, a, b, reg=reg, unbalanced=unbalanced, method=method, tol=1e-11)
    pot = ot.solve(M, a, b, reg=reg, unbalanced=unbalanced, max_iter=200000, tol=1e-15)
    f, g = ours.potentials
    assert ours.status == "converged"
    np.testing.assert_allclose(ours.plan, pot.plan, rtol=1e-7, atol=1e-12)
    # POT's potentials are ours without the weights' logs, divided by reg.
    np.testing.assert_allclose((f - reg * np.log(a)) / reg, pot.potentials[0], rtol=1e-7, atol=1e-7)
    np.testing.assert_allclose((g - reg * np.log(b)) / reg, pot.potentials[1], rtol=1e-7, atol=1e-7)
    # error is the relaxed optimality conditions' residual of the plan returned.
    residual = relaxed_residual(ours.plan, f, g, a, b, reg, lam_a, lam_b)
    assert ours.error == pytest.approx(residual, rel=1e-6, abs=1e-15) and ours.error <= 1e-11
    assert ours.value == pytest.approx(objective(ours.plan, M, a, b, reg, lam_a, lam_b), rel=1e-12)
    assert ours.value_linear == pytest.approx(float((ours.plan * M).sum()), rel=1e-13)
    np.testing.assert_allclose(ours.marginals[0], ours.plan.sum(1), rtol=1e-13)


def test_the_relaxed_problem_is_not_the_balanced_one():
    """Equal masses: the relaxed plan differs from the balanced one and
    tends to it, plan and value, as lambda grows."""
    M, a, b = unequal_masses(20, 25, seed=2, mass_b=1.0)
    balanced = velmora.solve(M, a, b, reg=0.2, tol=1e-10)
    plan_gaps, value_gaps = [], []
    for lam in (0.1, 3.0, 30.0):
        relaxed = velmora.solve(M, a, b, reg=0.2, unbalanced=lam, tol=1e-10)
        assert relaxed.status == "converged"
        plan_gaps.append(float(np.abs(relaxed.plan - balanced.plan).max()))
        value_gaps.append(abs(relaxed.value - balanced.value))
    assert plan_gaps[0] > 1e-3 and plan_gaps[0] > plan_gaps[1] > plan_gaps[2]
    assert plan_gaps[2] < plan_gaps[0] / 30 and value_gaps[0] > value_gaps[1] > value_gaps[2]


@pytest.mark.parametrize("unbalanced", [(0.5, 0.2), (INF, 0.2), (0.5, INF)])
def test_envelope_gradients_match_finite_differences(torch, unbalanced):
    M, a, b = unequal_masses(10, 12, seed=3)
    reg = 0.1

    def value(M_, a_, b_):
        return float(velmora.solve(M_, a_, b_, reg=reg, unbalanced=unbalanced, tol=1e-14).value)

    Mt, at, bt = (torch.tensor(x, requires_grad=True) for x in (M, a, b))
    velmora.solve(Mt, at, bt, reg=reg, unbalanced=unbalanced, tol=1e-14).value.backward()
    h = 1e-6
    rng = np.random.default_rng(4)
    for x, grad, name in ((a, at.grad, "a"), (b, bt.grad, "b"), (M, Mt.grad, "M")):
        direction = rng.standard_normal(x.shape)
        args = {"a": (M, a, b), "b": (M, a, b), "M": (M, a, b)}[name]
        k = "Mab".index(name)
        plus = list(args)
        minus = list(args)
        plus[k], minus[k] = x + h * direction, x - h * direction
        fd = (value(*plus) - value(*minus)) / (2 * h)
        assert float((grad.numpy() * direction).sum()) == pytest.approx(fd, rel=1e-6, abs=1e-9), name


def test_problem_runs_and_both_solvers_meet_the_relaxed_conditions():
    M, a, b = unequal_masses(30, 20, seed=5, mass_b=0.7)
    reg, lam = 0.05, (0.4, 2.0)
    for run in ("run_bcd", "run_splr"):
        p = velmora.Problem(M, a, b, reg, unbalanced=lam)
        assert p.unbalanced == lam
        getattr(p, run)(5000, tol=1e-12)
        dual = p.dual
        P = p.plan()
        f, g = dual[:30], dual[30:]
        residual = relaxed_residual(P, f, g, a, b, reg, *lam)
        assert residual < 1e-9, run
        assert p.info["error"] == pytest.approx(residual, rel=1e-5, abs=1e-14), run
    assert velmora.Problem(M, a, a[:20] / a[:20].sum(), reg).unbalanced is None


def test_zero_weights_drop_their_rows_and_columns():
    M, a, b = unequal_masses(16, 14, seed=6)
    reg, lam = 0.05, (0.3, 0.6)
    a0, b0 = a.copy(), b.copy()
    a0[[2, 9]] = 0.0
    b0[5] = 0.0
    zero = velmora.solve(M, a0, b0, reg=reg, unbalanced=lam, tol=1e-12)
    rows, cols = np.flatnonzero(a0), np.flatnonzero(b0)
    sub = velmora.solve(M[np.ix_(rows, cols)], a0[rows], b0[cols], reg=reg, unbalanced=lam, tol=1e-12)
    assert (zero.plan[[2, 9]] == 0).all() and (zero.plan[:, 5] == 0).all()
    np.testing.assert_allclose(zero.plan[np.ix_(rows, cols)], sub.plan, rtol=1e-9, atol=1e-15)
    assert zero.value == pytest.approx(sub.value, rel=1e-10)


def test_tensors_match_arrays(torch):
    M, a, b = unequal_masses(20, 15, seed=7)
    lam = (0.5, INF)
    arrays = velmora.solve(M, a, b, reg=0.05, unbalanced=lam, tol=1e-11)
    tensors = velmora.solve(*(torch.tensor(x) for x in (M, a, b)), reg=0.05, unbalanced=torch.tensor(lam),
                            tol=1e-11)
    np.testing.assert_allclose(tensors.plan.numpy(), arrays.plan, rtol=1e-10, atol=1e-16)
    assert float(tensors.value) == pytest.approx(arrays.value, rel=1e-11)
    assert tensors.error <= 1e-11
    p = velmora.Problem(*(torch.tensor(x) for x in (M, a, b)), 0.05, unbalanced=lam)
    assert p.unbalanced == lam


def test_solve_sample_and_solve_batch():
    M, a, b = unequal_masses(12, 10, seed=8)
    rng = np.random.default_rng(9)
    X, Y = rng.random((12, 2)), rng.random((10, 2))
    one = velmora.solve_sample(X, Y, a, b, reg=0.1, unbalanced=0.5, tol=1e-11)
    direct = velmora.solve(velmora.cost_matrix(X, Y), a, b, reg=0.1, unbalanced=0.5, tol=1e-11)
    np.testing.assert_array_equal(one.plan, direct.plan)
    batch = velmora.solve_batch(np.stack([M, 2 * M]), reg=0.1, a=a, b=b, reg_type="KL", unbalanced=(0.5, 1.0),
                                tol=1e-10)
    for k, Mk in enumerate((M, 2 * M)):
        alone = velmora.solve(Mk, a, b, reg=0.1, unbalanced=(0.5, 1.0), tol=1e-10)
        np.testing.assert_array_equal(batch.plan[k], alone.plan)
        assert batch.value[k] == alone.value


@pytest.mark.parametrize("kwargs,error,match", [
    (dict(unbalanced=1.0, unbalanced_type="TV"), NotImplementedError, "unbalanced_type='TV'"),
    (dict(unbalanced=1.0, unbalanced_type="L2"), NotImplementedError, "only 'KL'"),
    (dict(unbalanced=1.0, reg=None), NotImplementedError, "exact unbalanced transport"),
    (dict(unbalanced=1.0, reg_type="entropy"), NotImplementedError, "reg_type='entropy'"),
    (dict(unbalanced=0.0), ValueError, "weights > 0"),
    (dict(unbalanced=(1.0, -2.0)), ValueError, "weights > 0"),
    (dict(unbalanced=math.nan), ValueError, "weights > 0"),
    (dict(unbalanced=(1.0, 2.0, 3.0)), ValueError, "one weight or a pair"),
    (dict(unbalanced="KL"), TypeError, "a number or a pair"),
])
def test_refused_calls(kwargs, error, match):
    M, a, b = unequal_masses(6, 5, seed=10)
    kwargs = {"reg": 0.1, **kwargs}
    with pytest.raises(error, match=match):
        velmora.solve(M, a, b, **kwargs)


def test_balanced_calls_keep_their_checks():
    """Without a relaxation, masses must still agree; an infinite weight on
    both sides is the balanced problem itself."""
    M, a, b = unequal_masses(8, 7, seed=11)
    with pytest.raises(ValueError, match="same total mass"):
        velmora.solve(M, a, b, reg=0.1)
    with pytest.raises(RuntimeError, match="same total mass"):
        velmora.Problem(M, a, b, 0.1)
    b1 = b / b.sum()
    both = velmora.solve(M, a, b1, reg=0.1, unbalanced=(INF, INF), tol=1e-11)
    plain = velmora.solve(M, a, b1, reg=0.1, tol=1e-11)
    np.testing.assert_array_equal(both.plan, plain.plan)
    with pytest.raises(ValueError, match="weights > 0"):
        velmora.Problem(M, a, b, 0.1, unbalanced=-1.0)
