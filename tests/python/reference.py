"""Independent NumPy references for the solvers' mathematics.

Written from the mathematics, not from the native code: log-domain block
coordinate descent on the entropic dual with the shift-invariant difference
test followed by the marginal test.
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
