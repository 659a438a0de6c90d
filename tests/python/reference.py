"""Independent NumPy references for the solvers' mathematics.

Written from the mathematics, not from the native code: log-domain block
coordinate descent on the entropic dual with the shift-invariant difference
test followed by the marginal test, and a tightly converged solver for the
entropic optimum itself (Sinkhorn warm start, then Newton on the dual).
"""

import numpy as np


def _logsumexp(t, axis):
    mx = t.max(axis=axis)
    return mx + np.log(np.exp(t - np.expand_dims(mx, axis)).sum(axis=axis))


def plan(M, alpha, beta, reg):
    return np.exp(((alpha[:, None] + beta[None, :]) - M) / reg)


def sinkhorn_bcd(M, a, b, reg, tol=1e-6, max_iter=1000, x0=None):
    """Returns (niter, alpha, beta, plan)."""
    n, m = M.shape
    if x0 is None:
        alpha, beta = np.zeros(n), np.zeros(m)
    else:
        alpha, beta = np.array(x0[:n], dtype=float), np.array(x0[n:], dtype=float)
    log_a, log_b = np.log(a), np.log(b)
    niter = 0
    marginal_phase = False
    for it in range(1, max_iter + 1):
        alpha_prev, beta_prev = alpha, beta
        alpha = (log_a - _logsumexp((beta[None, :] - M) / reg, axis=1)) * reg
        beta = (log_b - _logsumexp((alpha[:, None] - M) / reg, axis=0)) * reg
        niter = it
        if not marginal_phase:
            N = n + m
            c = (beta.sum() - alpha.sum()) / N - (beta_prev.sum() - alpha_prev.sum()) / N
            d = np.sqrt(((alpha - alpha_prev + c) ** 2).sum() + ((beta - beta_prev - c) ** 2).sum())
            marginal_phase = d < 10 * tol
        else:
            err = np.linalg.norm(plan(M, alpha, beta, reg).sum(axis=1) - a)
            if err < tol:
                break
    return niter, alpha, beta, plan(M, alpha, beta, reg)


def optimal_alpha(M, beta, a, reg):
    """The exact minimiser of the dual objective over alpha for fixed beta."""
    return reg * np.log(a) - reg * _logsumexp((beta[None, :] - M) / reg, axis=1)


def dual_objective(M, a, b, alpha, beta, reg):
    """reg * sum(P) - a.alpha - b.beta, minimised by the entropic optimum."""
    return reg * plan(M, alpha, beta, reg).sum() - a @ alpha - b @ beta


def reduced_gradient(P, a, b):
    """Row sums - a, then column sums - b without the last column (whose
    potential is held at 0)."""
    return np.concatenate([P.sum(axis=1) - a, P.sum(axis=0)[:-1] - b[:-1]])


def entropic_optimum(M, a, b, reg, sweeps=20000, newton_steps=100):
    """The minimiser of the entropic dual, converged to rounding level.

    Returns (plan, alpha, beta) with the last potential of the support held
    at 0. Rows and columns of zero weight get zero plan entries and -inf
    potentials; the problem is solved on the others. a and b must have the
    same total mass.
    """
    M, a, b = (np.asarray(x, dtype=float) for x in (M, a, b))
    rows, cols = a > 0, b > 0
    Ms, a_s, b_s = M[np.ix_(rows, cols)], a[rows], b[cols]
    n, m = Ms.shape

    # Log-domain Sinkhorn until the marginals are roughly right: a start from
    # which Newton's method converges quickly even for small reg.
    alpha, beta = optimal_alpha(Ms, np.zeros(m), a_s, reg), np.zeros(m)
    log_b = np.log(b_s)
    for _ in range(sweeps):
        beta = reg * log_b - reg * _logsumexp((alpha[:, None] - Ms) / reg, axis=0)
        alpha = optimal_alpha(Ms, beta, a_s, reg)
        if np.abs(plan(Ms, alpha, beta, reg).sum(axis=0) - b_s).sum() < 1e-6:
            break
    alpha, beta = alpha + beta[-1], beta - beta[-1]

    # Newton on the reduced dual (alpha, beta_0..beta_{m-2}) with the dense
    # Hessian (1/reg) [[diag(r), P], [P^T, diag(c)]] and backtracking on the
    # objective; rounding is allowed for once the decrease is at noise level.
    def state(x):
        al, be = x[:n], np.append(x[n:], 0.0)
        P = plan(Ms, al, be, reg)
        return dual_objective(Ms, a_s, b_s, al, be, reg), reduced_gradient(P, a_s, b_s), P

    x = np.concatenate([alpha, beta[:-1]])
    f, g, P = state(x)
    best = (np.linalg.norm(g), x)
    for _ in range(newton_steps):
        H = np.zeros((n + m - 1, n + m - 1))
        H[:n, :n] = np.diag(P.sum(axis=1))
        H[n:, n:] = np.diag(P.sum(axis=0)[:-1])
        H[:n, n:] = P[:, :-1]
        H[n:, :n] = P[:, :-1].T
        d = -reg * np.linalg.lstsq(H, g, rcond=None)[0]
        t, slope = 1.0, g @ d
        while t > 1e-12:
            f_new, g_new, P_new = state(x + t * d)
            if f_new <= f + 1e-4 * t * slope + 8 * np.finfo(float).eps * abs(f):
                break
            t /= 2
        x, f, g, P = x + t * d, f_new, g_new, P_new
        gnorm = np.linalg.norm(g)
        if gnorm < best[0]:
            best = (gnorm, x)
        elif gnorm > 2 * best[0] or t <= 1e-12:
            break

    x = best[1]
    alpha_s, beta_s = x[:n], np.append(x[n:], 0.0)
    full_plan = np.zeros(M.shape)
    full_plan[np.ix_(rows, cols)] = plan(Ms, alpha_s, beta_s, reg)
    alpha, beta = np.full(M.shape[0], -np.inf), np.full(M.shape[1], -np.inf)
    alpha[rows], beta[cols] = alpha_s, beta_s
    return full_plan, alpha, beta
