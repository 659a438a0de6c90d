"""sinkhorn_bcd from NumPy: checks, conversions, options, report, and the
solution against an independent NumPy implementation."""

import math

import numpy as np
import pytest

from problems import point_cloud_problem
import reference
from velmora import _gpu_numpy

bcd = _gpu_numpy.numpy.sinkhorn_bcd


def assert_matches_reference(out, M, a, b, reg, **kw):
    niter, alpha, beta, plan = reference.sinkhorn_bcd(M, a, b, reg, **kw)
    n = M.shape[0]
    assert out["niter"] == niter
    np.testing.assert_allclose(out["dual"][:n], alpha, rtol=0, atol=1e-10)
    np.testing.assert_allclose(out["dual"][n:], beta, rtol=0, atol=1e-10)
    np.testing.assert_allclose(out["plan"], plan, rtol=1e-9, atol=1e-12)


# (n, m, reg, weights, seed): square, rectangular both ways, non-uniform
# weights, a single row and a single column.
REFERENCE_PROBLEMS = [
    (40, 40, 0.05, "uniform", 0),
    (30, 57, 0.02, "random", 1),
    (65, 9, 0.1, "random", 2),
    (1, 20, 0.05, "random", 3),
    (20, 1, 0.05, "random", 4),
    (1, 1, 0.1, "uniform", 5),
]


@pytest.mark.parametrize("n,m,reg,weights,seed", REFERENCE_PROBLEMS)
def test_matches_numpy_reference(n, m, reg, weights, seed):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights=weights)
    out = bcd(M, a, b, reg, tol=1e-8, max_iter=500)
    assert_matches_reference(out, M, a, b, reg, tol=1e-8, max_iter=500)
    assert out["niter"] < 500
    np.testing.assert_allclose(out["plan"].sum(axis=1), a, atol=1e-8)
    np.testing.assert_allclose(out["plan"].sum(axis=0), b, atol=1e-8)


def test_larger_problem_matches_reference(emulated):
    n, m = (96, 80) if emulated else (300, 250)
    M, a, b = point_cloud_problem(n, m, seed=11, weights="random")
    out = bcd(M, a, b, 0.01, tol=1e-7, max_iter=3000)
    assert_matches_reference(out, M, a, b, 0.01, tol=1e-7, max_iter=3000)


@pytest.mark.parametrize("max_iter", [0, -3, 1, 2])
def test_iteration_limits(max_iter):
    M, a, b = point_cloud_problem(12, 9, seed=6, weights="random")
    rng = np.random.default_rng(6)
    x0 = rng.normal(size=21) * 0.01
    out = bcd(M, a, b, 0.05, max_iter=max_iter, x0=x0)
    expected_iters = max(max_iter, 0)
    assert out["niter"] == expected_iters
    assert_matches_reference(out, M, a, b, 0.05, max_iter=max(max_iter, 0), x0=x0)
    if expected_iters == 0:
        # No update: the initial potentials come back and the plan is theirs.
        np.testing.assert_array_equal(out["dual"], x0)
        np.testing.assert_allclose(out["plan"], reference.plan(M, x0[:12], x0[12:], 0.05), rtol=1e-13)


def test_optimal_start_stops_at_second_iteration():
    M, a, b = point_cloud_problem(25, 30, seed=7)
    solved = bcd(M, a, b, 0.05, tol=1e-12, max_iter=5000)
    restarted = bcd(M, a, b, 0.05, tol=1e-6, x0=solved["dual"])
    assert restarted["niter"] == 2


def test_shifted_start_gives_same_plan_and_iterations():
    M, a, b = point_cloud_problem(33, 21, seed=8, weights="random")
    rng = np.random.default_rng(8)
    x0 = rng.normal(size=54) * 0.05
    k = 3.25
    shifted = x0.copy()
    shifted[:33] += k
    shifted[33:] -= k
    base = bcd(M, a, b, 0.02, x0=x0)
    moved = bcd(M, a, b, 0.02, x0=shifted)
    assert moved["niter"] == base["niter"]
    np.testing.assert_allclose(moved["plan"], base["plan"], rtol=1e-9, atol=1e-14)
    np.testing.assert_allclose(moved["dual"][:33], base["dual"][:33] + k, atol=1e-9)
    np.testing.assert_allclose(moved["dual"][33:], base["dual"][33:] - k, atol=1e-9)


def test_constant_added_to_cost_shifts_alpha_only():
    M, a, b = point_cloud_problem(15, 18, seed=9)
    base = bcd(M, a, b, 0.05, max_iter=7)
    moved = bcd(M + 2.0, a, b, 0.05, max_iter=7)
    np.testing.assert_allclose(moved["dual"][:15], base["dual"][:15] + 2.0, atol=1e-10)
    np.testing.assert_allclose(moved["dual"][15:], base["dual"][15:], atol=1e-10)
    np.testing.assert_allclose(moved["plan"], base["plan"], rtol=1e-9)


# ---------------------------------------------------------------- arguments

GOOD = point_cloud_problem(4, 3, seed=10)


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        # M 1-D fails first even though a and b are wrong too.
        ((np.ones(4), np.ones((4, 1)), np.ones(7)), {}, "M must be a 2D array"),
        ((np.ones((4, 3, 1)), GOOD[1], GOOD[2]), {}, "M must be a 2D array"),
        ((GOOD[0], GOOD[1][:, None], GOOD[2]), {}, "a and b must be 1D arrays"),
        ((GOOD[0], GOOD[1], GOOD[2][None, :]), {}, "a and b must be 1D arrays"),
        ((GOOD[0].T, GOOD[1], GOOD[2]), {},
         "Shape mismatch: M is [n x m], a should be length n, b should be length m"),
        ((GOOD[0], GOOD[1][:3], GOOD[2]), {},
         "Shape mismatch: M is [n x m], a should be length n, b should be length m"),
        # x0 is checked before any number is looked at.
        ((GOOD[0], -GOOD[1], GOOD[2]), {"x0": np.zeros(6)}, "x0 must be a 1D array of length n + m"),
        ((GOOD[0], GOOD[1], GOOD[2]), {"x0": np.zeros((1, 7))}, "x0 must be a 1D array of length n + m"),
    ],
)
def test_shape_errors_in_order(args, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        bcd(*args, 0.1, **kwargs)
    assert str(info.value) == message


def with_entry(arr, index, value):
    out = np.array(arr, dtype=float)
    out[index] = value
    return out


M0, A0, B0 = GOOD
BAD_NUMBERS = [
    ((np.zeros((0, 3)), np.zeros(0), B0, 0.1), "M must not be empty: n and m must both be at least 1"),
    ((np.zeros((4, 0)), A0, np.zeros(0), 0.1), "M must not be empty: n and m must both be at least 1"),
    ((M0, A0, B0, 0.0), "reg must be a finite number greater than 0"),
    ((M0, A0, B0, -1.0), "reg must be a finite number greater than 0"),
    ((M0, A0, B0, math.nan), "reg must be a finite number greater than 0"),
    ((M0, A0, B0, math.inf), "reg must be a finite number greater than 0"),
    ((M0, with_entry(A0, 1, -0.1), B0, 0.1), "a and b must contain only finite, non-negative weights"),
    ((M0, A0, with_entry(B0, 0, math.nan), 0.1), "a and b must contain only finite, non-negative weights"),
    ((M0, A0, with_entry(B0, 2, math.inf), 0.1), "a and b must contain only finite, non-negative weights"),
    ((M0, np.zeros(4), B0, 0.1), "a and b must each have at least one positive weight"),
    ((with_entry(M0, (1, 2), math.nan), A0, B0, 0.1),
     "M must not contain NaN or -inf (+inf is allowed and forbids a pair)"),
    ((with_entry(M0, (3, 0), -math.inf), A0, B0, 0.1),
     "M must not contain NaN or -inf (+inf is allowed and forbids a pair)"),
]


@pytest.mark.parametrize("args,message", BAD_NUMBERS)
def test_bad_numbers_and_empty_inputs_raise(args, message):
    with pytest.raises(RuntimeError) as info:
        bcd(*args)
    assert str(info.value) == message


def test_fully_forbidden_row_or_column_raises():
    message = "M forbids (+inf) every pair of a row or column with positive weight: no transport plan exists"
    M = M0.copy()
    M[1, :] = np.inf
    with pytest.raises(RuntimeError) as info:
        bcd(M, A0, B0, 0.1)
    assert str(info.value) == message
    M = M0.copy()
    M[:, 2] = np.inf
    with pytest.raises(RuntimeError) as info:
        bcd(M, A0, B0, 0.1)
    assert str(info.value) == message
    # Pairs that only meet zero weights do not count: column 2 reaches row 0,
    # which carries no mass, so column 2 is still cut off.
    M = M0.copy()
    M[1:, 2] = np.inf
    a = with_entry(A0, 0, 0.0)
    a /= a.sum()  # the masses stay equal
    with pytest.raises(RuntimeError) as info:
        bcd(M, a, B0, 0.1)
    assert str(info.value) == message
    # A forbidden row without mass is fine: it is not transported.
    M = M0.copy()
    M[1, :] = np.inf
    out = bcd(M, with_entry(A0, 1, 0.0) / (1 - A0[1]), B0, 0.1)
    assert (out["plan"][1] == 0).all() and np.isfinite(out["plan"]).all()


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_x0_raises(bad):
    with pytest.raises(RuntimeError) as info:
        bcd(M0, A0, B0, 0.1, x0=with_entry(np.zeros(7), 4, bad))
    assert str(info.value) == "x0 must contain only finite values where the weights are positive"


@pytest.mark.parametrize(
    "call",
    [
        lambda: bcd(M0, A0, B0, 0.1, max_iter=10.0),
        lambda: bcd(M0, A0, B0, 0.1, verbose=1.5),
        lambda: bcd(M0, A0, B0, "0.1"),
        lambda: bcd(object(), A0, B0, 0.1),
    ],
)
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_x0_of_strings_is_a_type_error():
    with pytest.raises(TypeError, match="x0 must be an array of real numbers"):
        bcd(M0, A0, B0, 0.1, x0=["a", "b"])


# -------------------------------------------------------------- conversions


def assert_same_result(out, base):
    assert out["niter"] == base["niter"]
    np.testing.assert_array_equal(out["plan"], base["plan"])
    np.testing.assert_array_equal(out["dual"], base["dual"])


def test_conversions_give_the_same_result():
    M, a, b = point_cloud_problem(9, 7, seed=12)
    Mi = np.rint(M * 10).astype(np.int64)
    x0 = np.random.default_rng(12).normal(size=16) * 0.01
    base = bcd(Mi.astype(float), a, b, 0.5, x0=x0)

    variants = [
        dict(M=Mi, a=a, b=b, x0=x0),                                    # integer M
        dict(M=Mi.tolist(), a=a.tolist(), b=b.tolist(), x0=x0.tolist()),  # lists
        dict(M=np.asfortranarray(Mi.astype(float)), a=a, b=b, x0=x0),    # column-major
        dict(M=np.ascontiguousarray(Mi.T.astype(float)).T, a=a, b=b, x0=x0),  # transposed view
        dict(M=Mi.astype(float), a=np.repeat(a, 2)[::2], b=b, x0=np.repeat(x0, 2)[::2]),  # strided
    ]
    for v in variants:
        out = bcd(v["M"], v["a"], v["b"], 0.5, x0=v["x0"])
        assert_same_result(out, base)


def test_unknown_keywords_are_ignored():
    M, a, b = point_cloud_problem(10, 11, seed=13)
    base = bcd(M, a, b, 0.05)
    for extra in ({"foo": 1}, {"density": 0.5}, {"shift": "not a number"}):
        out = bcd(M, a, b, 0.05, **extra)
        assert_same_result(out, base)


def test_defaults():
    M, a, b = point_cloud_problem(10, 8, seed=14)
    implicit = bcd(M, a, b, 0.05)
    explicit = bcd(M, a, b, 0.05, 1e-6, 1000, 0)
    assert implicit["niter"] == explicit["niter"]
    np.testing.assert_array_equal(implicit["plan"], explicit["plan"])


def test_results_are_new_arrays():
    M, a, b = point_cloud_problem(6, 5, seed=15)
    x0 = np.zeros(11)
    kept = [arr.copy() for arr in (M, a, b, x0)]
    out = bcd(M, a, b, 0.1, x0=x0)
    assert list(out) == ["niter", "plan", "dual"]
    assert isinstance(out["niter"], int)
    assert out["plan"].shape == (6, 5) and out["plan"].dtype == np.float64
    assert out["plan"].flags.c_contiguous
    assert out["dual"].shape == (11,) and out["dual"].dtype == np.float64
    for arr in (M, a, b, x0):
        assert not np.shares_memory(out["plan"], arr)
        assert not np.shares_memory(out["dual"], arr)
    out["plan"][:] = -1
    out["dual"][:] = -1
    for arr, orig in zip((M, a, b, x0), kept):
        np.testing.assert_array_equal(arr, orig)


# ------------------------------------------------- weights and costs at edges


def test_zero_weights_are_solved_on_the_support():
    M, a, b = point_cloud_problem(12, 10, seed=16, weights="random")
    a[[0, 5]] = 0.0
    b[7] = 0.0
    a /= a.sum()
    b /= b.sum()
    out = bcd(M, a, b, 0.05, max_iter=1000)
    rows, cols = a > 0, b > 0
    niter, alpha, beta, plan = reference.sinkhorn_bcd(M[rows][:, cols], a[rows], b[cols], 0.05)
    assert out["niter"] == niter < 1000
    np.testing.assert_allclose(out["plan"][np.ix_(rows, cols)], plan, rtol=1e-9, atol=1e-13)
    assert (out["plan"][~rows] == 0).all() and (out["plan"][:, ~cols] == 0).all()
    np.testing.assert_allclose(out["dual"][:12][rows], alpha, atol=1e-10)
    np.testing.assert_allclose(out["dual"][12:][cols], beta, atol=1e-10)
    assert np.isneginf(out["dual"][:12][~rows]).all() and np.isneginf(out["dual"][12:][~cols]).all()


def test_solution_with_zero_weights_restarts_from_its_own_dual():
    M, a, b = point_cloud_problem(9, 8, seed=19, weights="random")
    a[3] = 0.0
    b[[0, 6]] = 0.0
    first = bcd(M, a / a.sum(), b / b.sum(), 0.05, tol=1e-9, max_iter=5000)
    assert np.isneginf(first["dual"]).sum() == 3
    again = bcd(M, a / a.sum(), b / b.sum(), 0.05, tol=1e-6, x0=first["dual"])
    assert again["niter"] == 2
    np.testing.assert_allclose(again["plan"], first["plan"], rtol=1e-6, atol=1e-12)


def test_infinite_cost_forbids_a_pair():
    M, a, b = point_cloud_problem(8, 8, seed=17)
    M[2, 3] = np.inf
    out = bcd(M, a, b, 0.05)
    assert out["plan"][2, 3] == 0.0
    assert np.isfinite(out["dual"]).all()
    assert np.linalg.norm(out["plan"].sum(axis=1) - a) < 1e-6


# ------------------------------------------------------------------- report


def report_lines(capfd, *args, **kwargs):
    capfd.readouterr()
    out = bcd(*args, **kwargs)
    captured = capfd.readouterr()
    return out, captured.out.splitlines()


@pytest.mark.parametrize(
    "reg,tol,reg_text,tol_text",
    [(0.1, 1e-6, "0.1", "1e-06"), (1e6, 0.5, "1e+06", "0.5"), (0.0123456789, 1e-10, "0.0123457", "1e-10")],
)
def test_verbose_report_when_converged(capfd, reg, tol, reg_text, tol_text):
    M, a, b = point_cloud_problem(7, 5, seed=18)
    out, lines = report_lines(capfd, M, a, b, reg, tol=tol, max_iter=100000, verbose=1)
    assert out["niter"] < 100000
    assert lines == [
        "sinkhorn_bcd (CUDA implementation) completed",
        "Input shape: [7 x 5]",
        f"Regularization parameter: {reg_text}",
        f"Tolerance: {tol_text}",
        "Max iterations: 100000",
        f"Actual iterations: {out['niter']}",
    ]


def test_verbose_report_warns_exactly_at_max_iter(capfd):
    M, a, b = point_cloud_problem(7, 5, seed=18)
    out, lines = report_lines(capfd, M, a, b, 0.01, max_iter=3, verbose=2)
    assert len(lines) == 7
    assert lines[5] == "Actual iterations: 3"
    assert lines[6] == "Warning: Maximum iterations reached without convergence"
    # A run that converges at exactly the last permitted iteration warns too.
    converged = bcd(M, a, b, 0.1)["niter"]
    _, lines = report_lines(capfd, M, a, b, 0.1, max_iter=converged, verbose=1)
    assert lines[-1] == "Warning: Maximum iterations reached without convergence"
    _, lines = report_lines(capfd, M, a, b, 0.1, max_iter=converged + 1, verbose=1)
    assert len(lines) == 6


@pytest.mark.parametrize("verbose", [0, -1])
def test_quiet_levels_print_nothing(capfd, verbose):
    M, a, b = point_cloud_problem(7, 5, seed=18)
    _, lines = report_lines(capfd, M, a, b, 0.1, max_iter=3, verbose=verbose)
    assert lines == []


def test_module_docstrings():
    assert _gpu_numpy.__doc__ == "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)"
    assert _gpu_numpy.numpy.__doc__ == "Numpy interface."
    assert _gpu_numpy.tests.__doc__ == "Test functions."
    assert "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)" in bcd.__doc__
    assert bcd.__doc__.startswith("sinkhorn_bcd(M")
