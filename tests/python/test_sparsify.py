"""The plan / sparsification / CSR test entry against a NumPy reference.

The reference evaluates the dense plan T_ij = exp((alpha_i + beta_j - M_ij) / reg),
the dual objective and the reduced gradient, and builds the shifted sparse
Hessian (lower triangle over alpha_0..alpha_{n-1}, beta_0..beta_{m-2}) from
the Ks largest plan entries of the first m - 1 columns with SciPy.
"""

import re

import numpy as np
import pytest
import scipy.sparse as sp

from problems import point_cloud_problem
from velmora import _gpu_numpy

sparsify = _gpu_numpy.tests.test_T_computation_sparsify


def kept(K, n, m):
    return min(max(K, 1), n * (m - 1))


def reference(alpha, beta, M, a, b, reg, shift, K):
    n, m = M.shape
    T = np.exp(((alpha[:, None] + beta[None, :]) - M) / reg)
    r, c = T.sum(axis=1), T.sum(axis=0)
    grad = np.concatenate([r - a, (c - b)[: m - 1]])
    Hsize = n + m - 1
    i, j = np.divmod(np.arange(n * (m - 1)), m - 1) if m > 1 else (np.zeros(0, int), np.zeros(0, int))
    return {
        "T": T,
        "Trowsums": r,
        "Tcolsums": c,
        "objfn": reg * T.sum() - a @ alpha - b @ beta,
        "grad": grad,
        "gnorm": np.linalg.norm(grad),
        "Tvalues": T[:, : m - 1].ravel(),
        "Tflatind": (n + j) * Hsize + i,
        "diag": np.concatenate([r, c[: m - 1]]) + shift,
        "Ks": kept(K, n, m),
    }


def reference_csr(ref, n, m):
    """CSR (lower triangle) of the shifted Hessian on the reference top-K set.

    Only meaningful when the Ks-th and (Ks+1)-th largest values differ."""
    Hsize = n + m - 1
    order = np.argsort(-ref["Tvalues"], kind="stable")[: ref["Ks"]]
    rows, cols = np.divmod(ref["Tflatind"][order], Hsize)
    d = np.arange(Hsize)
    A = sp.coo_matrix(
        (np.concatenate([ref["Tvalues"][order], ref["diag"]]), (np.concatenate([rows, d]), np.concatenate([cols, d]))),
        shape=(Hsize, Hsize),
    ).tocsr()
    A.sort_indices()
    return A


def random_duals(n, m, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0, 0.05, n), rng.normal(0.0, 0.05, m)


def check_consistency(out, n, m, shift):
    """Structure of the returned CSR and its agreement with Tvalues/Tflatind:
    every row ends with its diagonal (Trowsums / Tcolsums + shift), the
    off-diagonal entries are Ks of the stored plan entries, at their positions
    and with their values, and none left out is larger than one taken."""
    Hsize = n + m - 1
    Ks = out["K_actual"]
    rowptr, colind, val = out["csr_rowptr"], out["csr_colind"], out["csr_val"]
    assert rowptr.dtype == np.int32 and colind.dtype == np.int32 and out["Tflatind"].dtype == np.int32
    assert rowptr.shape == (Hsize + 1,) and colind.shape == val.shape == (Ks + Hsize,)
    assert rowptr[0] == 0 and rowptr[-1] == Ks + Hsize and np.all(np.diff(rowptr) >= 1)
    rows = np.repeat(np.arange(Hsize), np.diff(rowptr))
    for r in range(Hsize):
        cols = colind[rowptr[r] : rowptr[r + 1]]
        assert np.all(np.diff(cols) > 0) and cols[-1] == r
    diag = np.concatenate([out["Trowsums"], out["Tcolsums"][: m - 1]]) + shift
    is_diag = rows == colind
    np.testing.assert_array_equal(val[is_diag], diag)
    off_rows, off_cols, off_vals = rows[~is_diag], colind[~is_diag], val[~is_diag]
    assert off_vals.size == Ks and np.all(off_rows >= n) and np.all(off_cols < n)

    position_to_index = {p: t for t, p in enumerate(out["Tflatind"].tolist())}
    taken = np.array([position_to_index[p] for p in (off_rows.astype(np.int64) * Hsize + off_cols).tolist()], int)
    np.testing.assert_array_equal(off_vals, out["Tvalues"][taken])
    left_out = np.setdiff1d(np.arange(out["Tvalues"].size), taken)
    if Ks and left_out.size:
        assert out["Tvalues"][left_out].max() <= off_vals.min()


def offdiagonal_values(out):
    rows = np.repeat(np.arange(out["csr_rowptr"].size - 1), np.diff(out["csr_rowptr"]))
    return out["csr_val"][rows != out["csr_colind"]]


def assert_matches_reference(out, ref, rtol=1e-12):
    for key in ("Trowsums", "Tcolsums", "grad", "Tvalues"):
        np.testing.assert_allclose(out[key], ref[key], rtol=rtol, atol=1e-15, err_msg=key)
    scale = ref["T"].sum() + np.abs(ref["objfn"])
    assert out["objfn"] == pytest.approx(ref["objfn"], rel=rtol, abs=rtol * scale)
    assert out["gnorm"] == pytest.approx(ref["gnorm"], rel=rtol, abs=1e-15)
    np.testing.assert_array_equal(out["Tflatind"], ref["Tflatind"])
    assert out["K_actual"] == ref["Ks"]


@pytest.fixture
def sizes(emulated):
    """(n, m) pairs: rectangular both ways, below and above one warp/block."""
    if emulated:
        return [(7, 5), (33, 40), (250, 120), (90, 300)]
    return [(7, 5), (33, 40), (300, 180), (150, 700)]


@pytest.mark.parametrize("density", [0.01, 0.2])
def test_random_problems_match_numpy(sizes, density):
    for n, m in sizes:
        M, a, b = point_cloud_problem(n, m, seed=n + m, weights="random")
        alpha, beta = random_duals(n, m, seed=n)
        reg, shift = 0.05, 1e-3
        K = int(density * n * (m - 1))
        out = sparsify(alpha, beta, M, a, b, reg, shift, K)
        ref = reference(alpha, beta, M, a, b, reg, shift, K)
        assert_matches_reference(out, ref)
        check_consistency(out, n, m, shift)
        # Continuous random values: the top-K set is unique, so the whole CSR
        # matrix is fixed.
        sorted_values = np.sort(ref["Tvalues"])[::-1]
        assert sorted_values[ref["Ks"] - 1] > sorted_values[ref["Ks"]] * (1 + 1e-9)
        A = reference_csr(ref, n, m)
        np.testing.assert_array_equal(out["csr_rowptr"], A.indptr)
        np.testing.assert_array_equal(out["csr_colind"], A.indices)
        np.testing.assert_allclose(out["csr_val"], A.data, rtol=1e-12)


def test_ties_resolve_either_way():
    # Only three distinct plan values; the boundary of the selection falls
    # inside a run of equal values.
    n, m = 12, 9
    M = np.tile(np.array([0.0, 1.0, 2.0]), (n, 3))
    a, b = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
    for K in (5, 30, 50):
        out = sparsify(np.zeros(n), np.zeros(m), M, a, b, 1.0, 0.0, K)
        check_consistency(out, n, m, 0.0)
        ref = reference(np.zeros(n), np.zeros(m), M, a, b, 1.0, 0.0, K)
        np.testing.assert_allclose(np.sort(offdiagonal_values(out)), np.sort(ref["Tvalues"])[-K:], rtol=1e-14)


def test_worked_example_two_by_three():
    # T_00 and T_11 are the two largest of the four stored entries (K = 2).
    M = [[0.0, 1.0, 2.0], [1.0, 0.0, 3.0]]  # lists are converted
    alpha, beta = np.zeros(2), np.zeros(3)
    a, b = [0.5, 0.5], [1 / 3, 1 / 3, 1 / 3]
    shift = 0.25
    out = sparsify(alpha, beta, M, a, b, 1.0, shift, 2)
    e = np.exp(-1.0)
    r = np.array([1 + e + np.exp(-2.0), e + 1 + np.exp(-3.0)])
    c = np.array([1 + e, e + 1, np.exp(-2.0) + np.exp(-3.0)])
    # (0,0), (0,1), (1,0), (1,1) in compact order sit at (n + j) * 4 + i.
    assert out["Tflatind"].tolist() == [8, 12, 9, 13]
    np.testing.assert_allclose(out["Tvalues"], [1.0, e, e, 1.0], rtol=1e-15)
    assert out["csr_rowptr"].tolist() == [0, 1, 2, 4, 6]
    assert out["csr_colind"].tolist() == [0, 1, 0, 2, 1, 3]
    rows = np.repeat(np.arange(4), np.diff(out["csr_rowptr"]))
    assert (rows * 4 + out["csr_colind"]).tolist() == [0, 5, 8, 10, 13, 15]
    np.testing.assert_allclose(
        out["csr_val"], [r[0] + shift, r[1] + shift, 1.0, c[0] + shift, 1.0, c[1] + shift], rtol=1e-15
    )
    np.testing.assert_allclose(out["grad"], [r[0] - 0.5, r[1] - 0.5, c[0] - 1 / 3, c[1] - 1 / 3], rtol=1e-14)
    assert out["objfn"] == pytest.approx(r.sum(), rel=1e-15)
    assert out["K_actual"] == 2
    assert list(out) == [
        "Trowsums", "Tcolsums", "objfn", "grad", "gnorm", "Tvalues", "Tflatind",
        "csr_val", "csr_rowptr", "csr_colind", "K_actual",
    ]  # fmt: skip
    assert isinstance(out["objfn"], float) and isinstance(out["gnorm"], float) and isinstance(out["K_actual"], int)


def test_single_column():
    n = 37
    M, a, b = point_cloud_problem(n, 1, seed=3)
    alpha, beta = random_duals(n, 1, seed=4)
    out = sparsify(alpha, beta, M, a, b, 0.1, 0.5, 10)
    ref = reference(alpha, beta, M, a, b, 0.1, 0.5, 10)
    assert out["K_actual"] == 0 and out["Tvalues"].size == 0 and out["Tflatind"].size == 0
    assert_matches_reference(out, ref)
    np.testing.assert_allclose(out["grad"], ref["Trowsums"] - a, rtol=1e-13)
    np.testing.assert_allclose(out["csr_val"], ref["Trowsums"] + 0.5, rtol=1e-13)
    assert out["csr_rowptr"].tolist() == list(range(n + 1))
    assert out["csr_colind"].tolist() == list(range(n))


@pytest.mark.parametrize("K, expected", [(0, 1), (-7, 1), (1, 1), (11 * 5, 55), (11 * 5 + 1, 55), (10**9, 55)])
def test_K_is_clamped(K, expected):
    n, m = 11, 6
    M, a, b = point_cloud_problem(n, m, seed=5)
    alpha, beta = random_duals(n, m, seed=6)
    out = sparsify(alpha, beta, M, a, b, 0.2, 0.0, K)
    ref = reference(alpha, beta, M, a, b, 0.2, 0.0, K)
    assert out["K_actual"] == expected == ref["Ks"]
    assert out["csr_val"].size == expected + n + m - 1
    check_consistency(out, n, m, 0.0)
    if expected == n * (m - 1):
        # Everything kept: the full reduced matrix (times reg) plus shift.
        Hsize = n + m - 1
        full = np.zeros((Hsize, Hsize))
        full[np.arange(Hsize), np.arange(Hsize)] = ref["diag"]
        full[n:, :n] = ref["T"][:, : m - 1].T
        A = sp.csr_matrix((out["csr_val"], out["csr_colind"], out["csr_rowptr"]), shape=(Hsize, Hsize)).toarray()
        np.testing.assert_allclose(A, full, rtol=1e-13)


@pytest.mark.parametrize("nrun", [3, 0, -2])
def test_repetitions_return_the_last_run(nrun):
    n, m = 40, 30
    M, a, b = point_cloud_problem(n, m, seed=8, weights="random")
    alpha, beta = random_duals(n, m, seed=9)
    args = (alpha, beta, M, a, b, 0.05, 1e-3, 60)
    once = sparsify(*args)
    again = sparsify(*args, nrun=nrun)
    for key, value in once.items():
        if isinstance(value, np.ndarray) and value.dtype == np.int32:
            np.testing.assert_array_equal(again[key], value, err_msg=key)
        else:
            np.testing.assert_allclose(again[key], value, rtol=1e-14, err_msg=key)


def test_positions_at_the_int32_limit():
    # m = 2: the largest position is n * (n + 1) + n - 1, which fits int32 up
    # to n = 46339 although (n + m - 1)^2 itself does not.
    n = 46339
    M = np.zeros((n, 2))
    M[:, 0] = np.linspace(0.0, 1.0, n)
    a, b = np.full(n, 1.0 / n), np.array([0.5, 0.5])
    out = sparsify(np.zeros(n), np.zeros(2), M, a, b, 1.0, 0.0, 3)
    Hsize = n + 1
    assert out["Tflatind"][-1] == n * Hsize + n - 1  # 2147395598
    # The three largest plan entries are the three smallest costs: rows 0, 1, 2.
    assert out["csr_rowptr"][-2:].tolist() == [n, n + 4]
    assert out["csr_colind"][n : n + 4].tolist() == [0, 1, 2, n]
    np.testing.assert_allclose(out["Tcolsums"][1], n, rtol=1e-12)


def _args(n, m, **override):
    args = dict(alpha=np.zeros(n), beta=np.zeros(m), M=np.zeros((n, m)), a=np.ones(n), b=np.ones(m))
    args.update(override)
    return [args[k] for k in ("alpha", "beta", "M", "a", "b")] + [1.0, 0.0, 1]


ONE_D = "alpha, beta, a, and b must be 1D arrays"
TWO_D = "M must be a 2D array"
M_SHAPE = "Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)"
AB_SHAPE = "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)"
EMPTY = "Empty problem: alpha and beta must each have at least one entry"
POSITIONS = "Problem too large: flat Hessian positions (n + m - 1)^2 exceed the int32 range of Tflatind"


@pytest.mark.parametrize(
    "args, text",
    [
        (_args(3, 2, alpha=np.zeros((3, 1))), ONE_D),
        (_args(3, 2, b=np.ones((2, 1))), ONE_D),
        # The 1-D check comes before the 2-D check of M.
        (_args(3, 2, a=np.ones((3, 1)), M=np.zeros(6)), ONE_D),
        (_args(3, 2, M=np.zeros(6)), TWO_D),
        (_args(3, 2, M=np.zeros((3, 2, 1))), TWO_D),
        # M transposed fails on M before the lengths of a and b are looked at.
        (_args(3, 2, M=np.zeros((2, 3)), a=np.ones(5)), M_SHAPE),
        (_args(3, 2, a=np.ones(2)), AB_SHAPE),
        (_args(3, 2, b=np.ones(3)), AB_SHAPE),
        (_args(0, 2), EMPTY),
        (_args(3, 0), EMPTY),
        (_args(46340, 2), POSITIONS),
        (_args(50000, 2), POSITIONS),
    ],
)
def test_argument_errors(args, text):
    with pytest.raises(RuntimeError, match=re.escape(text)):
        sparsify(*args)


def test_signature_and_docstring():
    assert "Test T computation and sparsification (CUDA implementation)" in sparsify.__doc__
    assert "K: int, nrun: int = 1)" in sparsify.__doc__  # integers only, nrun defaults to 1


def test_wrong_argument_type():
    with pytest.raises(TypeError):
        sparsify(*_args(3, 2)[:7], "three")
