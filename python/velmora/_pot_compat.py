"""POT's keywords for ``solve``, ``solve_sample`` and ``solve_batch``: what
each value means here, which ones are no-ops, and the NotImplementedError
for the ones Velmora does not do (naming them). Also the attributes of POT's
``OTResult`` that :class:`velmora.SolveResult` adds to its own.

Unknown values (a method or grad no solver has) raise ValueError, as POT
does; values POT knows but Velmora does not implement raise
NotImplementedError.
"""

from typing import NamedTuple

import numpy as np

OURS = ("sinkhorn_bcd", "sinkhorn_splr", "schedule")
# POT's names of the same problem solved through decreasing reg, each solve
# warm-started from the last: the schedule.
SCHEDULE_ALIASES = ("sinkhorn_epsilon_scaling",)
# Names of the entropic problem the automatic choice solves.
ENTROPIC_ALIASES = ("sinkhorn", "sinkhorn_log", "auto")
# Names of the exact problem (POT's network simplex, and solve_batch's
# proximal point method, which solves the same problem).
EXACT_ALIASES = ("emd", "network_simplex", "proximal", "auto")
# POT's other method names: not implemented here.
POT_ONLY_METHODS = ("sinkhorn_stabilized", "greenkhorn", "screenkhorn", "lbfgsb",
                    "L-BFGS-B", "mm", "log_sinkhorn_batch", "1d", "gaussian", "gaussian_hd", "factored",
                    "lowrank", "nystroem", "sliced", "max_sliced", "bsp", "geomloss", "geomloss_auto",
                    "geomloss_tensorized", "geomloss_online", "geomloss_multiscale")
# solve_batch's name for log-domain Sinkhorn.
BATCH_ENTROPIC_ALIASES = ENTROPIC_ALIASES + ("log_sinkhorn",)
# POT's regularisations beside KL and entropy.
POT_ONLY_REG_TYPES = ("l2", "tuple")
POT_GRADS = ("autodiff", "envelope", "detach", "last_step")


class Call(NamedTuple):
    """What a call asks for, in this package's terms."""

    exact: bool  # reg None or 0: exact OT
    reg: float
    reg_type: str
    method: object  # None (automatic) or one of OURS
    grad: str  # "envelope" or "detach"
    unbalanced: object = None  # (lambda_a, lambda_b) of relaxed marginals, None when balanced


def _is_zero(reg):
    try:
        return not isinstance(reg, bool) and float(reg) == 0.0
    except (TypeError, ValueError):
        return False


def _given(value, name, where):
    """The value of a keyword Velmora does not do: accepted at its no-op value
    only."""
    if value is not None:
        raise NotImplementedError(f"{where}: {name}= ({_what(name)}) is not implemented in velmora (pass "
                                  f"{name}=None)")


def _what(name):
    return {"c": "a reference measure other than a x b",
            "plan_init": "a starting plan (velmora starts from potentials: potentials_init)",
            "scaler": "scaling the samples (scale them before the call)"}.get(name, name)


def relaxation(name, unbalanced, unbalanced_type="KL"):
    """(lambda_a, lambda_b), the weights of the KL relaxation of the
    marginals, from POT's ``unbalanced`` (one weight for both, or a pair;
    inf holds a marginal exactly), or None for a balanced problem (also
    when both weights are inf)."""
    if unbalanced is None:
        return None
    if not (isinstance(unbalanced_type, str) and unbalanced_type.lower() == "kl"):
        raise NotImplementedError(f"{name}: unbalanced_type={unbalanced_type!r} is not implemented in velmora (only "
                                  "'KL', the Kullback-Leibler relaxation of the marginals)")
    values = _numbers(name, unbalanced)
    if len(values) not in (1, 2):
        raise ValueError(f"{name}: unbalanced must be one weight or a pair (lambda_a, lambda_b), found "
                         f"{len(values)} values")
    pair = (values[0], values[-1])
    for value in pair:
        if not value > 0:  # NaN too
            raise ValueError(f"{name}: unbalanced must hold weights > 0 (inf holds a marginal exactly), found "
                             f"{value!r}")
    return None if all(np.isinf(v) for v in pair) else pair


def _numbers(name, unbalanced):
    """The floats of a number, a sequence of numbers, an array or a tensor."""
    torch = _torch(unbalanced)
    if torch is not None:
        unbalanced = unbalanced.detach().cpu().double().reshape(-1).tolist()
    try:
        values = np.asarray(unbalanced)
        if values.dtype.kind not in "iuf" or values.ndim > 1:
            raise TypeError
        return [float(v) for v in values.reshape(-1)]
    except (TypeError, ValueError):
        raise TypeError(f"{name}: unbalanced must be None, a number or a pair of numbers, found "
                        f"{type(unbalanced).__name__}") from None


def check_call(name, reg, c, reg_type, unbalanced, method, grad, plan_init=None, methods=ENTROPIC_ALIASES,
               unbalanced_type="KL"):
    """The checks common to the three functions; returns a :class:`Call`."""
    _given(c, "c", name)
    relaxed = relaxation(name, unbalanced, unbalanced_type)
    _given(plan_init, "plan_init", name)
    grad = _check_grad(name, grad)
    exact = reg is None or _is_zero(reg)
    if exact and relaxed is not None:
        raise NotImplementedError(f"{name}: unbalanced={unbalanced!r} with reg={reg!r}: exact unbalanced transport "
                                  "is not implemented in velmora (give reg > 0 for the entropic problem)")
    if exact:
        if method is not None and method not in EXACT_ALIASES:
            _check_method_name(name, method)
            raise ValueError(f"{name}: method={method!r} solves the entropic problem, but reg={reg!r} asks for exact "
                             "transport: give reg > 0, or method=None")
        return Call(True, 0.0, "KL", None, grad)
    key = reg_type.lower() if isinstance(reg_type, str) else ("tuple" if isinstance(reg_type, tuple) else None)
    if key in POT_ONLY_REG_TYPES:
        raise NotImplementedError(f"{name}: reg_type={reg_type!r} is not implemented in velmora (only 'KL' and "
                                  "'entropy')")
    if key not in ("kl", "entropy"):
        raise NotImplementedError(f"{name}: reg_type={reg_type!r} is not a regularisation velmora implements (only "
                                  "'KL' and 'entropy')")
    if method in methods:
        method = None
    elif method in SCHEDULE_ALIASES:
        method = "schedule"
    elif method in ("emd", "network_simplex"):
        raise ValueError(f"{name}: method={method!r} solves the exact problem, but reg={reg!r} asks for the entropic "
                         "one: give reg=None, or another method")
    elif method is not None and method not in OURS:
        _check_method_name(name, method)
    return Call(False, reg, reg_type, method, grad, relaxed)


def _check_method_name(name, method):
    if method in OURS or method in SCHEDULE_ALIASES:
        return  # a known entropic method: the caller says what it does not fit
    if method in POT_ONLY_METHODS or method == "proximal":
        raise NotImplementedError(f"{name}: method={method!r} is not implemented in velmora (methods: None for the "
                                  "automatic choice, 'sinkhorn_bcd', 'sinkhorn_splr', 'schedule'; reg=None for exact "
                                  "transport)")
    raise ValueError(f"{name}: unknown method {method!r} (velmora's: None for the automatic choice, 'sinkhorn', "
                     "'sinkhorn_log', 'sinkhorn_bcd', 'sinkhorn_splr', 'schedule'; reg=None for exact transport)")


def _check_grad(name, grad):
    if grad == "last_step":
        raise NotImplementedError(f"{name}: grad='last_step' is not implemented in velmora (the solvers are native "
                                  "code); grad='autodiff' or 'envelope' give the gradients of value at the optimum")
    if grad == "autodiff":
        # The limit of differentiating through converged iterations: the
        # envelope gradients of value.
        return "envelope"
    if grad not in POT_GRADS:
        raise ValueError(f"{name}: grad must be 'autodiff', 'envelope' or 'detach', found {grad!r}")
    return grad


def check_exact(name, max_iter, potentials_init):
    """Exact transport's own limits: the network simplex runs to optimality
    from its own start."""
    if max_iter is not None:
        raise NotImplementedError(f"{name}: max_iter={max_iter!r} for exact transport (reg=None) is not implemented "
                                  "in velmora: the network simplex always runs to optimality (pass max_iter=None)")
    if potentials_init is not None:
        raise NotImplementedError(f"{name}: potentials_init for exact transport (reg=None), a warm start of the "
                                  "network simplex, is not implemented in velmora")


def check_sample(name, lazy, method, debias, scaler):
    """solve_sample's keywords of its own; returns the method left for
    :func:`check_call` (None when it named a no-op)."""
    if lazy is not None and not isinstance(lazy, (bool, np.bool_)):
        raise TypeError(f"{name}: lazy must be True, False or None, found {lazy!r}")
    if debias:
        raise NotImplementedError(f"{name}: debias={debias!r} (debiased Sinkhorn divergence) is not implemented in "
                                  "velmora")
    _given(scaler, "scaler", name)
    if method in POT_ONLY_METHODS:
        _check_method_name(name, method)
    return method


# --- the result -----------------------------------------------------------------

CITATION = """Velmora: entropic optimal transport by log-domain Sinkhorn and a sparse-plus-low-rank quasi-Newton
method; exact transport by LEMON's network simplex (Dezso, Juttner, Kovacs, "LEMON - an Open Source C++ Graph
Template Library", Electronic Notes in Theoretical Computer Science 264(5), 2011)."""


def _torch(x):
    import sys

    torch = sys.modules.get("torch")
    return torch if torch is not None and isinstance(x, torch.Tensor) else None


class PotResult:
    """The attributes of POT's ``OTResult`` that :class:`velmora.SolveResult`
    adds to its own: ``sparse_plan``, ``lazy_plan`` (None: no lazy plans
    here), ``log`` (a dict for exact transport, else None), ``citation``,
    ``value_quad`` (None), ``_backend`` (POT's backend for the plan's type,
    when POT is installed) and ``a_to_b``/``b_to_a`` (NotImplementedError, as
    POT for these problems)."""

    __slots__ = ("_log",)

    log = property(lambda self: getattr(self, "_log", None))
    lazy_plan = property(lambda self: None)
    value_quad = property(lambda self: None)
    citation = CITATION

    @property
    def sparse_plan(self):
        """The plan as a sparse matrix: SciPy CSR for arrays, a sparse COO
        tensor for tensors (a batch: a list of them)."""
        plan = self.plan
        torch = _torch(plan)
        if torch is not None:
            return plan.to_sparse() if plan.ndim == 2 else [p.to_sparse() for p in plan]
        from scipy.sparse import csr_matrix

        plan = np.asarray(plan)
        return csr_matrix(plan) if plan.ndim == 2 else [csr_matrix(p) for p in plan]

    @property
    def _backend(self):
        try:
            from ot.backend import get_backend
        except ImportError:
            return None
        return get_backend(self.plan)

    @property
    def a_to_b(self):
        raise NotImplementedError("a_to_b: barycentric mappings are not implemented in velmora")

    @property
    def b_to_a(self):
        raise NotImplementedError("b_to_a: barycentric mappings are not implemented in velmora")
