"""sinkhorn_splr from NumPy: the converged dual and plan against an
independent entropic optimum, candidate modes and pattern cycles, starts and
iteration limits, option processing, argument checks and the verbose reports."""

import math
import re

import numpy as np
import pytest

from problems import histogram_problem, point_cloud_problem
import reference
from velmora import _gpu_numpy

splr = _gpu_numpy.numpy.sinkhorn_splr

# Tests compare with the optimum to first order in the remaining gradient;
# the tolerances double precision can resolve are tested on their own below.
TOL = 1e-7


# ------------------------------------------------------------------ helpers


def uneven_problem(n, m, seed):
    """Point clouds with weights spread over about three orders of magnitude."""
    M, _, _ = point_cloud_problem(n, m, seed=seed)
    rng = np.random.default_rng(seed + 100)
    a = np.exp(rng.normal(0.0, 1.5, n))
    b = np.exp(rng.normal(0.0, 1.5, m))
    return M, a / a.sum(), b / b.sum()


def zero_weight_problem(n, m, seed):
    """Empty rows and columns, among them the last column, whose potential
    would otherwise be the one held at 0."""
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    a[[0, n // 2]] = 0.0
    b[[m // 3, m - 1]] = 0.0
    return M, a / a.sum(), b / b.sum()


def forbidden_pairs_problem(n, m, seed):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    rng = np.random.default_rng(seed)
    M[rng.random(M.shape) < 0.15] = np.inf
    M[np.arange(n), np.arange(n) % m] = 0.5  # every row and column keeps a pair
    M[np.arange(m) % n, np.arange(m)] = 0.5
    return M, a, b


def support(a, b):
    return a > 0, b > 0


def support_gradient(out, a, b):
    """The reduced gradient of the support problem, from the returned plan."""
    rows, cols = support(a, b)
    return reference.reduced_gradient(out["plan"][np.ix_(rows, cols)], a[rows], b[cols])


def reduced_hessian(P, reg):
    """(1/reg) [[diag(r), P], [P^T, diag(c)]] without the last column."""
    n = P.shape[0]
    H = np.diag(np.concatenate([P.sum(axis=1), P.sum(axis=0)[:-1]]))
    H[:n, n:] = P[:, :-1]
    H[n:, :n] = P[:, :-1].T
    return H / reg


def assert_entropic_optimum(out, M, a, b, reg, tol):
    """The returned dual and plan are the entropic optimum, up to what the
    remaining gradient explains.

    A dual x with reduced gradient g lies at x* + H^-1 g + O(|H^-1 g|^2 / reg)
    (H the reduced Hessian at the optimum x*), so the returned dual minus the
    reference must equal H^-1 g to within 1%; the plan must be that of the
    returned dual, hence the reference plan up to the matching factor."""
    n, m = M.shape
    assert list(out) == ["niter", "plan", "dual"]
    assert out["plan"].shape == (n, m) and out["dual"].shape == (n + m,)
    rows, cols = support(a, b)
    alpha, beta = out["dual"][:n], out["dual"][n:]

    # Rows and columns without mass: no plan entries, -inf potentials.
    assert (out["plan"][~rows] == 0).all() and (out["plan"][:, ~cols] == 0).all()
    assert np.isneginf(alpha[~rows]).all() and np.isneginf(beta[~cols]).all()
    # On the support: finite, the last potential held at 0, converged, and
    # the plan is that of the dual.
    Ms, alpha, beta = M[np.ix_(rows, cols)], alpha[rows], beta[cols]
    assert np.isfinite(alpha).all() and np.isfinite(beta).all()
    assert beta[-1] == 0.0
    g = support_gradient(out, a, b)
    assert np.linalg.norm(g) < tol
    np.testing.assert_allclose(out["plan"][np.ix_(rows, cols)], reference.plan(Ms, alpha, beta, reg),
                               rtol=1e-11, atol=1e-300)

    ref_plan, ref_alpha, ref_beta = reference.entropic_optimum(M, a, b, reg)
    err = np.concatenate([alpha - ref_alpha[rows], beta[:-1] - ref_beta[cols][:-1]])
    explained = np.linalg.solve(reduced_hessian(ref_plan[np.ix_(rows, cols)], reg), g)
    off = np.linalg.norm(err - explained)
    assert off <= 0.01 * np.linalg.norm(explained) + 1e-11, (
        f"dual off the optimum by {np.linalg.norm(err):.3g}, of which the gradient explains "
        f"{np.linalg.norm(explained):.3g}; unexplained {off:.3g}")
    worst = np.abs(err).max()
    np.testing.assert_allclose(out["plan"], ref_plan, rtol=np.expm1(2 * worst / reg) + 1e-11, atol=1e-300)


def identical(x, y):
    return (
        x["niter"] == y["niter"]
        and np.array_equal(x["plan"], y["plan"])
        and np.array_equal(x["dual"], y["dual"], equal_nan=True)
    )


# ------------------------------------------------- the entropic optimum


def _problem(kind, emulated):
    """(problem, reg, tol)."""
    if kind == "rectangular":
        return point_cloud_problem(30, 45, seed=1, weights="random"), 0.02, TOL
    if kind == "tall":
        return point_cloud_problem(45, 12, seed=2, weights="random"), 0.05, TOL
    if kind == "single row":
        return point_cloud_problem(1, 25, seed=3, weights="random"), 0.01, TOL
    if kind == "single column":
        return point_cloud_problem(25, 1, seed=4, weights="random"), 0.01, TOL
    if kind == "single entry":
        return point_cloud_problem(1, 1, seed=5), 0.1, TOL
    if kind == "2x2 small reg":
        # Curvature ~1/reg on a tiny problem: the objective resolves a
        # gradient of ~1e-7 at best.
        return uneven_problem(2, 2, seed=6), 1e-3, 1e-6
    if kind == "small reg, uneven weights":
        return uneven_problem(40, 40, seed=7), 1e-3, TOL
    if kind == "zero weights":
        return zero_weight_problem(20, 16, seed=8), 0.01, TOL
    if kind == "forbidden pairs":
        return forbidden_pairs_problem(24, 20, seed=9), 0.02, TOL
    if kind == "larger":
        n, m = (40, 36) if emulated else (150, 120)
        return point_cloud_problem(n, m, seed=10, weights="random"), 0.005, TOL
    raise ValueError(kind)


OPTIMUM_PROBLEMS = [
    "rectangular",
    "tall",
    "single row",
    "single column",
    "single entry",
    "2x2 small reg",
    "small reg, uneven weights",
    "zero weights",
    "forbidden pairs",
    "larger",
]


@pytest.mark.parametrize("kind", OPTIMUM_PROBLEMS)
def test_converges_to_entropic_optimum(kind, emulated):
    (M, a, b), reg, tol = _problem(kind, emulated)
    out = splr(M, a, b, reg, tol=tol, max_iter=1000)
    assert out["niter"] < 1000
    assert_entropic_optimum(out, M, a, b, reg, tol)


# Every way of producing the next iterate must lead to the same optimum:
# candidate modes (none, fixed sweeps, sweeps until the factorisation
# signals), a pattern refreshed and re-analysed every iteration, and the
# extreme densities and shifts.
SOLVER_OPTIONS = [
    {"candidate_sinkhorn_iter": 0},
    {"candidate_sinkhorn_iter": 3},
    {"candidate_sinkhorn_iter": -1},
    {"sparsity_pattern_cycle": 1},
    {"sparsity_pattern_cycle": 1, "candidate_sinkhorn_iter": -1},
    {"sparsity_pattern_cycle": 2, "candidate_sinkhorn_iter": 0},
    {"density": 1.0},
    {"density": 0.0},
    {"shift": 0.0, "candidate_sinkhorn_iter": 0},
]


@pytest.mark.parametrize("options", SOLVER_OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_every_mode_reaches_the_same_optimum(options, emulated):
    n = 32 if emulated else 60
    M, a, b = uneven_problem(n, n - 5, seed=11)
    out = splr(M, a, b, 0.005, tol=TOL, max_iter=1000, **options)
    assert 0 < out["niter"] < 1000
    assert_entropic_optimum(out, M, a, b, 0.005, TOL)


# ----------------------------------------------------- starts and limits


@pytest.mark.parametrize("max_iter", [0, -4])
def test_no_iteration_returns_the_cold_start(max_iter):
    M, a, b = uneven_problem(14, 11, seed=12)
    reg = 0.02
    out = splr(M, a, b, reg, max_iter=max_iter)
    assert out["niter"] == 0
    alpha, beta = out["dual"][:14], out["dual"][14:]
    np.testing.assert_array_equal(beta, 0.0)
    np.testing.assert_allclose(alpha, reference.optimal_alpha(M, np.zeros(11), a, reg), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(out["plan"], reference.plan(M, alpha, beta, reg), rtol=1e-12)
    # The exact alpha for beta = 0 reproduces the row weights.
    np.testing.assert_allclose(out["plan"].sum(axis=1), a, rtol=1e-12)


def shifted(x0, n):
    """x0 moved so that its last entry is 0: the same plan."""
    out = np.array(x0, dtype=float)
    out[:n] += x0[-1]
    out[n:] -= x0[-1]
    return out


def test_start_with_nonzero_last_entry_is_shifted():
    M, a, b = uneven_problem(18, 13, seed=13)
    reg = 0.02
    x0 = np.random.default_rng(13).normal(size=31) * 0.05
    x0[-1] = 0.37
    # Without iterations the start comes back moved by its last entry.
    start = splr(M, a, b, reg, max_iter=0, x0=x0)
    assert start["niter"] == 0
    np.testing.assert_array_equal(start["dual"], shifted(x0, 18))
    np.testing.assert_allclose(start["plan"], reference.plan(M, x0[:18], x0[18:], reg), rtol=1e-12)
    # With iterations it reaches the optimum, last entry 0.
    out = splr(M, a, b, reg, tol=TOL, x0=x0)
    assert_entropic_optimum(out, M, a, b, reg, TOL)


@pytest.mark.parametrize("kind", ["reference optimum", "own solution with zero weights"])
def test_start_that_meets_tol_returns_at_once(kind):
    if kind == "reference optimum":
        M, a, b = uneven_problem(20, 17, seed=14)
        _, alpha, beta = reference.entropic_optimum(M, a, b, 0.01)
        x0 = np.concatenate([alpha + 1.5, beta - 1.5])  # non-zero last entry
    else:
        M, a, b = zero_weight_problem(20, 17, seed=14)
        x0 = splr(M, a, b, 0.01, tol=TOL)["dual"]
        assert np.isneginf(x0).sum() == 4
    out = splr(M, a, b, 0.01, tol=1e-7, x0=x0)
    assert out["niter"] == 0
    np.testing.assert_array_equal(out["dual"], shifted(x0, 20) if kind == "reference optimum" else x0)
    np.testing.assert_allclose(out["plan"], reference.plan(M, x0[:20], x0[20:], 0.01), rtol=1e-11, atol=1e-300)
    assert np.linalg.norm(support_gradient(out, a, b)) < 1e-7


@pytest.mark.parametrize("max_iter", [1, 2, 5])
def test_stops_at_max_iter(max_iter):
    M, a, b = uneven_problem(25, 22, seed=15)
    out = splr(M, a, b, 1e-3, tol=1e-14, max_iter=max_iter)
    assert out["niter"] == max_iter
    n = 25
    # Whatever the iterate, it is returned normalised with its own plan.
    assert out["dual"][-1] == 0.0
    np.testing.assert_allclose(out["plan"], reference.plan(M, out["dual"][:n], out["dual"][n:], 1e-3), rtol=1e-11)
    # The iterations have lowered the objective below the cold start's.
    cold = splr(M, a, b, 1e-3, max_iter=0)
    f = lambda o: reference.dual_objective(M, a, b, o["dual"][:n], o["dual"][n:], 1e-3)
    assert f(out) < f(cold)


# ------------------------------------------------------------- options


def _option_problem():
    return point_cloud_problem(40, 36, seed=16, weights="random"), 0.01


DEFAULTS = {"density": 10.0 / 36, "shift": 0.001, "sparsity_pattern_cycle": 30, "candidate_sinkhorn_iter": 3}


@pytest.mark.parametrize(
    "given,same_as",
    [
        ({}, DEFAULTS),
        ({"density": 2.0}, {"density": 1.0}),
        ({"density": -1.0}, {"density": 0.0}),
        ({"shift": -0.5}, {"shift": 0.0}),
        ({"density": math.nan}, {"density": 0.0}),
        ({"shift": math.nan}, {"shift": 0.0}),
        ({"foo": 1, "x1": "not an option"}, {}),
    ],
    ids=["defaults", "density>1", "density<0", "shift<0", "density nan", "shift nan", "unknown keys"],
)
def test_option_values_act_as_their_processed_value(given, same_as):
    (M, a, b), reg = _option_problem()
    expected = splr(M, a, b, reg, tol=TOL, **same_as)
    repeat = splr(M, a, b, reg, tol=TOL, **same_as)
    out = splr(M, a, b, reg, tol=TOL, **given)
    assert out["niter"] < 1000
    if identical(expected, repeat):
        assert identical(out, expected)
    else:
        # Runs are not bit-reproducible on this target: both must still be
        # the same optimum.
        assert_entropic_optimum(out, M, a, b, reg, TOL)
    assert_entropic_optimum(expected, M, a, b, reg, TOL)


def test_options_reach_the_core():
    # Guards the test above against options that are silently dropped: on a
    # reproducible target each of these values changes the run.
    (M, a, b), reg = _option_problem()
    variants = [{}, {"density": 1.0}, {"density": 0.0}, {"shift": 0.0}, {"sparsity_pattern_cycle": 2}]
    runs = [splr(M, a, b, reg, tol=TOL, **v) for v in variants]
    if not identical(runs[0], splr(M, a, b, reg, tol=TOL)):
        pytest.skip("runs are not bit-reproducible on this target")
    for i in range(len(runs)):
        for j in range(i):
            assert not identical(runs[i], runs[j]), (variants[i], variants[j])


@pytest.mark.parametrize("cycle", [0, -1, -30])
def test_pattern_cycle_below_one_raises(cycle):
    M, a, b = point_cloud_problem(5, 4, seed=17)
    with pytest.raises(RuntimeError) as info:
        splr(M, a, b, 0.1, sparsity_pattern_cycle=cycle)
    assert str(info.value) == "sparsity_pattern_cycle must be at least 1"


@pytest.mark.parametrize(
    "options",
    [{"density": "dense"}, {"shift": "small"}, {"sparsity_pattern_cycle": 2.5}, {"candidate_sinkhorn_iter": 1.5},
     {"density": None}],
)
def test_option_cast_errors_raise(options):
    M, a, b = point_cloud_problem(5, 4, seed=17)
    with pytest.raises(RuntimeError):
        splr(M, a, b, 0.1, **options)


# ----------------------------------------------- argument checks (as bcd)


def with_entry(arr, index, value):
    out = np.array(arr, dtype=float)
    out[index] = value
    return out


M0, A0, B0 = point_cloud_problem(4, 3, seed=18)
FORBIDDEN = "M forbids (+inf) every pair of a row or column with positive weight: no transport plan exists"
NOT_FINITE_M = "M must not contain NaN or -inf (+inf is allowed and forbids a pair)"
BAD_WEIGHTS = "a and b must contain only finite, non-negative weights"
BAD_REG = "reg must be a finite number greater than 0"


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((np.ones(4), A0, B0, 0.1), {}, "M must be a 2D array"),
        ((M0, A0[:, None], B0, 0.1), {}, "a and b must be 1D arrays"),
        ((M0.T, A0, B0, 0.1), {}, "Shape mismatch: M is [n x m], a should be length n, b should be length m"),
        ((M0, A0, B0, 0.1), {"x0": np.zeros(6)}, "x0 must be a 1D array of length n + m"),
        ((np.zeros((0, 3)), np.zeros(0), B0, 0.1), {}, "M must not be empty: n and m must both be at least 1"),
        ((M0, A0, B0, 0.0), {}, BAD_REG),
        ((M0, A0, B0, math.nan), {}, BAD_REG),
        ((M0, A0, B0, -math.inf), {}, BAD_REG),
        ((M0, with_entry(A0, 2, -0.1), B0, 0.1), {}, BAD_WEIGHTS),
        ((M0, A0, with_entry(B0, 1, math.inf), 0.1), {}, BAD_WEIGHTS),
        ((M0, A0, np.zeros(3), 0.1), {}, "a and b must each have at least one positive weight"),
        ((with_entry(M0, (0, 1), math.nan), A0, B0, 0.1), {}, NOT_FINITE_M),
        ((with_entry(M0, (2, 2), -math.inf), A0, B0, 0.1), {}, NOT_FINITE_M),
        ((with_entry(M0, (1, slice(None)), math.inf), A0, B0, 0.1), {}, FORBIDDEN),
        ((with_entry(M0, (slice(None), 0), math.inf), A0, B0, 0.1), {}, FORBIDDEN),
        ((M0, A0, B0, 0.1), {"x0": with_entry(np.zeros(7), 5, math.nan)},
         "x0 must contain only finite values where the weights are positive"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        splr(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: splr(M0, A0, B0, 0.1, max_iter=10.0),
        lambda: splr(M0, A0, B0, "0.1"),
        lambda: splr(object(), A0, B0, 0.1),
    ],
)
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_non_finite_start_outside_the_support_is_accepted():
    a = with_entry(A0, 1, 0.0)
    a /= a.sum()
    x0 = with_entry(np.zeros(7), 1, -math.inf)
    out = splr(M0, a, B0, 0.1, tol=TOL, x0=x0)
    assert_entropic_optimum(out, M0, a, B0, 0.1, TOL)


def test_module_entry():
    assert "Sinkhorn SPLR algorithm (CUDA implementation)" in splr.__doc__
    assert splr.__doc__.startswith("sinkhorn_splr(M")


# ------------------------------------------------------------------ reports

NUM = r"(-?(?:inf|nan|\d+(?:\.\d+)?(?:e[+-]\d\d+)?))"
ITER_LINE = re.compile(rf"iter = (\d+), objval = {NUM}, \|\|grad\|\| = {NUM}")
RULE = "=" * 59


def head(title):
    return title.ljust(59, "-")


def run_report(capfd, *args, **kwargs):
    capfd.readouterr()
    out = splr(*args, **kwargs)
    captured = capfd.readouterr()
    return out, captured.out.split("\n")


def front_end_report(n, m, reg_text, tol_text, max_iter, niter):
    lines = [
        "sinkhorn_splr (CUDA implementation) completed",
        f"Input shape: [{n} x {m}]",
        f"Regularization parameter: {reg_text}",
        f"Tolerance: {tol_text}",
        f"Max iterations: {max_iter}",
        f"Actual iterations: {niter}",
    ]
    if niter == max_iter:
        lines.append("Warning: Maximum iterations reached without convergence")
    return lines + [""]  # the last line ends with a newline too


class Lines:
    """Reads a report line by line."""

    def __init__(self, lines):
        self.lines, self.pos = lines, 0

    def peek(self):
        return self.lines[self.pos] if self.pos < len(self.lines) else None

    def take(self, pattern=None, exact=None):
        line = self.peek()
        assert line is not None, f"report ended early, expected {pattern or exact!r}"
        self.pos += 1
        if exact is not None:
            assert line == exact, f"line {self.pos}: {line!r} != {exact!r}"
            return line
        match = re.fullmatch(pattern, line)
        assert match, f"line {self.pos}: {line!r} does not match {pattern!r}"
        return match.groups()

    def rest(self):
        return self.lines[self.pos:]


def read_iteration_line(lines, k):
    it, objval, gnorm = lines.take(ITER_LINE.pattern)
    assert int(it) == k
    return float(objval), float(gnorm)


@pytest.mark.parametrize("max_iter", [1000, 3])
def test_verbose_1_prints_iteration_lines_then_the_report(capfd, max_iter):
    M, a, b = uneven_problem(20, 15, seed=19)
    reg, tol = 0.01, 1e-7
    out, raw = run_report(capfd, M, a, b, reg, tol=tol, max_iter=max_iter, verbose=1)
    lines = Lines(raw)
    niter = out["niter"]
    converged = niter < max_iter
    assert converged == (max_iter == 1000)
    # One line per iteration, plus the iterate the run stops at when it
    # converged (a run stopped by max_iter prints no line for its last iterate).
    gnorms = []
    for k in range(niter + converged):
        objval, gnorm = read_iteration_line(lines, k)
        gnorms.append(gnorm)
        if k == 0:  # the cold start, printed to six digits
            beta = np.zeros(15)
            alpha = reference.optimal_alpha(M, beta, a, reg)
            start_gnorm = np.linalg.norm(reference.reduced_gradient(reference.plan(M, alpha, beta, reg), a, b))
            assert objval == pytest.approx(reference.dual_objective(M, a, b, alpha, beta, reg), rel=1e-5)
            assert gnorm == pytest.approx(start_gnorm, rel=1e-5)
    assert all(g >= tol for g in gnorms[:niter])
    if converged:
        assert gnorms[-1] < tol
        last = reference.dual_objective(M, a, b, out["dual"][:20], out["dual"][20:], reg)
        assert objval == pytest.approx(last, rel=1e-5)
    assert lines.rest() == front_end_report(20, 15, "0.01", "1e-07", max_iter, niter)


@pytest.mark.parametrize("verbose", [0, -1])
def test_quiet_levels_print_nothing(capfd, verbose):
    M, a, b = uneven_problem(8, 7, seed=20)
    _, raw = run_report(capfd, M, a, b, 0.05, max_iter=4, verbose=verbose)
    assert raw == [""]


def test_report_for_a_start_that_needs_no_iteration(capfd):
    M, a, b = uneven_problem(8, 7, seed=20)
    out, raw = run_report(capfd, M, a, b, 0.05, max_iter=0, verbose=1)
    # No iteration line at all, and niter == max_iter warns.
    assert raw == front_end_report(8, 7, "0.05", "1e-06", 0, 0)
    x0 = splr(M, a, b, 0.05, tol=TOL)["dual"]
    out, raw = run_report(capfd, M, a, b, 0.05, x0=x0, verbose=1)
    lines = Lines(raw)
    _, gnorm = read_iteration_line(lines, 0)
    assert gnorm < 1e-6 and out["niter"] == 0
    assert lines.rest() == front_end_report(8, 7, "0.05", "1e-06", 1000, 0)


NUM_RE = NUM[1:-1]  # without the group


def read_candidate_block(lines):
    lines.take(exact=head("[sinkhorn] "))
    objfn, objfn_bcd = map(float, lines.take(rf"║ objfn = ({NUM_RE}), objfn_bcd = ({NUM_RE})"))
    gnorm, gnorm_bcd = map(float, lines.take(rf"║ gnorm = ({NUM_RE}), gnorm_bcd = ({NUM_RE})"))
    (use,) = lines.take(r"║ use_sinkhorn_iter = ([01])")
    lines.take(exact=RULE)
    use = use == "1"
    # The adoption rule, read from the printed values: a lower objective and
    # a gradient norm below 10 times the current one. Six printed digits can
    # hide a strict inequality, never reverse it.
    if use:
        assert objfn >= objfn_bcd and gnorm_bcd <= 10 * gnorm * (1 + 2e-5)
    else:
        assert math.isnan(objfn_bcd) or math.isnan(gnorm_bcd) or objfn <= objfn_bcd or gnorm_bcd >= 10 * gnorm * (1 - 2e-5)
    return (objfn_bcd if use else objfn), (gnorm_bcd if use else gnorm)


def read_search_direc_block(lines, analyze):
    lines.take(exact=head("[search_direc_timing]"))
    reorder, symfac = map(float, lines.take(rf"║ reorder = ({NUM_RE}), symfac = ({NUM_RE})"))
    times = [reorder, symfac]
    times += map(float, lines.take(rf"║ factorize = ({NUM_RE}), solve = ({NUM_RE})"))
    times += map(float, lines.take(rf"║ low_rank = ({NUM_RE}), scaling = ({NUM_RE})"))
    lines.take(exact=RULE)
    assert all(t >= 0 for t in times)
    if not analyze:
        assert reorder == 0 and symfac == 0


def read_low_rank_and_timing_blocks(lines, k, cycle):
    lines.take(exact=head("[lowrank]"))
    ys, yy = map(float, lines.take(rf"║ ys = ({NUM_RE}), yy = ({NUM_RE})"))
    assert yy >= 0
    low_rank, analyze, update = map(int, lines.take(r"║ low_rank = ([01]), analyze = ([01]), update = ([01])"))
    assert analyze == (k % cycle == 0)
    assert update == (k % cycle == cycle - 1)
    # No correction from the first iteration (there is no previous step);
    # later ones use it exactly when ys > 1e-6 yy (up to the printed digits).
    if k == 0:
        assert low_rank == 0
    elif low_rank:
        assert ys > 0 and ys >= 1e-6 * yy * (1 - 2e-5)
    else:
        assert ys <= 1e-6 * yy * (1 + 2e-5)
    lines.take(exact=RULE)
    lines.take(exact=head("[timing]"))
    times = list(map(float, lines.take(rf"║ low_rank = ({NUM_RE}), search_direc = ({NUM_RE})")))
    times += map(float, lines.take(rf"║ line_search = ({NUM_RE})"))
    times += map(float, lines.take(rf"║ grad = ({NUM_RE}), sphess = ({NUM_RE})"))
    assert all(t >= 0 for t in times)
    lines.take(exact=RULE)
    lines.take(exact="")


@pytest.mark.parametrize(
    "verbose,cycle,candidate",
    [(2, 2, 3), (2, 3, 0), (2, 1, -1), (3, 2, -1), (3, 3, 3), (3, 1, 0)],
)
def test_detailed_reports(capfd, verbose, cycle, candidate):
    M, a, b = uneven_problem(20, 15, seed=21)
    reg, tol = 0.005, 1e-7
    out, raw = run_report(
        capfd, M, a, b, reg, tol=tol, verbose=verbose, sparsity_pattern_cycle=cycle, candidate_sinkhorn_iter=candidate
    )
    niter = out["niter"]
    assert 2 * cycle < niter < 1000  # enough iterations to see the cycle
    lines = Lines(raw)
    candidates = 0
    objval, gnorm = read_iteration_line(lines, 0)
    for k in range(niter):
        analyze = k % cycle == 0
        if verbose >= 3:
            read_search_direc_block(lines, analyze)
        expected = None
        if analyze and candidate != 0:
            # The candidate block appears exactly in the re-analysing
            # iterations, and the iterate it keeps starts the next one.
            expected = read_candidate_block(lines)
            candidates += 1
        read_low_rank_and_timing_blocks(lines, k, cycle)
        objval, gnorm = read_iteration_line(lines, k + 1)
        if expected is not None:
            assert objval == pytest.approx(expected[0], rel=2e-5, abs=1e-12)
            assert gnorm == pytest.approx(expected[1], rel=2e-5)
    assert gnorm < tol
    assert candidates == (0 if candidate == 0 else -(-niter // cycle))
    assert lines.rest() == front_end_report(20, 15, "0.005", "1e-07", 1000, niter)


def test_non_finite_objective_returns_the_last_finite_iterate():
    # A column whose costs are far above the others, no diagonal shift and no
    # kept plan entries: the first Newton step on its potential is huge, every
    # trial overflows, and the step kept for recomputation gives a NaN
    # objective. The run must hand back the last iterate with a finite one
    # (here the start) and its plan, not NaN.
    M = np.array([[5.0, 0.1, 0.0], [5.0, 0.0, 0.1], [5.0, 0.1, 0.2]])
    a = b = np.full(3, 1 / 3)
    # It says so: a warning with the iteration, and the gradient norm of the
    # iterate returned.
    with pytest.warns(RuntimeWarning, match=r"^sinkhorn_splr: the objective is not finite at iteration 1; the last "
                                            r"iterate with a finite objective is returned, with gradient norm "
                                            r"(\S+) \(tol = 1e-09\)") as caught:
        out = splr(M, a, b, 0.002, tol=1e-9, max_iter=4, shift=0.0, density=0.0)
    start = splr(M, a, b, 0.002, max_iter=0, shift=0.0, density=0.0)
    gnorm = float(re.search(r"gradient norm (\S+) ", str(caught[0].message)).group(1))
    assert gnorm == pytest.approx(reduced_gradient_norm(start["plan"], a, b), rel=1e-5)
    assert np.isfinite(out["dual"]).all() and np.isfinite(out["plan"]).all()
    np.testing.assert_array_equal(out["dual"], start["dual"])
    np.testing.assert_array_equal(out["plan"], start["plan"])


# ------------------------------------------------------- precision limit


def reduced_gradient_norm(P, a, b):
    return math.hypot(np.linalg.norm(P.sum(1) - a), np.linalg.norm(P.sum(0)[:-1] - b[:-1]))


def full_marginal_error(P, a, b):
    return float(np.linalg.norm(P.sum(1) - a) + np.linalg.norm(P.sum(0) - b))


# (problem, reg, tol): near the optimum the decrease of a step falls below the
# objective's rounding; the search then judges steps by their derivatives.
PRECISION_CASES = {
    "points 150 x 150": (lambda: point_cloud_problem(150, 150, seed=0), 2e-3, 1e-12),
    "points 400 x 300": (lambda: point_cloud_problem(400, 300, seed=0), 5e-3, 1e-12),
    "histograms 120": (lambda: histogram_problem(120, seed=3), 1e-3, 1e-11),
    "points 40 x 30": (lambda: point_cloud_problem(40, 30, seed=4, weights="random"), 1e-2, 1e-13),
}
EMULATED_PRECISION_CASES = {"points 40 x 30"}


@pytest.mark.parametrize("case", PRECISION_CASES)
def test_reaches_tolerances_double_precision_resolves(case, emulated, recwarn):
    if emulated and case not in EMULATED_PRECISION_CASES:
        pytest.skip("large for the emulator")
    make, reg, tol = PRECISION_CASES[case]
    M, a, b = make()
    out = splr(M, a, b, reg, tol=tol, max_iter=1500)
    assert out["niter"] < 1500
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    assert reduced_gradient_norm(out["plan"], a, b) < 2 * tol
    # The last column is not in the reduced gradient; its error is minus the
    # sum of the others, and the full marginal error stays close to tol.
    assert full_marginal_error(out["plan"], a, b) < 100 * tol


def test_unreachable_tol_ends_at_the_limit_with_a_warning(emulated, capfd):
    n, m = (30, 20) if emulated else (150, 150)
    M, a, b = point_cloud_problem(n, m, seed=5)
    with pytest.warns(RuntimeWarning, match=r"gradient norm stopped falling at (\S+), above tol = 1e-16") as caught:
        out = splr(M, a, b, 2e-3, tol=1e-16, max_iter=3000, verbose=1)
    assert out["niter"] < 1500
    reached = float(re.search(r"stopped falling at (\S+),", str(caught[0].message)).group(1))
    assert 1e-16 <= reached < 1e-12
    # The returned iterate is the one the warning speaks of.
    assert reduced_gradient_norm(out["plan"], a, b) < 10 * reached + 1e-15
    report = capfd.readouterr().out
    assert "Warning: stopped at the precision limit" in report
    assert "Maximum iterations reached" not in report

