"""POT's signatures, no-op values, NotImplementedError for what Velmora does
not do, and the result attributes POT's code reads."""

import inspect

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem

ot = pytest.importorskip("ot")


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


@pytest.mark.parametrize("name", ["solve", "solve_sample", "solve_batch"])
def test_pot_parameters_come_first_in_pots_order_with_pots_defaults(name):
    theirs = inspect.signature(getattr(ot, name)).parameters
    ours = inspect.signature(getattr(velmora, name)).parameters
    assert list(ours)[:len(theirs)] == list(theirs)
    for p in theirs.values():
        if name == "solve_sample" and p.name == "lazy":
            # None: online costs where the cost matrix would not fit.
            assert ours[p.name].default is None
            continue
        assert ours[p.name].default == p.default, p.name
    # Ours after them, as keywords with their old meanings.
    assert {"policy", "verbose"} <= set(ours)


def test_positional_calls_mean_what_they_mean_in_pot():
    M, a, b = point_cloud_problem(6, 5, seed=1, weights="random")
    # solve(M, a, b, reg, c, reg_type): c is the fifth.
    pos = velmora.solve(M, a, b, 0.1, None, "entropy")
    kw = velmora.solve(M, a, b, reg=0.1, reg_type="entropy")
    assert pos.value == kw.value and pos.reg_type == "entropy"
    # solve_batch(M, reg, a, b, max_iter, tol, method): POT's order.
    Ms = M[None]
    pos = velmora.solve_batch(Ms, 0.1, a, b, 50, 1e-7, "sinkhorn_bcd")
    assert pos.method == ["sinkhorn_bcd"] and pos.niter[0] <= 50


def test_solve_batch_defaults_are_pots():
    # reg_type "entropy", max_iter 1000, tol 1e-5: the values then differ
    # from a KL solve by reg * ln(n m)-ish terms; they must equal the entropy
    # solve's and POT's batch value.
    M, a, b = point_cloud_problem(9, 7, seed=2)
    batch = velmora.solve_batch(M[None], 0.1)
    alone = velmora.solve(M, reg=0.1, reg_type="entropy", tol=1e-5, max_iter=1000)
    assert batch.value[0] == alone.value and batch.reg_type == "entropy"
    assert batch.value[0] == pytest.approx(float(ot.solve_batch(M[None], 0.1).value[0]), rel=1e-4)
    assert batch.value[0] != pytest.approx(velmora.solve(M, reg=0.1).value, rel=1e-3)


@pytest.mark.parametrize("kwargs", [
    dict(c=None), dict(n_threads=4), dict(unbalanced=None), dict(unbalanced=None, unbalanced_type="TV"),
    dict(method="sinkhorn"), dict(method="sinkhorn_log"), dict(method="auto"), dict(plan_init=None),
    dict(grad="autodiff"),
], ids=str)
def test_no_op_values_change_nothing(kwargs):
    M, a, b = point_cloud_problem(8, 6, seed=3, weights="random")
    ref = velmora.solve(M, a, b, reg=0.05)
    res = velmora.solve(M, a, b, reg=0.05, **kwargs)
    np.testing.assert_array_equal(res.plan, ref.plan)
    assert res.method == ref.method and res.value == ref.value


@pytest.mark.parametrize("kwargs", [dict(lazy=False), dict(batch_size=None), dict(rank=3), dict(scaling=0.5),
                                    dict(X_init=None), dict(random_state=1), dict(debias=False),
                                    dict(n_projections=7), dict(projections=None), dict(scaler=None)], ids=str)
def test_solve_sample_no_op_values(kwargs):
    rng = np.random.default_rng(4)
    X, Y = rng.random((7, 2)), rng.random((5, 2))
    ref = velmora.solve_sample(X, Y, reg=0.1)
    assert velmora.solve_sample(X, Y, reg=0.1, **kwargs).value == ref.value


@pytest.mark.parametrize("call, words", [
    (lambda M: velmora.solve(M, reg=0.1, unbalanced=1.0, unbalanced_type="TV"), "unbalanced_type='TV'"),
    (lambda M: velmora.solve(M, unbalanced=(1.0, np.inf)), "exact unbalanced transport"),
    (lambda M: velmora.solve(M, reg=0.1, c=np.ones_like(M)), "c="),
    (lambda M: velmora.solve(M, reg=0.1, plan_init=np.ones_like(M)), "plan_init="),
    (lambda M: velmora.solve(M, reg=0.1, reg_type="L2"), "reg_type='L2'"),
    (lambda M: velmora.solve(M, reg=0.1, reg_type=(np.sum, np.sign)), "reg_type="),
    (lambda M: velmora.solve(M, reg=0.1, method="greenkhorn"), "method='greenkhorn'"),
    (lambda M: velmora.solve(M, reg=0.1, grad="last_step"), "grad='last_step'"),
    (lambda M: velmora.solve(M, max_iter=100), "max_iter=100 for exact"),
    (lambda M: velmora.solve(M, potentials_init=(np.zeros(4), np.zeros(3))), "potentials_init for exact"),
    (lambda M: velmora.solve_sample(np.ones((4, 2)), np.zeros((3, 2)), reg=0.1, lazy=True,
                                    metric="cityblock"), "lazy=True"),
    (lambda M: velmora.solve_sample(np.ones((4, 2)), np.zeros((3, 2)), debias=True), "debias=True"),
    (lambda M: velmora.solve_sample(np.ones((4, 2)), np.zeros((3, 2)), scaler=object()), "scaler="),
    (lambda M: velmora.solve_sample(np.ones((4, 2)), np.zeros((3, 2)), method="sliced"), "method='sliced'"),
    (lambda M: velmora.solve_batch(M[None], 0.1, method="proximal"), "method='proximal'"),
    (lambda M: velmora.solve_batch(M[None], 0.1, reg_type="L2"), "reg_type='L2'"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_what_velmora_does_not_do_raises_not_implemented_naming_it(call, words):
    M, _, _ = point_cloud_problem(4, 3)
    with pytest.raises(NotImplementedError, match=words.replace("(", r"\(").replace(")", r"\)")) as info:
        call(M)
    assert "velmora" in str(info.value)


@pytest.mark.parametrize("call", [
    lambda M: velmora.solve(M, reg=0.1, method="no such method"),
    lambda M: velmora.solve(M, method="no such method"),
    lambda M: velmora.solve(M, method="sinkhorn_bcd"),  # an entropic solver for the exact problem
    lambda M: velmora.solve(M, reg=0.1, grad="both"),
    lambda M: velmora.solve_sample(np.ones((4, 2)), np.zeros((3, 2)), method="no such method"),
])
def test_unknown_values_are_value_errors_as_in_pot(call):
    M, _, _ = point_cloud_problem(4, 3)
    with pytest.raises(ValueError, match="method|grad"):
        call(M)


def test_exact_batch_methods_name_the_exact_problem():
    Ms = np.stack([point_cloud_problem(5, 4, seed=s)[0] for s in range(2)])
    for method in ("auto", "proximal"):
        res = velmora.solve_batch(Ms, method=method)
        assert res.method == ["network_simplex" if velmora.TARGET != "cuda" else "network_simplex (on the host)"] * 2
        assert res.value[1] == pytest.approx(ot.emd2(np.full(5, 0.2), np.full(4, 0.25), Ms[1]), rel=1e-13)


@pytest.mark.parametrize("reg", [None, 0.1])
def test_result_has_pots_attributes(reg):
    M, a, b = point_cloud_problem(6, 5, seed=5, weights="random")
    res = velmora.solve(M, a, b, reg=reg)
    np.testing.assert_array_equal(res.sparse_plan.toarray(), res.plan)
    assert res.lazy_plan is None and res.value_quad is None and "LEMON" in res.citation
    assert type(res._backend).__name__ == "NumpyBackend"
    if reg is None:
        assert res.log["cost"] == res.value and res.log["support"] == int((res.plan > 0).sum())
    else:
        assert res.log is None
    with pytest.raises(NotImplementedError, match="a_to_b"):
        res.a_to_b
    batch = velmora.solve_batch(M[None], reg)
    np.testing.assert_array_equal(batch.sparse_plan[0].toarray(), batch.plan[0])


def test_result_attributes_on_tensors(torch):
    M, a, b = point_cloud_problem(6, 5, seed=6)
    res = velmora.solve(torch.tensor(M), reg=0.1)
    assert type(res._backend).__name__ == "TorchBackend"
    np.testing.assert_array_equal(res.sparse_plan.to_dense().numpy(), res.plan.numpy())


def test_autodiff_is_the_envelope_and_value_linear_carries_the_plan(torch):
    M, a, b = point_cloud_problem(6, 5, seed=7, weights="random")
    grads = {}
    for grad in ("autodiff", "envelope"):
        Mt, at = torch.tensor(M, requires_grad=True), torch.tensor(a, requires_grad=True)
        res = velmora.solve(Mt, at, torch.tensor(b), reg=0.1, grad=grad)
        res.value.backward()
        grads[grad] = (Mt.grad.clone(), at.grad.clone())
    assert all(torch.equal(x, y) for x, y in zip(grads["autodiff"], grads["envelope"]))
    # POT's autodiff gradient of value at convergence is the same.
    Mt, at = torch.tensor(M, requires_grad=True), torch.tensor(a, requires_grad=True)
    ot.solve(Mt, at, torch.tensor(b), reg=0.1, reg_type="entropy", grad="autodiff", max_iter=5000,
             tol=1e-12).value.backward()
    np.testing.assert_allclose(grads["envelope"][0].numpy(), Mt.grad.numpy(), atol=1e-8)
    # value_linear: d <P, M> / dM with the plan held fixed is the plan.
    Mt = torch.tensor(M, requires_grad=True)
    res = velmora.solve(Mt, reg=0.1)
    res.value_linear.backward()
    np.testing.assert_array_equal(Mt.grad.numpy(), res.plan.numpy())
    assert not velmora.solve(torch.tensor(M, requires_grad=True), reg=0.1, grad="detach").value_linear.requires_grad
