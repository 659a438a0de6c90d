"""The sparse Cholesky test entry against SciPy's sparse direct solver.

The matrix is passed as the lower triangle (diagonal included) of a CSR
matrix; the reference solves the full symmetric matrix with
scipy.sparse.linalg.spsolve.
"""

import re

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from velmora import _gpu_numpy

solve = _gpu_numpy.tests.test_sparse_cholesky_solve


def random_spd(n, density, seed):
    """Random sparse SPD matrix (full, CSC) and its lower triangle as CSR."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=density, random_state=rng, data_rvs=lambda k: rng.uniform(-1, 1, k))
    S = sp.tril(R + R.T, k=-1)
    S = S + S.T
    A = (S + sp.diags(np.asarray(abs(S).sum(axis=1)).ravel() + 0.1)).tocsc()
    L = sp.tril(A).tocsr()
    L.sort_indices()
    return A, L


def lower_arrays(L):
    return L.data.copy(), L.indices.astype(np.int32), L.indptr.astype(np.int32)


@pytest.mark.parametrize(
    "n, density",
    [(2, 0.5), (10, 0.3), (100, 0.05), (500, 0.01), (400, 0.3), (2000, 0.002)],
)
def test_matches_scipy_on_random_spd(n, density):
    A, L = random_spd(n, density, seed=n)
    rhs = np.random.default_rng(n + 1).standard_normal(n)
    x = solve(*lower_arrays(L), rhs)
    expected = spla.spsolve(A, rhs)
    assert x.dtype == np.float64 and x.shape == (n,)
    np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())
    # Residual of the full symmetric system, independent of SciPy's solve.
    assert np.linalg.norm(A @ x - rhs) <= 1e-10 * np.linalg.norm(rhs)


def test_one_by_one():
    x = solve(np.array([4.0]), np.array([0], np.int32), np.array([0, 1], np.int32), np.array([2.0]))
    assert x.tolist() == [0.5]


def test_three_by_three_lower_triangle():
    # A = [[4 1 2] [1 5 3] [2 3 6]] (leading minors 4, 19, 70); A [1 2 3] = [12 20 26].
    values = np.array([4.0, 1.0, 5.0, 2.0, 3.0, 6.0])
    colind = np.array([0, 0, 1, 0, 1, 2], np.int32)
    rowptr = np.array([0, 1, 3, 6], np.int32)
    x = solve(values, colind, rowptr, np.array([12.0, 20.0, 26.0]))
    np.testing.assert_allclose(x, [1.0, 2.0, 3.0], rtol=0, atol=1e-14)


def test_int64_indices_and_lists_are_accepted():
    A, L = random_spd(30, 0.1, seed=7)
    rhs = np.linspace(-1.0, 1.0, 30)
    expected = spla.spsolve(A, rhs)
    values, colind, rowptr = lower_arrays(L)
    x64 = solve(values, colind.astype(np.int64), rowptr.astype(np.int64), rhs)
    xlist = solve(values.tolist(), colind.tolist(), rowptr.tolist(), rhs.tolist())
    np.testing.assert_allclose(x64, expected, rtol=1e-10)
    np.testing.assert_array_equal(xlist, x64)


@pytest.mark.parametrize(
    "colind,rowptr",
    [
        # 2**32 would wrap to the valid index 0.
        (np.array([0, 2**32, 1], np.int64), [0, 1, 3]),
        ([0, 0, 1], np.array([0, 1, 2**32 + 3], np.int64)),
        (np.array([0, -(2**31) - 1, 1], np.int64), [0, 1, 3]),
    ],
)
def test_indices_beyond_int32_are_refused(colind, rowptr):
    with pytest.raises(RuntimeError) as info:
        solve([4.0, 1.0, 4.0], colind, rowptr, [1.0, 1.0])
    assert str(info.value) == "colind and rowptr values must fit in 32-bit integers"


def test_non_numeric_indices_raise_type_error():
    with pytest.raises(TypeError):
        solve([4.0], ["a"], [0, 1], [1.0])


def test_float32_values_and_strided_rhs_are_converted():
    A, L = random_spd(25, 0.2, seed=8)
    values, colind, rowptr = lower_arrays(L)
    values32 = values.astype(np.float32)
    L.data = values32.astype(np.float64)
    A32 = (L + sp.tril(L, k=-1).T).tocsc()
    rhs = np.random.default_rng(9).standard_normal(50)[::2]  # strided view
    x = solve(values32, colind, rowptr, rhs)
    np.testing.assert_allclose(x, spla.spsolve(A32, np.ascontiguousarray(rhs)), rtol=1e-10)


ONE = dict(values=[4.0], colind=[0], rowptr=[0, 1], rhs=[2.0])


@pytest.mark.parametrize(
    "change, message",
    [
        # Every check fails here; the dimension check comes first.
        (dict(values=[[4.0]], colind=[0, 1], rhs=[1.0, 2.0]), "All inputs must be 1D arrays"),
        (dict(rhs=[[2.0]]), "All inputs must be 1D arrays"),
        (dict(rowptr=np.zeros((1, 2), np.int32)), "All inputs must be 1D arrays"),
        # Length of colind before the rhs length.
        (dict(colind=[0, 0], rhs=[1.0, 2.0]), "values and colind must have the same length"),
        (dict(values=[4.0, 1.0]), "values and colind must have the same length"),
        # rhs one element too long, values and colind consistent.
        (dict(rhs=[2.0, 1.0]), re.escape("rhs length must equal matrix dimension (rowptr length - 1)")),
        (dict(rowptr=[], rhs=[]), re.escape("rhs length must equal matrix dimension (rowptr length - 1)")),
    ],
    ids=["all_wrong", "rhs_2d", "rowptr_2d", "colind_and_rhs", "colind", "rhs_long", "rowptr_empty"],
)
def test_length_checks_and_their_order(change, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        solve(**{**ONE, **change})


@pytest.mark.parametrize("args", [([4.0], ["a"], [0, 1], [2.0]), ([4.0], [0], [0, 1], "rhs"), ([4.0], [0], [0, 1])])
def test_arguments_numpy_cannot_convert_are_a_type_error(args):
    with pytest.raises(TypeError):
        solve(*args)


# A 3 x 3 lower triangle, [[2] [1 2] [0 1 2]], broken one way at a time.
GOOD = dict(values=[2.0, 1.0, 2.0, 1.0, 2.0], colind=[0, 0, 1, 1, 2], rowptr=[0, 1, 3, 5], rhs=[1.0, 1.0, 1.0])
BAD = "Invalid CSR structure: "


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(values=[], colind=[], rowptr=[0], rhs=[]), re.escape("The matrix must have at least one row")),
        (dict(rowptr=[1, 1, 3, 5]), re.escape(BAD + "rowptr[0] must be 0")),
        (dict(rowptr=[0, 3, 1, 5]), re.escape(BAD + "rowptr must be non-decreasing (rowptr[2] < rowptr[1])")),
        (dict(rowptr=[0, 1, 3, 4]), re.escape(BAD + "rowptr[n] must equal the number of values (4 != 5)")),
        (dict(colind=[0, 0, 1, 1, 3]), re.escape(BAD + "column index out of range [0, n) (row 2, column 3)")),
        (dict(colind=[0, -1, 1, 1, 2]), re.escape(BAD + "column index out of range [0, n) (row 1, column -1)")),
        (dict(colind=[0, 0, 2, 1, 2]), re.escape(BAD + "entry above the diagonal") + r".*\(row 1, column 2\)"),
        (dict(colind=[0, 1, 1, 1, 2]), re.escape(BAD + "duplicate entry (row 1, column 1)")),
    ],
    ids=["empty", "first", "decreasing", "last", "col_large", "col_negative", "upper", "duplicate"],
)
def test_malformed_csr_raises_and_the_interpreter_survives(change, message):
    with pytest.raises(RuntimeError, match=message):
        solve(**{**GOOD, **change})
    # Still alive and still solving.
    A = sp.csc_matrix(np.array([[2.0, 1.0, 0.0], [1.0, 2.0, 1.0], [0.0, 1.0, 2.0]]))
    np.testing.assert_allclose(solve(**GOOD), spla.spsolve(A, np.ones(3)), rtol=0, atol=1e-14)


@pytest.mark.parametrize("n, density", [(2, 1.0), (60, 0.05), (400, 0.3)])
def test_not_positive_definite_gives_nan(n, density):
    # Documented behaviour: no error, every entry of the solution is NaN.
    A, L = random_spd(n, density, seed=100 + n)
    values, colind, rowptr = lower_arrays(L)
    k = rowptr[n // 2 + 1] - 1  # the diagonal is the last entry of its row
    values[k] = -values[k]
    x = solve(values, colind, rowptr, np.ones(n))
    assert x.shape == (n,) and np.isnan(x).all()


@pytest.mark.parametrize(
    "values, colind, rowptr",
    [([1.0, 1.0], [0, 2], [0, 1, 1, 2]), ([], [], [0, 0, 0])],
    ids=["empty_row", "no_entries"],
)
def test_singular_matrix_gives_nan(values, colind, rowptr):
    # diag(1, 0, 1) and the zero 2 x 2 matrix.
    x = solve(values, colind, rowptr, np.ones(len(rowptr) - 1))
    assert np.isnan(x).all()
