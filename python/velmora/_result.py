"""The result of a solve, and what every path to one builds it with:
:class:`SolveResult`, the array helpers (the same code for NumPy arrays and
torch tensors), the marginals and their errors, the balance of the weights'
masses, the value with its envelope gradients, and the autograd function
that carries them.

The entropic driver (``_solve``), exact transport (``_exact``) and online
costs (``_online``) all import from here, and this module from none of
them.
"""

import math
import sys
from typing import NamedTuple

import numpy as np

from velmora._pot_compat import PotResult

REG_TYPES = {"kl": "KL", "entropy": "entropy"}
# Weights whose total masses differ by less than this (relative) are taken
# as equal (b is scaled to a's mass); more is an error.
MASS_RTOL = 1e-6


class SolveResult(PotResult):
    """What :func:`solve` returns (attribute names as POT's ``OTResult``).

    From :func:`solve_batch` every field has a leading batch axis (``niter``,
    ``error``, ``value`` arrays of length B; ``method`` and ``status`` lists).

    Parameters
    ----------
    **fields
        The attributes below, by name (``potential_a``, ``potential_b``,
        ``marginal_a`` and ``marginal_b`` are read from the pairs).

    Attributes
    ----------
    plan : array or tensor
        Transport plan, n x m, ``P_ij = exp((f_i + g_j - M_ij) / reg)``.
    potentials : tuple
        The pair ``(f, g)`` of dual potentials in the units of ``M``
        (``-inf`` where a weight is 0).
    potential_a, potential_b : array or tensor
        ``f`` and ``g``.
    value : float or tensor
        Entropic OT value (see :func:`solve` for its definition per
        ``reg_type``); carries gradients with ``grad="envelope"``.
    value_linear : float or tensor
        ``<P, M>``.
    marginals : tuple
        The pair ``(P 1, P^T 1)``.
    marginal_a, marginal_b : array or tensor
        ``P 1`` and ``P^T 1``.
    niter : int
        Iterations performed (all solver runs together).
    method : str
        What ran, e.g. ``"sinkhorn_bcd"``,
        ``"sinkhorn_splr(density=0.01)"`` or
        ``"sinkhorn_bcd[40 it] -> sinkhorn_splr(density=0.01)[12 it]"``;
        through a schedule of reg, its first reg, the target, the stages
        before the last and their iterations, then what ran at the target:
        ``"schedule(0.01 -> 0.0001, 4 stages, 233 it): sinkhorn_bcd"``.
    error : float
        ``||P 1 - a||_2 + ||P^T 1 - b||_2`` of ``plan`` as returned (for a
        float32 or half-precision plan: of its rounded entries, summed in
        float64).
    status : str
        ``"converged"`` (error <= tol); ``"max_iter"`` (the iteration
        budget is spent); ``"stalled"`` (the solvers stopped before it,
        above tol: each at its precision limit, or SPLR on a non-finite
        objective); ``"dtype_limit"`` (float32 or half-precision tensors:
        the float64 plan met its aim, but rounded to the output dtype it is
        above tol). ``plan`` is the iterate with the smallest error met,
        whatever the status.
    reg, reg_type : float, str
        As given.
    """

    __slots__ = ("plan", "potentials", "value", "value_linear", "marginals", "niter", "method", "error", "status",
                 "reg", "reg_type")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields[name])

    potential_a = property(lambda self: self.potentials[0])
    potential_b = property(lambda self: self.potentials[1])
    marginal_a = property(lambda self: self.marginals[0])
    marginal_b = property(lambda self: self.marginals[1])

    def __getstate__(self):
        state = {name: getattr(self, name) for name in self.__slots__}
        if self.log is not None:  # exact transport's certificate, in PotResult's slot
            state["_log"] = self.log
        return state

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)

    def __repr__(self):
        value = self.value
        try:
            value = float(value)
        except (TypeError, ValueError):
            value = "[batch]"
        return (f"SolveResult(method={self.method!r}, status={self.status!r}, niter={self.niter!r}, "
                f"error={self.error!r}, value={value!r})")

    @classmethod
    def from_native(cls, out, M, a=None, b=None, reg=None, *, method, tol, max_iter, reg_type="KL"):
        """The result of one native solver call, as :func:`solve` describes one.

        Value, marginals and error are computed as :func:`solve` computes
        them.

        Parameters
        ----------
        out : dict
            What :func:`velmora.sinkhorn_bcd` or :func:`velmora.sinkhorn_splr`
            returned for ``M``, ``a``, ``b`` and ``reg``.
        M : array_like
            The cost matrix of the call (NumPy arrays).
        a, b : array_like, optional
            Its weights; None: uniform.
        reg : float
            Its regularisation.
        method : str
            The solver's name.
        tol : float
            The ``tol`` the solver was called with.
        max_iter : int
            The ``max_iter`` the solver was called with.
        reg_type : {"KL", "entropy"}, default "KL"
            The regulariser the value is computed with.

        Returns
        -------
        SolveResult
            With ``status`` "converged" when the full marginal error is at
            most ``tol``, else "max_iter" when the call used its whole
            budget, else "stalled" (its own test passed above ``tol``).
        """
        ops = _Ops(M)
        Mw = ops.work(M)
        n, m = Mw.shape
        aw = ops.uniform(n) if a is None else ops.work(a)
        bw = ops.uniform(m) if b is None else ops.work(b)
        plan, dual = out["plan"], out["dual"]
        marginals, rows, columns = marginal_error(plan, aw, bw)
        f, g = dual[:n], dual[n:]
        reg_type = REG_TYPES[str(reg_type).lower()]
        value, value_linear, _, _ = _value_and_grads(ops, Mw, aw, bw, reg, reg_type, plan, marginals, f, g, False)
        niter = int(out["niter"])
        error = rows + columns
        status = "converged" if error <= tol else "max_iter" if niter >= max_iter else "stalled"
        return cls(plan=plan, potentials=(f, g), value=value, value_linear=value_linear, marginals=marginals,
                   niter=niter, method=method, error=error, status=status, reg=reg, reg_type=reg_type)


# --- array helpers: the same code for NumPy arrays and torch tensors ---------


def _torch():
    return sys.modules.get("torch")


def _is_tensor(x):
    torch = _torch()
    return torch is not None and isinstance(x, torch.Tensor)


class _Ops:
    """The few operations the driver needs, on float64 NumPy arrays or on
    float64 tensors on M's device."""

    def __init__(self, like):
        self.torch = _torch() if _is_tensor(like) else None
        self.device = like.device if self.torch is not None else None

    def work(self, x):
        """A float64, C-contiguous copy (or view) of x, detached."""
        if self.torch is not None:
            if not _is_tensor(x):
                x = self.torch.as_tensor(np.asarray(x, dtype=np.float64))
            return x.detach().to(device=self.device, dtype=self.torch.float64).contiguous()
        return np.ascontiguousarray(np.asarray(x, dtype=np.float64))

    def uniform(self, k):
        if self.torch is not None:
            return self.torch.full((k,), 1.0 / k, dtype=self.torch.float64, device=self.device)
        return np.full(k, 1.0 / k)

    def norm(self, x):
        return float(((x * x).sum()) ** 0.5)

    def concat(self, x, y):
        return self.torch.cat([x, y]) if self.torch is not None else np.concatenate([x, y])

    def log(self, x):
        return self.torch.log(x) if self.torch is not None else np.log(x)

    def exp(self, x):
        return self.torch.exp(x) if self.torch is not None else np.exp(x)

    def where(self, cond, x, y):
        if self.torch is not None:
            # Either branch may be a Python number: it takes the other's dtype.
            like = x if _is_tensor(x) else y
            x, y = (v if _is_tensor(v) else self.torch.as_tensor(v, dtype=like.dtype, device=like.device)
                    for v in (x, y))
            return self.torch.where(cond, x, y)
        return np.where(cond, x, y)

    def nansum_product(self, x, y):
        """sum(x * y), with 0 * inf taken as 0 (forbidden pairs)."""
        if self.torch is not None:
            return float(self.torch.nansum(x * y))
        # One pass without temporaries (a seventh of nansum's time at 2000^2);
        # only a forbidden pair (0 * inf) makes it NaN.
        with np.errstate(invalid="ignore"):
            total = float(np.einsum("ij,ij->", x, y))
            return total if not math.isnan(total) else float(np.nansum(x * y))

    def logsumexp_rows(self, x):
        if self.torch is not None:
            return self.torch.logsumexp(x, dim=1)
        top = np.max(x, axis=1)
        top = np.where(np.isfinite(top), top, 0.0)
        with np.errstate(divide="ignore"):
            return np.log(np.exp(x - top[:, None]).sum(axis=1)) + top


# --- marginals ------------------------------------------------------------------


class MarginalError(NamedTuple):
    """A plan's marginals and their errors (see :func:`marginal_error`)."""

    marginals: tuple  # (P 1, P^T 1)
    rows: float  # ||P 1 - a||_2
    columns: float  # ||P^T 1 - b||_2

    @property
    def total(self):
        """``||P 1 - a||_2 + ||P^T 1 - b||_2``, what solve's ``tol`` bounds."""
        return self.rows + self.columns


def marginal_error(plan, a, b):
    """The marginals ``(P 1, P^T 1)`` of a plan and their errors.

    Parameters
    ----------
    plan : array_like or torch.Tensor
        Transport plan, n x m; a plan in another dtype than float64 is
        summed in float64.
    a : array_like or torch.Tensor
        Row weights, length n (on the plan's device for a tensor plan).
    b : array_like or torch.Tensor
        Column weights, length m.

    Returns
    -------
    MarginalError
        A named tuple: ``marginals`` (the pair ``(P 1, P^T 1)``), ``rows``
        (``||P 1 - a||_2``), ``columns`` (``||P^T 1 - b||_2``) and the
        property ``total``, their sum, which :func:`solve`'s ``tol`` bounds.
    """
    ops = _Ops(plan)
    a, b = ops.work(a), ops.work(b)
    if ops.torch is None:
        plan = np.asarray(plan)
    wide = ops.torch.float64 if ops.torch is not None else np.float64
    if plan.dtype != wide:
        r, c = plan.sum(1, dtype=wide), plan.sum(0, dtype=wide)
    else:
        r, c = plan.sum(1), plan.sum(0)
    return MarginalError((r, c), ops.norm(r - a), ops.norm(c - b))


def _same_mass(a, b):
    """b with a's total mass. The problem is balanced: the full marginal
    error cannot fall below |sum(a) - sum(b)|, so masses that differ by the
    rounding of the inputs (float32 weights: about 1e-7) are made equal by
    scaling b, and masses that differ by more are an error."""
    if a.shape[0] == 0 or b.shape[0] == 0:
        return b  # the solver reports empty inputs
    sa, sb = float(a.sum()), float(b.sum())
    if not (math.isfinite(sa) and math.isfinite(sb) and sa > 0 and sb > 0 and bool((a >= 0).all())
            and bool((b >= 0).all())):
        return b  # the solver reports bad weights (before their masses)
    gap = abs(sa - sb) / max(sa, sb)
    if gap > MASS_RTOL:
        raise ValueError(f"solve: a and b must have the same total mass (balanced transport), found sum(a) = {sa!r} "
                         f"and sum(b) = {sb!r}")
    return b * (sa / sb) if gap > 1e-13 else b


# --- the value and its envelope gradients -------------------------------------


def _value_and_grads(ops, M, a, b, reg, reg_type, plan, marginals, f, g, want_grads, value_linear=None,
                     unbalanced=None):
    """value, value_linear and, when asked, the envelope gradients for a and b.

    With P = exp((f_i + g_j - M_ij) / reg), sum P log P = <P, f + g - M> / reg,
    so the entropic term costs no pass over the plan: on the supports,
    value_entropy = <f, P 1> + <g, P^T 1> (marginals: P 1 and P^T 1).
    Relaxed marginals (KL only) add the generalised KL's mass terms,
    reg (|a| |b| - |P|), and lambda KL(P 1 | a) + lambda KL(P^T 1 | b)."""
    r, c = marginals
    sa, sb = a > 0, b > 0
    fr = (ops.where(sa, f, 0.0) * r).sum()
    gc = (ops.where(sb, g, 0.0) * c).sum()
    value = float(fr + gc)
    if reg_type == "KL":
        value -= reg * float((ops.where(sa, ops.log(ops.where(sa, a, 1.0)), 0.0) * r).sum()
                             + (ops.where(sb, ops.log(ops.where(sb, b, 1.0)), 0.0) * c).sum())
    if unbalanced is not None:
        value += reg * (float(a.sum()) * float(b.sum()) - float(r.sum()))
        value += _relaxation_value(ops, r, a, unbalanced[0]) + _relaxation_value(ops, c, b, unbalanced[1])
    if value_linear is None:
        value_linear = ops.nansum_product(plan, M)
    if not want_grads:
        return value, value_linear, None, None
    grads = (_grad_weights(ops, M, a, b, reg, reg_type, f, g, side, unbalanced) for side in ("a", "b"))
    return (value, value_linear, *grads)


def _relaxation_value(ops, r, w, lam):
    """lam * KL(r | w), the generalised KL sum r log(r / w) - r + w (0 log 0
    = 0); 0 for lam = inf, where r = w."""
    if math.isinf(lam):
        return 0.0
    positive = (r > 0) & (w > 0)
    terms = ops.where(positive, r * ops.log(ops.where(positive, r, 1.0) / ops.where(positive, w, 1.0)), 0.0)
    return lam * float((terms - r + w).sum())


def _grad_weights(ops, M, a, b, reg, reg_type, f, g, side, unbalanced=None):
    """d value / d a (or b) at the optimum, centred (weights are on the
    simplex, so only differences matter): f for the "entropy" value, and
    f - reg * log(a) for "KL" (whose reference measure a x b moves with a).
    A zero weight gets f's extension by the soft c-transform of g.

    Relaxed marginals: the value is a smooth function of the weights
    themselves (no mass constraint), and its derivative, from the dual, is
    lam (1 - e_i) - reg (e_i - |b|) with e_i = exp(-phi_i / lam) for
    phi = f - reg log(a) (lam = inf: phi_i - reg (1 - |b|)); a zero weight's
    phi is its damped soft c-transform. Not centred."""
    lam = None
    if unbalanced is not None:
        lam = unbalanced[0] if side == "a" else unbalanced[1]
    if side == "b":
        M, a, b, f, g = M.T, b, a, g, f
    support = a > 0
    grad = f
    if not bool(support.all()):
        gb = ops.where(b > 0, g, -math.inf)
        soft = -reg * ops.logsumexp_rows((gb[None, :] - M) / reg)
        if lam is not None and not math.isinf(lam):
            soft = soft * (lam / (lam + reg))  # the exact update of a relaxed side
        grad = ops.where(support, f, 0.0) + ops.where(support, 0.0, soft)
    if reg_type == "KL":
        grad = grad - reg * ops.where(support, ops.log(ops.where(support, a, 1.0)), 0.0)
    if lam is None:
        return grad - grad.mean()
    mass = float(b.sum())
    if math.isinf(lam):
        return grad - reg * (1.0 - mass)
    e = ops.exp(-grad / lam)
    return lam * (1.0 - e) - reg * (e - mass)


def _envelope_function(torch):
    class Envelope(torch.autograd.Function):
        """The value at the optimum, with the gradients found by the solve."""

        @staticmethod
        def forward(ctx, M, a, b, value, grad_M, grad_a, grad_b):
            ctx.save_for_backward(grad_M, grad_a, grad_b)
            return value.clone()

        @staticmethod
        def backward(ctx, grad_out):
            grad_M, grad_a, grad_b = ctx.saved_tensors
            need = ctx.needs_input_grad
            return (grad_out * grad_M if need[0] else None, grad_out * grad_a if need[1] else None,
                    grad_out * grad_b if need[2] else None, None, None, None, None)

    return Envelope


_ENVELOPE = None


def _envelope(torch):
    global _ENVELOPE
    if _ENVELOPE is None:
        _ENVELOPE = _envelope_function(torch)
    return _ENVELOPE

def with_linear_grad(result, M, grad):
    """An entropic result whose value_linear carries, with grad="envelope"
    and M requiring grad, d<P, M>/dM with the plan held fixed (the plan
    itself); a and b get none from it."""
    if grad != "envelope" or not _is_tensor(M) or not M.requires_grad:
        return result
    result.value_linear = _envelope(_torch()).apply(M, None, None, result.value_linear, result.plan, None, None)
    return result
