"""Transport between point clouds whose costs are computed in every pass.

:func:`velmora.solve_sample` comes here with ``lazy=True`` (or ``lazy=None``
where the cost matrix would not fit): the cost ``c_ij`` between ``x_i`` and
``y_j`` is formed inside each Sinkhorn pass and never stored, so a problem
needs memory for its points, weights and potentials only.
"""

import numpy as np

import velmora
from velmora._result import REG_TYPES, SolveResult, _Ops, _same_mass, _value_and_grads

METRICS = ("sqeuclidean", "euclidean")
# Costs larger than this many reg lose digits in the potentials' rounding
# (online costs are not shifted, as a dense M is): tolerances near the
# rounding may then be out of reach.
UNSHIFTED_RANGE = 1e15


def memory_bytes(n, m, d):
    """Bytes an online problem holds: the points twice (and their
    transposes), weights, logarithms and potentials; no n x m term."""
    return 8 * (4 * (n + m) * d + 10 * (n + m))


def dense_bytes(n, m):
    """Bytes the dense path holds at least: M and the plan (a copy of M when
    it is staged elsewhere is not counted)."""
    return 8 * 2 * n * m


class LazyPlan:
    """The plan of an online result, ``P_ij = exp((f_i + g_j - c_ij) / reg)``,
    never formed whole.

    ``P[i0:i1]`` and ``P[i0:i1, j0:j1]`` give blocks (NumPy arrays, an int
    index a row); ``P @ v`` and ``P.T @ u`` apply the plan to a vector or a
    matrix in one pass, without n x m memory. ``P.shape`` is ``(n, m)``.
    Points with zero weight have zero rows or columns.

    Parameters
    ----------
    problem : velmora._gpu_numpy.numpy.OnlineProblem
        The native problem, at the result's dual (made by
        :func:`solve_sample`, not by users).
    rows, cols : ndarray
        The indices of the points with positive weight, increasing.
    n, m : int
        The numbers of points.
    transposed : bool, default False
        Whether this is the plan's transpose.
    """

    # NumPy defers to __rmatmul__ (u @ P) instead of converting the plan.
    __array_ufunc__ = None

    def __init__(self, problem, rows, cols, n, m, transposed=False):
        self._problem, self._rows, self._cols = problem, rows, cols
        self._n, self._m, self._transposed = n, m, transposed

    @property
    def shape(self):
        return (self._m, self._n) if self._transposed else (self._n, self._m)

    @property
    def T(self):
        return LazyPlan(self._problem, self._rows, self._cols, self._n, self._m, not self._transposed)

    def __repr__(self):
        return f"LazyPlan(shape={self.shape})"

    def __len__(self):
        return self.shape[0]

    def __array__(self, *args, **kwargs):
        raise TypeError(f"a LazyPlan of shape {self.shape} is not formed whole: take blocks (P[i0:i1]) or products "
                        "(P @ v); P[:] forms all of it when it fits in memory")

    @staticmethod
    def _range(key, size, axis):
        if isinstance(key, (int, np.integer)):
            i = int(key) + (size if key < 0 else 0)
            if not 0 <= i < size:
                raise IndexError(f"index {int(key)} is out of bounds for axis {axis} with size {size}")
            return i, i + 1, True
        if isinstance(key, slice):
            start, stop, step = key.indices(size)
            if step != 1:
                raise IndexError("LazyPlan blocks take slices with step 1")
            return start, max(start, stop), False
        raise IndexError("LazyPlan blocks take ints and slices (P[i0:i1] or P[i0:i1, j0:j1])")

    def __getitem__(self, key):
        keys = key if isinstance(key, tuple) else (key,)
        if len(keys) > 2:
            raise IndexError("a LazyPlan has two axes")
        keys = keys + (slice(None),) * (2 - len(keys))
        (r0, r1, r_int), (c0, c1, c_int) = (self._range(k, s, axis) for axis, (k, s) in
                                            enumerate(zip(keys, self.shape)))
        if self._transposed:
            block = self._block(c0, c1, r0, r1).T
        else:
            block = self._block(r0, r1, c0, c1)
        if r_int and c_int:
            return float(block[0, 0])
        if r_int:
            return block[0]
        if c_int:
            return block[:, 0]
        return block

    def _block(self, i0, i1, j0, j1):
        velmora._gpu_numpy.numpy._check_memory(f"a LazyPlan block of {i1 - i0} x {j1 - j0}",
                                               8.0 * (i1 - i0) * (j1 - j0))
        out = np.zeros((i1 - i0, j1 - j0))
        s0, s1 = np.searchsorted(self._rows, [i0, i1])
        t0, t1 = np.searchsorted(self._cols, [j0, j1])
        if s1 > s0 and t1 > t0:
            sub = self._problem.block(int(s0), int(s1), int(t0), int(t1))
            out[np.ix_(self._rows[s0:s1] - i0, self._cols[t0:t1] - j0)] = sub
        return out

    def __matmul__(self, v):
        v = np.asarray(v, dtype=np.float64)
        rows_in = self.shape[1]
        if v.ndim not in (1, 2) or v.shape[0] != rows_in:
            raise ValueError(f"LazyPlan @ v: v must have {rows_in} rows, found shape {v.shape}")
        # Rows and columns with zero weight are zero in the plan.
        inner, outer = (self._rows, self._cols) if self._transposed else (self._cols, self._rows)
        out = np.zeros((self.shape[0],) + v.shape[1:])
        out[outer] = self._problem.apply(np.ascontiguousarray(v[inner]), transpose=self._transposed)
        return out

    def __rmatmul__(self, u):
        # u @ P = (P^T @ u^T)^T
        u = np.asarray(u, dtype=np.float64)
        return (self.T @ u.T).T


def _points(X, name, label):
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2 or X.shape[0] == 0 or X.shape[1] == 0:
        raise ValueError(f"{name}: {label} must be a 2D array of points (at least one point and one coordinate), "
                         f"found shape {X.shape}")
    if not np.isfinite(X).all():
        raise ValueError(f"{name}: the points must have finite coordinates")
    return np.ascontiguousarray(X)


def _weights(w, k, name, label):
    if w is None:
        return np.full(k, 1.0 / k)
    w = np.asarray(w, dtype=np.float64).reshape(-1)
    if w.shape[0] != k:
        raise ValueError(f"{name}: {label} must have one weight per point ({k}), found {w.shape[0]}")
    if not (np.isfinite(w).all() and (w >= 0).all()) or w.sum() <= 0:
        raise ValueError(f"{name}: the weights {label} must be finite, non-negative and not all 0")
    return w


def diameter_bound(X, Y):
    """An upper bound of max ||x_i - y_j|| from the bounding box of both
    clouds (no pass over the pairs)."""
    lo = np.minimum(X.min(0), Y.min(0))
    hi = np.maximum(X.max(0), Y.max(0))
    return float(np.sqrt(((hi - lo) ** 2).sum()))


class Clouds:
    """Two point clouds checked for an online solve, restricted to the
    support of their weights (the native problems see positive weights
    only): X and Y those points, a and b their weights (positive), rows and
    cols their indices among all n and m points; aw and bw all the weights;
    x0 the start on the support, or None; largest a bound of the largest
    cost (from the bounding box)."""

    def __init__(self, X, Y, a, b, metric, reg, potentials_init, name, scale=1.0, unbalanced=None):
        if metric not in METRICS:
            raise ValueError(f"{name}: online costs (lazy=True) take metric {' or '.join(map(repr, METRICS))}, "
                             f"found {metric!r}")
        X, Y = _points(X, name, "X_a"), _points(Y, name, "X_b")
        if X.shape[1] != Y.shape[1]:
            raise ValueError(f"{name}: X_a and X_b must have the same number of coordinates, found {X.shape[1]} "
                             f"and {Y.shape[1]}")
        n, m, d = X.shape[0], Y.shape[0], X.shape[1]
        aw, bw = _weights(a, n, name, "a"), _weights(b, m, name, "b")
        if unbalanced is None:
            bw = _same_mass(aw, bw)
        largest = scale * diameter_bound(X, Y) ** (2 if metric == "sqeuclidean" else 1)
        if largest / reg > UNSHIFTED_RANGE:
            raise ValueError(f"{name}: costs up to {largest:.3g} against reg = {reg:.3g} cannot be resolved in "
                             "double precision by online costs; rescale the points (and reg with the cost)")
        rows, cols = np.flatnonzero(aw > 0), np.flatnonzero(bw > 0)
        x0 = None
        if potentials_init is not None:
            f0, g0 = (np.asarray(p, dtype=np.float64).reshape(-1) for p in potentials_init)
            if f0.shape[0] != n or g0.shape[0] != m:
                raise ValueError(f"{name}: potentials_init must be a pair of lengths {n} and {m}, found "
                                 f"{f0.shape[0]} and {g0.shape[0]}")
            x0 = np.concatenate([f0[rows], g0[cols]])
            if not np.isfinite(x0).all():
                raise ValueError(f"{name}: potentials_init must be finite where the weights are positive")
        self.X, self.Y = np.ascontiguousarray(X[rows]), np.ascontiguousarray(Y[cols])
        self.a, self.b, self.aw, self.bw = aw[rows], bw[cols], aw, bw
        self.rows, self.cols, self.n, self.m, self.d = rows, cols, n, m, d
        self.metric, self.scale, self.largest, self.x0 = metric, scale, largest, x0
        self.unbalanced, self.name = unbalanced, name

    def problem(self, reg):
        """The native problem at reg, from the current dual 0."""
        return velmora._gpu_numpy.numpy.OnlineProblem(self.X, self.Y, self.a, self.b, reg, self.metric, self.scale,
                                                      unbalanced=self.unbalanced)

    def cost_rows(self, rows):
        """The costs between the points X[rows] and every point of Y, as a
        dense block (a few rows: the policy's samples)."""
        x = self.X[rows]
        sq = np.zeros((x.shape[0], self.Y.shape[0]))
        for k in range(self.d):  # a coordinate at a time: rows x m memory, not rows x m x d
            sq += (x[:, k, None] - self.Y[None, :, k]) ** 2
        return self.scale * (sq if self.metric == "sqeuclidean" else np.sqrt(sq))

    def sums(self, problem):
        """The plan's row and column sums at the problem's dual, on the
        support."""
        return problem.apply(np.ones(self.cols.size)), problem.apply(np.ones(self.rows.size), transpose=True)


def online_result(clouds, problem, reg, reg_type, niter, method, status, error, sums, verbose, seconds):
    """The :class:`OnlineSolveResult` of a solve that left its dual in
    `problem` (with `sums`, the plan's row and column sums there)."""
    n, m, rows, cols = clouds.n, clouds.m, clouds.rows, clouds.cols
    dual = problem.dual
    f, g = np.full(n, -np.inf), np.full(m, -np.inf)
    f[rows], g[cols] = dual[:rows.size], dual[rows.size:]
    r, c = np.zeros(n), np.zeros(m)
    r[rows], c[cols] = sums
    value_linear = problem.plan_cost()
    reg_type = REG_TYPES[str(reg_type).lower()]
    aw, bw = clouds.aw, clouds.bw
    value, value_linear, _, _ = _value_and_grads(_Ops(aw), None, aw, bw, reg, reg_type, None, (r, c), f, g, False,
                                                 value_linear, clouds.unbalanced)
    if verbose:
        print(f"velmora.{clouds.name}: {method}: {niter} iterations, {status}, marginal error {error:.3e}, value "
              f"{value:.10g}, {seconds:.3g} s", flush=True)
    return OnlineSolveResult(lazy_plan=LazyPlan(problem, rows, cols, n, m), potentials=(f, g), value=value,
                             value_linear=value_linear, marginals=(r, c), niter=niter, method=method, error=error,
                             status=status, reg=reg, reg_type=reg_type)


def _plan_refused(self):
    raise AttributeError(f"this result's costs were computed online (lazy=True): it has no {self.lazy_plan.shape[0]} "
                         f"x {self.lazy_plan.shape[1]} plan. Take rows or blocks with res.lazy_plan[i0:i1] (or "
                         "[i0:i1, j0:j1]) and products with res.lazy_plan @ v and res.lazy_plan.T @ u")


class OnlineSolveResult(SolveResult):
    """What :func:`solve_sample` returns for online costs: a
    :class:`SolveResult` whose plan is ``lazy_plan``, a :class:`LazyPlan`;
    ``plan`` raises (AttributeError) and says how to get rows and products."""

    __slots__ = ("lazy_plan",)
    plan = property(_plan_refused)

    def __init__(self, **fields):
        for name in ("lazy_plan", "potentials", "value", "value_linear", "marginals", "niter", "method", "error",
                     "status", "reg", "reg_type"):
            object.__setattr__(self, name, fields[name])

    def __getstate__(self):
        raise TypeError("an online result holds the native problem its lazy plan reads; it cannot be pickled "
                        "(pickle its potentials, or blocks of the plan)")
