"""The schedule of reg in solve: stages from a larger reg down to reg, each
warm-started from the last one's potentials. Its result against the direct
solve of the same problem, the iteration budget over all stages, the
automatic rule and how to force or forbid it, relaxed marginals, zero
weights, forbidden pairs, potentials_init and tensors."""

import dataclasses
import math

import numpy as np
import pytest

import velmora
from problems import histogram_problem, point_cloud_problem

INF = math.inf
NEVER = dataclasses.replace(velmora.default_policy(), schedule_above=INF)
# The automatic rule on problems of any size.
ANY_SIZE = dataclasses.replace(velmora.default_policy(), schedule_min_entries=0)


def points(n=40, m=30, seed=3):
    return point_cloud_problem(n, m, seed=seed, weights="random")


def histograms(n=40, seed=2):
    return histogram_problem(n, seed=seed)


def relaxed(n=40, m=30, seed=5):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    return M, a, 1.3 * b


def full_error(P, a, b):
    return float(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b))


def stages_of(method):
    """The number of stages before the last that a result's method names (0:
    no schedule)."""
    if not method.startswith("schedule("):
        return 0
    return int(method.split(", ")[1].split(" stages")[0])


# (problem, reg, unbalanced)
CASES = [(points, 1e-3, None), (points, 1e-4, None), (histograms, 3e-4, None), (relaxed, 1e-3, (1.0, 0.5)),
         (relaxed, 3e-4, (INF, 0.2))]


@pytest.mark.parametrize("make, reg, unbalanced", CASES)
def test_schedule_meets_tol_and_matches_the_direct_solve(make, reg, unbalanced):
    M, a, b = make()
    tol = 1e-10
    res = velmora.solve(M, a, b, reg, tol=tol, method="schedule", unbalanced=unbalanced)
    direct = velmora.solve(M, a, b, reg, tol=tol, policy=NEVER, unbalanced=unbalanced)
    assert stages_of(res.method) >= 1 and stages_of(direct.method) == 0, (res.method, direct.method)
    assert res.status == "converged" and res.error <= tol, res
    if unbalanced is None:
        assert res.error == pytest.approx(full_error(res.plan, a, b), rel=1e-9, abs=1e-15)
    # The potentials in the units of M at the target reg: they form the plan.
    f, g = res.potentials
    np.testing.assert_allclose(np.exp((f[:, None] + g[None, :] - M) / reg), res.plan, rtol=1e-10, atol=1e-300)
    np.testing.assert_allclose(res.plan, direct.plan, rtol=1e-7, atol=1e-7 * direct.plan.max())
    assert res.value == pytest.approx(direct.value, rel=0, abs=1e-9)


def test_the_stages_are_geometric_from_a_fraction_of_the_cost_scale():
    policy = velmora.default_policy()
    for scale, reg, factor in [(1.0, 1e-4, math.sqrt(10.0)), (5.0, 1e-3, 2.0), (1.0, 1e-3, 10.0), (1.0, 3e-4, 4.0)]:
        p = dataclasses.replace(policy, schedule_factor=factor)
        regs = p.schedule(1000, 1000, scale, reg)
        assert regs[0] == pytest.approx(p.schedule_start * scale, rel=1e-12)
        steps = np.array(regs[1:] + (reg,))
        ratios = np.array(regs) / steps
        assert np.all(ratios > 1.0) and np.all(ratios <= factor * (1 + 1e-9)), (regs, ratios)
        np.testing.assert_allclose(ratios, ratios[0], rtol=1e-9)  # evenly spaced in log(reg)
        # The fewest stages the factor allows: one fewer would need a larger ratio.
        assert len(regs) == 1 or (regs[0] / reg) ** (1.0 / (len(regs) - 1)) > factor
    # The rule: size, scale / reg, and a start above reg.
    assert policy.schedule(1000, 1000, 1.0, 1e-3) and policy.schedule(500, 500, 1.0, 1e-3)
    assert not policy.schedule(250, 250, 1.0, 1e-3)  # too few entries
    assert policy.schedule(250, 250, 1.0, 1e-3, forced=True)
    assert not policy.schedule(1000, 1000, 1.0, 1.0 / policy.schedule_above)  # not above the ratio
    assert not policy.schedule(1000, 1000, 1.0, 1e-2, forced=True)  # the start is reg itself
    assert not policy.schedule(1000, 1000, INF, 1e-4, forced=True) and not policy.schedule(1000, 1000, 0.0, 1e-4)


@pytest.mark.parametrize("make", [points, histograms])
def test_max_iter_caps_all_stages_together(make):
    # Histograms at reg 1e-4: the potentials of the earlier stages' regs
    # overflow the plan at reg until one update at reg is made, so a budget
    # spent in them still ends with a finite plan at reg.
    M, a, b = make()
    full = velmora.solve(M, a, b, 1e-4, tol=1e-9, method="schedule")
    assert full.status == "converged" and stages_of(full.method) >= 2
    earlier = int(full.method.split(" it): ")[0].rsplit(", ", 1)[1])
    assert 0 < earlier < full.niter
    again = velmora.solve(M, a, b, 1e-4, tol=1e-9, method="schedule", max_iter=full.niter)
    assert again.status == "converged" and again.niter == full.niter
    # Short of the total, and within the earlier stages: the budget runs out.
    for max_iter in (full.niter - 1, earlier // 2, 1):
        short = velmora.solve(M, a, b, 1e-4, tol=1e-9, method="schedule", max_iter=max_iter)
        assert short.status == "max_iter" and short.niter <= max_iter, (max_iter, short)
        assert short.error > 1e-9 and short.error == pytest.approx(full_error(short.plan, a, b), rel=1e-9)


@pytest.mark.parametrize("reg, method, policy, scheduled, unbalanced", [
    (1e-3, None, None, False, None),  # fewer entries than schedule_min_entries
    (1e-3, None, ANY_SIZE, True, None),
    (1e-3, "auto", ANY_SIZE, True, None),
    (1e-3, None, dataclasses.replace(ANY_SIZE, schedule_above=INF), False, None),
    (1e-3, None, dataclasses.replace(ANY_SIZE, schedule_above=2000.0), False, None),
    (1e-4, None, dataclasses.replace(ANY_SIZE, schedule_above=2000.0), True, None),
    (1e-2, None, ANY_SIZE, False, None),  # its start is reg
    (1e-3, "schedule", None, True, None),
    (1e-3, "schedule", NEVER, True, None),
    (1e-3, "sinkhorn_epsilon_scaling", None, True, None),  # POT's name for it
    (1e-3, "sinkhorn_bcd", ANY_SIZE, False, None),
    (1e-3, "sinkhorn_splr", ANY_SIZE, False, None),
    # Relaxed marginals: automatically only with schedule_relaxed.
    (1e-3, None, ANY_SIZE, False, 0.5),
    (1e-3, None, dataclasses.replace(ANY_SIZE, schedule_relaxed=True), True, 0.5),
    (1e-3, "schedule", None, True, 0.5),
])
def test_forcing_and_forbidding(reg, method, policy, scheduled, unbalanced):
    M, a, b = points()
    res = velmora.solve(M, a, b, reg, tol=1e-9, method=method, policy=policy, unbalanced=unbalanced)
    assert res.status == "converged", res
    assert (stages_of(res.method) > 0) == scheduled, res.method
    if method in ("sinkhorn_bcd", "sinkhorn_splr"):
        assert res.method.startswith(method)


@pytest.mark.parametrize("method", ["schedule", "sinkhorn_epsilon_scaling"])
def test_the_schedule_is_entropic(method):
    M, a, b = points()
    for call in (lambda: velmora.solve(M, a, b, method=method), lambda: velmora.solve(M, a, b, reg=0, method=method),
                 lambda: velmora.solve_batch(M[None], None, method=method)):
        with pytest.raises(ValueError, match="entropic"):
            call()


def test_solve_sample_and_batch_take_the_schedule():
    M, a, b = points()
    X = np.random.default_rng(0).random((20, 2))
    Y = np.random.default_rng(1).random((25, 2))
    res = velmora.solve_sample(X, Y, reg=1e-3, method="schedule", tol=1e-9)
    direct = velmora.solve_sample(X, Y, reg=1e-3, tol=1e-9, policy=NEVER)
    assert stages_of(res.method) > 0 and res.status == "converged"
    np.testing.assert_allclose(res.plan, direct.plan, rtol=1e-6, atol=1e-7 * direct.plan.max())
    batch = velmora.solve_batch(np.stack([M, points(seed=4)[0]]), 1e-3, reg_type="KL",
                                method="schedule", tol=1e-9, max_iter=None)
    assert all(stages_of(text) > 0 for text in batch.method) and batch.status == ["converged"] * 2


def test_zero_weights_and_forbidden_pairs_through_the_schedule():
    M, a, b = points()
    a, b = a.copy(), b.copy()
    a[[0, 7]] = 0.0
    b[3] = 0.0
    a, b = a / a.sum(), b / b.sum()
    M = M.copy()
    M[1, 2] = M[5, 9] = INF
    M[0, :] = 50.0  # a row of zero weight: its costs are not the scale
    res = velmora.solve(M, a, b, 1e-3, tol=1e-10, method="schedule")
    direct = velmora.solve(M, a, b, 1e-3, tol=1e-10, policy=NEVER)
    scale = float(M[a > 0][:, b > 0][np.isfinite(M[a > 0][:, b > 0])].max())
    assert res.method.startswith(f"schedule({velmora.default_policy().schedule_start * scale:.3g} -> 0.001,")
    assert res.status == "converged"
    f, g = res.potentials
    assert np.all(np.isneginf(f[[0, 7]])) and np.isneginf(g[3]) and np.isfinite(f[a > 0]).all()
    assert res.plan[1, 2] == 0.0 and res.plan[5, 9] == 0.0
    np.testing.assert_allclose(res.plan, direct.plan, rtol=1e-7, atol=1e-7 * direct.plan.max())


def test_potentials_init_skips_the_schedule():
    M, a, b = points()
    start = velmora.solve(M, a, b, 1e-3, tol=1e-6, policy=NEVER)
    res = velmora.solve(M, a, b, 1e-3, tol=1e-10, potentials_init=start.potentials, policy=ANY_SIZE)
    cold = velmora.solve(M, a, b, 1e-3, tol=1e-10, policy=ANY_SIZE)
    assert stages_of(res.method) == 0 and stages_of(cold.method) > 0
    assert res.status == "converged" and res.niter < cold.niter
    with pytest.raises(ValueError, match="potentials_init"):
        velmora.solve(M, a, b, 1e-3, method="schedule", potentials_init=start.potentials)


def test_tensors_through_the_schedule():
    torch = pytest.importorskip("torch")
    M, a, b = points()
    res = velmora.solve(torch.tensor(M), torch.tensor(a), torch.tensor(b), 1e-3, tol=1e-10, method="schedule")
    ref = velmora.solve(M, a, b, 1e-3, tol=1e-10, method="schedule")
    assert isinstance(res.plan, torch.Tensor) and res.method == ref.method and res.status == "converged"
    np.testing.assert_allclose(res.plan.numpy(), ref.plan, rtol=1e-9, atol=1e-12 * ref.plan.max())
    f32 = velmora.solve(torch.tensor(M, dtype=torch.float32), torch.tensor(a, dtype=torch.float32),
                        torch.tensor(b, dtype=torch.float32), 1e-3, tol=1e-6, method="schedule")
    assert f32.plan.dtype == torch.float32 and f32.status == "converged" and stages_of(f32.method) > 0


@pytest.mark.parametrize("make, unbalanced", [(points, None), (relaxed, (0.5, 2.0))])
def test_the_start_at_the_next_reg_carries_f_minus_reg_log_a(make, unbalanced):
    from velmora._solve import _Ops, _Run, _stages

    M, a, b = make()
    a = a.copy()
    a[4] = 0.0  # a zero weight keeps its -inf
    if unbalanced is None:
        a /= a.sum()
        b = b / b.sum()
    r1, r2 = 3e-3, 1e-3
    policy = velmora.default_policy()
    def make_run(r, tol, caps, total, x0):
        return _Run(_Ops(M), M, a, b, r, tol, caps, total, x0, False, policy, unbalanced)

    x, used = _stages(_Ops(M), make_run, a, b, (r1,), r2, 1e-9, policy.caps(), INF, policy)
    stage = velmora.solve(M, a, b, r1, tol=policy.schedule_tol, policy=NEVER, unbalanced=unbalanced)
    assert sum(used.values()) == stage.niter
    n = M.shape[0]
    assert np.isneginf(x[4]) and np.isfinite(np.delete(x, 4)).all()
    # Back at r1, the start forms the stage's plan: x = f + r2 log(a) with
    # f = alpha - r1 log(a) (likewise for b).
    la = np.log(np.where(a > 0, a, 1.0))
    lb = np.log(b)
    alpha, beta = x[:n] - (r2 - r1) * la, x[n:] - (r2 - r1) * lb
    np.testing.assert_allclose(np.exp((alpha[:, None] + beta[None, :] - M) / r1), stage.plan, rtol=1e-8,
                               atol=1e-12 * stage.plan.max())
