"""POT's solver tests with Velmora's functions in place of POT's.

Loaded with ``-p pot_plugin`` on POT's ``test/test_solvers.py`` (from the
sdist of the installed POT; ``make test-pot`` fetches it). It supplies what
POT's own conftest would (the ``nx`` fixture over the NumPy and PyTorch
backends, ``pytest.skip_backend``) and, for each test:

* the test module's ``ot`` is a view of POT whose ``solve``,
  ``solve_sample`` and ``solve_batch`` are Velmora's; each call also runs
  POT's original on the same arguments, and when both succeed the plugin
  asserts that plan, value, value_linear, marginals and potentials agree
  (potentials in POT's units and up to the shift that leaves the plan
  unchanged). With relaxed marginals (``unbalanced=``) our value is held to
  the objective POT documents, <P, M> + reg KL(P | a b^T) + lambda KL(P 1 |
  a) + lambda KL(P^T 1 | b) with the generalised KL, evaluated at POT's
  plan: POT 0.9.7's own ``value`` drops the KL's mass terms, which makes it
  0 at every optimum with both marginals relaxed;
* the module's ``assert_allclose_sol``, which computes ``np.allclose`` but
  asserts nothing, is replaced by one that asserts, for every attribute on
  which POT's originals of the two results agree, that ours agree too.

At the end the outcomes are checked against ``expected_passes.txt``: an
expected pass that does not pass fails the run, and so does a failure for
any other reason than a NotImplementedError raised by Velmora (which names
what it does not do; those are reported as xfailed, with its message). ``--pot-record`` rewrites the file from the run.
"""

import inspect
import os
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import velmora

EXPECTED = Path(__file__).with_name("expected_passes.txt")
FUNCTIONS = ("solve", "solve_sample", "solve_batch")
RTOL, ATOL = 1e-5, 1e-8  # np.allclose's, what POT's helper computes


def pytest_addoption(parser):
    parser.addoption("--pot-record", action="store_true", help="rewrite expected_passes.txt from this run")


def pytest_configure(config):
    expected = os.environ.get("VELMORA_EXPECT_TARGET")
    if expected and velmora.TARGET != expected:
        raise pytest.UsageError(f"expected the {expected} build of velmora, imported {velmora.TARGET} from "
                                f"{velmora.__file__}")
    config.addinivalue_line("markers", "skip_backend(name, reason): skip the test for that backend")
    pytest.skip_backend = lambda name, reason="": pytest.mark.skip_backend(name, reason=reason)
    config._pot_state = State()


BACKENDS = ["numpy", "torch"]


@pytest.fixture(params=BACKENDS)
def nx(request):
    import ot

    for mark in request.node.iter_markers("skip_backend"):
        if mark.args and mark.args[0] == request.param:
            pytest.skip(mark.kwargs.get("reason") or f"skipped for {request.param}")
    return ot.backend.NumpyBackend() if request.param == "numpy" else ot.backend.TorchBackend()


# --- the view of POT the test module sees ------------------------------------------


def to_numpy(x):
    if x is None:
        return None
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(x, torch.Tensor):
        return x.detach().cpu().numpy()
    return np.asarray(x)


def plan_of(result):
    """A result's plan as an array: formed from the lazy plan of an online
    result (ours or POT's; the tests' problems are small)."""
    lazy = getattr(result, "lazy_plan", None)
    if lazy is not None:
        return to_numpy(lazy[:])
    return to_numpy(result.plan)


def attribute(result, attr):
    return plan_of(result) if attr == "plan" else to_numpy(getattr(result, attr))


# POT's tests of what POT does not implement, for calls velmora implements:
# their NotImplementedError is not raised. (test name, a fragment of the
# parameters' id)
IMPLEMENTED_BEYOND_POT = {("test_solve_sample_NotImplemented", "'lazy': True, 'reg': 1, 'unbalanced': 1")}


def _beyond_pot(item, excinfo):
    if excinfo is None or "DID NOT RAISE" not in str(excinfo.value):
        return False
    return any(item.originalname == test and fragment in item.name for test, fragment in IMPLEMENTED_BEYOND_POT)


class Calls:
    """The results of our functions in one test, each with POT's original
    (None when POT raised), kept alive for the test's length."""

    def __init__(self):
        self.originals = {}  # id(ours) -> (ours, original)
        self.count = 0

    def original(self, ours):
        entry = self.originals.get(id(ours))
        return entry[1] if entry is not None and entry[0] is ours else None


def centred_difference(ours, theirs, weights):
    """ours - theirs minus its weighted mean, on the support of weights."""
    d = ours - theirs
    keep = weights > 0
    d = d[keep]
    return d - np.average(d, weights=weights[keep]), float(np.average(ours[keep] - theirs[keep], weights=weights[keep]))


def generalised_kl(p, q):
    p, q = p.ravel(), q.ravel()
    positive = p > 0
    return float((p[positive] * np.log(p[positive] / q[positive])).sum() - p.sum() + q.sum())


def relaxed_objective(plan, M, a, b, reg, unbalanced):
    """The objective of the KL-relaxed problem at `plan` (one problem)."""
    lam_a, lam_b = velmora._pot_compat.relaxation("plugin", unbalanced) or (np.inf, np.inf)
    r, c = plan.sum(1), plan.sum(0)
    value = float(np.nansum(plan * M)) + reg * generalised_kl(plan, np.outer(a, b))
    value += 0.0 if np.isinf(lam_a) else lam_a * generalised_kl(r, a)
    return value + (0.0 if np.isinf(lam_b) else lam_b * generalised_kl(c, b))


def compare_with_original(name, ours, original, reg, M, unbalanced=None, a=None, b=None):
    """Our result against POT's on the same call."""
    exact = reg is None or reg == 0
    attrs = ("value", "value_linear", "marginal_a", "marginal_b") + (() if exact else ("plan",))
    for attr in attrs:
        mine, theirs = attribute(ours, attr), attribute(original, attr)
        if attr == "value" and unbalanced is not None and theirs is not None and theirs.ndim == 0:
            pplan = plan_of(original)
            n, m = pplan.shape
            wa = np.full(n, 1.0 / n) if a is None else to_numpy(a).astype(float)
            wb = np.full(m, 1.0 / m) if b is None else to_numpy(b).astype(float)
            theirs = np.asarray(relaxed_objective(pplan, M, wa, wb, float(reg), to_numpy(unbalanced)))
        if theirs is None:
            continue
        np.testing.assert_allclose(mine, theirs, rtol=RTOL, atol=ATOL,
                                   err_msg=f"velmora.{name}: {attr} differs from POT's")
    f, g = (to_numpy(p) for p in ours.potentials)
    pf, pg = (to_numpy(p) for p in original.potentials)
    plan, pplan = plan_of(ours), plan_of(original)
    if unbalanced is not None and f.ndim == 1:
        # A relaxed problem's potentials are unique; POT's relaxed solvers
        # give them without the weights' logs: (f - reg log a) / reg.
        n, m = plan.shape
        wa = np.full(n, 1.0 / n) if a is None else to_numpy(a).astype(float)
        wb = np.full(m, 1.0 / m) if b is None else to_numpy(b).astype(float)
        top = max(1.0, float(np.abs(pf).max()), float(np.abs(pg).max()))
        for mine, theirs, w in ((f, pf, wa), (g, pg, wb)):
            np.testing.assert_allclose((mine - reg * np.log(w)) / reg, theirs, rtol=0, atol=ATOL + RTOL * top,
                                       err_msg=f"velmora.{name}: potentials differ from POT's")
        return
    if f.ndim == 2:  # a batch: each problem on its own
        for i in range(f.shape[0]):
            compare_one(name, plan[i], f[i], g[i], pplan[i], pf[i], pg[i], reg, exact, M[i])
    else:
        compare_one(name, plan, f, g, pplan, pf, pg, reg, exact, M)


def compare_one(name, plan, f, g, pplan, pf, pg, reg, exact, M):
    a, b = plan.sum(1), plan.sum(0)
    top = max(1.0, float(np.abs(pf[a > 0]).max()), float(np.abs(pg[b > 0]).max()))
    tol = ATOL + RTOL * top
    if exact:
        # An exact problem may have many optimal plans and potentials. Ours
        # must be an optimal pair (feasible potentials, tight on the plan),
        # and equal POT's where POT's optimum is unique: its potentials when
        # its plan's support connects every row and column (every optimal
        # dual is tight there), its plan when no pair off its support is
        # tight.
        M = to_numpy(M)
        allowed = np.isfinite(M) & (a[:, None] > 0) & (b[None, :] > 0)
        reduced = np.where(allowed, M - f[:, None] - g[None, :], np.inf)
        assert reduced.min() >= -tol, f"velmora.{name}: potentials not feasible, {reduced.min():.3g}"
        assert np.abs(reduced[plan > 0]).max() <= tol, f"velmora.{name}: potentials not tight on the plan"
        # (POT's plans carry rounding noise of about 1e-17 off their support.)
        support = pplan > 1e-10 * pplan.sum()
        if connected(support[a > 0][:, b > 0]):
            check_potentials(name, f, g, pf, pg, a, b, 1.0, tol)
        theirs = np.where(allowed & ~support, M - pf[:, None] - pg[None, :], np.inf)
        if theirs.min() > 100 * tol:
            np.testing.assert_allclose(plan, pplan, rtol=RTOL, atol=ATOL,
                                       err_msg=f"velmora.{name}: plan differs from POT's unique optimum")
        return
    check_potentials(name, f, g, pf, pg, a, b, float(reg), tol)


def connected(support):
    """Whether the bipartite graph of a plan's support is connected."""
    from scipy.sparse import bmat, csr_matrix
    from scipy.sparse.csgraph import connected_components

    edges = csr_matrix(support.astype(float))
    graph = bmat([[None, edges], [edges.T, None]])
    return connected_components(graph, directed=False)[0] == 1


def check_potentials(name, f, g, pf, pg, a, b, scale, tol):
    """Ours (in the units of M: POT's times reg for entropic problems) equal
    POT's up to the shift (f + k, g - k) that leaves the plan unchanged."""
    df, kf = centred_difference(f / scale, pf, a)
    dg, kg = centred_difference(g / scale, pg, b)
    assert np.abs(df).max() <= tol and np.abs(dg).max() <= tol and abs(kf + kg) <= tol, (
        f"velmora.{name}: potentials differ from POT's beyond a shift: {np.abs(df).max():.3g}, "
        f"{np.abs(dg).max():.3g}, shift {kf:.3g} vs {-kg:.3g}")


def wrapper(name, real, calls):
    ours = getattr(velmora, name)

    def call(*args, **kwargs):
        calls.count += 1
        result = ours(*args, **kwargs)
        try:
            original = real(*args, **kwargs)
        except Exception:  # POT refuses the call: nothing to compare with
            original = None
        if original is not None:
            bound = inspect.signature(ours).bind(*args, **kwargs)
            bound.apply_defaults()
            given = bound.arguments
            if name == "solve_sample":
                M = velmora.cost_matrix(to_numpy(given["X_a"]), to_numpy(given["X_b"]), given["metric"])
            else:
                M = to_numpy(given["M"])
            compare_with_original(name, result, original, given["reg"], M, given.get("unbalanced"),
                                  given.get("a"), given.get("b"))
        calls.originals[id(result)] = (result, original)
        return result

    call.__name__ = name
    call.__doc__ = ours.__doc__
    return call


def strict_assert_allclose_sol(calls):
    attrs = ("value", "value_linear", "plan", "potential_a", "potential_b", "marginal_a", "marginal_b")

    def check(sol1, sol2):
        o1, o2 = calls.original(sol1), calls.original(sol2)
        if o1 is None or o2 is None:
            return  # POT's results, or ones POT has no original for: as POT's helper, nothing asserted
        for attr in attrs:
            t1, t2 = attribute(o1, attr), attribute(o2, attr)
            if t1 is None or t2 is None or t1.shape != t2.shape or not np.allclose(t1, t2, equal_nan=True):
                continue  # the comparison does not hold for POT either
            np.testing.assert_allclose(attribute(sol1, attr), attribute(sol2, attr), rtol=RTOL,
                                       atol=ATOL, equal_nan=True,
                                       err_msg=f"{attr}: POT's two results agree, velmora's do not")

    return check


@pytest.fixture(autouse=True)
def velmora_in_place_of_pot(request, monkeypatch):
    import ot

    calls = Calls()
    view = types.ModuleType("ot")
    view.__dict__.update({k: v for k, v in vars(ot).items() if k not in FUNCTIONS})
    view.__getattr__ = lambda attr: getattr(ot, attr)
    for name in FUNCTIONS:
        setattr(view, name, wrapper(name, getattr(ot, name), calls))
    module = request.module
    monkeypatch.setattr(module, "ot", view)
    if hasattr(module, "assert_allclose_sol"):
        monkeypatch.setattr(module, "assert_allclose_sol", strict_assert_allclose_sol(calls))
    request.node._pot_calls = calls
    yield


# --- outcomes --------------------------------------------------------------------------


class State:
    def __init__(self):
        self.passed, self.failed, self.skipped = set(), {}, set()
        self.calling = set()  # tests that called one of our functions


def _ours(excinfo):
    """Whether a failure is a NotImplementedError raised by Velmora."""
    if excinfo is None or not excinfo.errisinstance(NotImplementedError):
        return False
    return any("velmora" in str(entry.path) for entry in excinfo.traceback) and "velmora" in str(excinfo.value)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    state = item.config._pot_state
    calls = getattr(item, "_pot_calls", None)
    if calls is not None and calls.count:
        state.calling.add(item.nodeid)
    if report.when == "call" or (report.when == "setup" and not report.passed):
        if report.passed:
            state.passed.add(item.nodeid)
        elif report.skipped:
            state.skipped.add(item.nodeid)
        elif _beyond_pot(item, call.excinfo):
            # POT refuses the call; velmora solves it.
            state.failed[item.nodeid] = "beyond POT"
            report.outcome = "skipped"
            report.wasxfail = "velmora implements this call, which POT refuses"
        elif _ours(call.excinfo):
            # What velmora says it does not do: reported as an expected
            # failure, with its message (an expected pass among them still
            # fails the run, in pytest_sessionfinish).
            state.failed[item.nodeid] = "ours"
            report.outcome = "skipped"
            report.wasxfail = str(call.excinfo.value)
        else:
            state.failed[item.nodeid] = "other"


def _name(nodeid):
    return nodeid.split("::", 1)[1]


def pytest_sessionfinish(session, exitstatus):
    state = session.config._pot_state
    names = lambda ids: {_name(i) for i in ids}  # noqa: E731
    passed = names(state.passed)
    by_backend = {}
    ids = state.calling
    for backend in BACKENDS + ["none"]:
        by_backend[backend] = {
            "calling": sum(1 for i in ids if _tagged(i, backend)),
            "passed": sum(1 for i in ids & state.passed if _tagged(i, backend)),
            "skipped": sum(1 for i in ids & state.skipped if _tagged(i, backend)),
            "NotImplementedError of velmora (xfailed)": sum(1 for i, why in state.failed.items()
                                                        if why == "ours" and i in ids and _tagged(i, backend)),
            "failed otherwise": sum(1 for i, why in state.failed.items() if why == "other" and i in ids
                                 and _tagged(i, backend)),
        }
    session.config._pot_summary = by_backend
    problems = []
    if session.config.getoption("--pot-record"):
        EXPECTED.write_text("".join(f"{n}\n" for n in sorted(passed)))
    else:
        expected = set(EXPECTED.read_text().splitlines()) if EXPECTED.exists() else set()
        lost = sorted(expected - passed)
        if lost:
            problems.append(f"{len(lost)} expected passes did not pass: " + ", ".join(lost[:20]))
    other = sorted(_name(i) for i, why in state.failed.items() if why == "other")
    if other:
        problems.append(f"{len(other)} tests failed by other than a NotImplementedError of velmora's: "
                        + ", ".join(other[:20]))
    session.config._pot_problems = problems
    if problems:
        session.exitstatus = 1


def _tagged(nodeid, backend):
    bracket = nodeid[nodeid.find("["):] if "[" in nodeid else ""
    has = {b: (f"[{b}" in bracket or f"-{b}-" in bracket or f"-{b}]" in bracket) for b in BACKENDS}
    if backend == "none":
        return not any(has.values())
    return has[backend]


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    summary = getattr(config, "_pot_summary", None)
    if summary is None:
        return
    tr = terminalreporter
    tr.section("POT's solver tests with velmora's solve, solve_sample, solve_batch")
    for backend, counts in summary.items():
        tr.write_line(f"{backend:>6}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    for problem in config._pot_problems:
        tr.write_line("PROBLEM: " + problem, red=True)
