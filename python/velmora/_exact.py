"""Exact (unregularised) optimal transport for ``solve`` with ``reg=None``
or ``reg=0``: LEMON's network simplex in the host core
(``velmora._gpu_numpy.numpy.exact_transport``, and the same on tensors in
``_gpu_torch``), on every target; the cuda build runs it on the host and its
``method`` says so.

The potentials are POT's for ``ot.emd``: ``u_i + v_j <= M_ij`` with
equality on the plan's support, in the units of M, shifted so that
``<a, u> = <b, v>``. The result's ``log`` holds the optimality certificate:
the largest dual violation over the allowed pairs and the largest slack on
the support, and the duality gap ``<P, M> - <a, u> - <b, v>``.
"""

import time
import warnings

import numpy as np

import velmora
from velmora._result import SolveResult, _envelope, _is_tensor, _Ops, _same_mass, marginal_error

# A dual violation above this, relative to the largest |M_ij|, makes the
# status "suboptimal" (the quantised costs leave about 1e-14 of it).
VIOLATION_RTOL = 1e-9


def method_name():
    return "network_simplex" if velmora.TARGET != "cuda" else "network_simplex (on the host)"


def solve_exact(M, a, b, grad, verbose, name="solve"):
    start = time.perf_counter()
    tensor = _is_tensor(M)
    ops = _Ops(M)
    Mw = ops.work(M)
    if Mw.ndim != 2:
        raise ValueError(f"{name}: M must be a 2D array (n x m), found shape {tuple(Mw.shape)}")
    n, m = Mw.shape
    if n == 0 or m == 0:
        raise ValueError(f"{name}: M is empty (shape {tuple(Mw.shape)})")
    aw = ops.uniform(n) if a is None else ops.work(a)
    bw = ops.uniform(m) if b is None else ops.work(b)
    if tuple(aw.shape) != (n,) or tuple(bw.shape) != (m,):
        raise ValueError(f"{name}: a and b must have lengths {n} and {m} (M's shape), found shapes "
                         f"{tuple(aw.shape)} and {tuple(bw.shape)}")
    bw = _same_mass(aw, bw)
    out = velmora._native("exact_transport", M)(Mw, aw, bw)
    if out["status"] != "optimal":
        raise ValueError(f"{name}: no transport plan exists: the forbidden pairs (+inf in M) leave no plan with "
                         "marginals a and b")
    plan, u, v = out["plan"], out["u"], out["v"]
    marginals, rows, columns = marginal_error(plan, aw, bw)
    error = rows + columns
    top = out["cost_bound"]
    status = "converged"
    if out["dual_violation"] > VIOLATION_RTOL * max(top, np.finfo(float).tiny):
        status = "suboptimal"
        warnings.warn(f"{name}: the network simplex's plan violates the dual constraints by "
                      f"{out['dual_violation']:.3g} (costs up to {top:.3g})", RuntimeWarning, stacklevel=3)
    value = out["cost"]
    log = {"cost": value, "dual_value": out["dual_value"], "duality_gap": value - out["dual_value"],
           "dual_violation": out["dual_violation"], "slackness": out["slackness"], "support": out["support"],
           "warning": None if status == "converged" else "dual constraints violated"}
    if verbose:
        print(f"velmora.{name}: {method_name()}: value {value:.10g}, support {out['support']}, dual violation "
              f"{out['dual_violation']:.2e}, {time.perf_counter() - start:.3g} s", flush=True)

    fields = dict(niter=0, method=method_name(), error=error, status=status, reg=None, reg_type=None)
    if not tensor:
        result = SolveResult(plan=plan, potentials=(u, v), value=value, value_linear=value, marginals=marginals,
                             **fields)
        result._log = log
        return result
    torch = ops.torch
    dtype = M.dtype if M.is_floating_point() else torch.float64
    cast = lambda x: x.to(dtype)  # noqa: E731
    value_t = torch.tensor(value, dtype=dtype, device=Mw.device)
    linear_t = value_t.clone()
    if grad == "envelope" and any(_is_tensor(x) and x.requires_grad for x in (M, a, b)):
        # d value / dM = P, d value / da = u and d value / db = v, centred
        # (the weights stay on the simplex); value_linear is the same
        # function of (M, a, b) at the optimum.
        like = lambda x, g: (g - g.mean()).to(x.dtype) if _is_tensor(x) and x.requires_grad else None  # noqa: E731
        grads = (M, a if _is_tensor(a) else None, b if _is_tensor(b) else None)
        keep = (plan if M.requires_grad else None, like(a, u), like(b, v))
        value_t = _envelope(torch).apply(*grads, value_t, *keep)
        linear_t = _envelope(torch).apply(*grads, linear_t, *keep)
    result = SolveResult(plan=cast(plan), potentials=(cast(u), cast(v)), value=value_t, value_linear=linear_t,
                         marginals=(cast(marginals[0]), cast(marginals[1])), **fields)
    result._log = log
    return result
