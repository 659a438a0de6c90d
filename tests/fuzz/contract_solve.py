"""What velmora.solve, solve_sample, solve_batch and the command line
`velmora solve` promise (README: One call, Command line), in the form of
contract.py: the reasons a call must be refused, and the checks on what it
returns. The result checks hold a result to its own words: its `error` must
be the marginal error of its plan, and "converged" must mean error <= tol.
"""

import math
import os

import numpy as np

from contract import (EPS64, MASS_RTOL, Unknown, array_arg, check_native_claim, int_param, is_tensor,
                      marginal_errors, problem_reasons, rounding_slack, shape_of, size_of, style_reasons,
                      torch_module, values_of)
from recipes import COPY_LIMIT, REQUIRED, SIGNATURES

DEFAULT_TOL = 1e-9
# solve_batch's defaults are POT's.
BATCH_DEFAULT_TOL = 1e-5
BATCH_DEFAULT_MAX_ITER = 1000
REG_TYPES = ("kl", "entropy")
METHODS = ("auto", "sinkhorn", "sinkhorn_log", "sinkhorn_bcd", "sinkhorn_splr")
BATCH_METHODS = METHODS + ("log_sinkhorn",)
GRADS = ("autodiff", "envelope", "detach")
TORCH_METRICS = ("sqeuclidean", "euclidean", "cityblock")
# cdist metrics SciPy knows, and names it does not (SciPy has aliases: other
# names are not pinned down).
SCIPY_METRICS = TORCH_METRICS + ("chebyshev", "minkowski")
UNKNOWN_METRICS = ("foo", "", "EUCLIDEAN ")
# Costs and weights within these bounds have a finite entropic value.
MODERATE = 1e150

# The statuses of a result whose error is above tol.
NOT_CONVERGED = ("max_iter", "stalled", "dtype_limit")


def _bad(text):
    return ("bad-result", text)


def _nonfinite(text):
    return ("nonfinite-result", text)


# ----------------------------------------------------------------- arguments


def reg_value(x, reasons):
    """solve's reg: a real number (not a bool), finite and > 0."""
    if x is None:
        reasons.append("reg is None (exact transport is not solved)")
        return None
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        reasons.append(f"reg is a {type(x).__name__}, not a real number")
        return None
    try:
        v = float(x)
    except OverflowError:
        reasons.append("reg is too large for a double")
        return None
    if not (math.isfinite(v) and v > 0):
        reasons.append(f"reg = {v!r} is not finite and positive")
        return None
    return v


def option_reasons(params, reasons, batch=False):
    """(tol, max_iter) of a solve-like call, with the reasons its options
    must be refused."""
    reg_type = params.get("reg_type", "entropy" if batch else "KL")
    if not (isinstance(reg_type, str) and reg_type.lower() in REG_TYPES):
        reasons.append(f"reg_type {reg_type!r} is not KL or entropy")
    method = params.get("method")
    if not (method is None or (isinstance(method, str) and method in (BATCH_METHODS if batch else METHODS))):
        reasons.append(f"method {method!r} is unknown")
    grad = params.get("grad", "envelope")
    if not (isinstance(grad, str) and grad in GRADS):
        reasons.append(f"grad {grad!r} is not envelope or detach")
    tol = params.get("tol", BATCH_DEFAULT_TOL if batch else None)
    if tol is None:
        tol = DEFAULT_TOL
    else:
        try:
            tol = float(tol)
        except Exception:  # noqa: BLE001
            reasons.append(f"tol {type(tol).__name__} has no float value")
            tol = None
        if tol is not None and not tol >= 0:
            reasons.append(f"tol = {tol!r} is not a number >= 0")
    max_iter = params.get("max_iter", BATCH_DEFAULT_MAX_ITER if batch else None)
    if max_iter is not None:
        try:
            max_iter = max(0, int(max_iter))
        except Exception:  # noqa: BLE001
            reasons.append(f"max_iter {max_iter!r} has no integer value")
            max_iter = None
    return tol, max_iter


def float64_of(name, x, tensors, reasons):
    """x as solve converts it (float64 NumPy values), or None. Raises
    Unknown where the outcome is not pinned down (tensors where arrays are
    expected and the other way round)."""
    if is_tensor(x) != tensors and is_tensor(x):
        raise Unknown
    v = array_arg(name, x, is_tensor(x), reasons)
    if v is None or size_of(v) > COPY_LIMIT:
        return None
    if reasons:
        return None
    return values_of(name, v, reasons)


def weights_of(name, x, k, tensors, reasons):
    if x is None:
        return np.full(k, 1.0 / k) if k else np.zeros(0)
    return float64_of(name, x, tensors, reasons)


def problem_context(M64, a64, b64, tol, max_iter, reg, reasons, x0=None):
    """The checks solve's native calls make on one problem (M, a, b as
    float64 values), its mass rule, and the context of its result checks."""
    n, m = M64.shape
    if a64.shape != (n,) or b64.shape != (m,):
        reasons.append(f"M is {n}x{m} but a, b have shapes {a64.shape}, {b64.shape}")
        return None
    if n == 0 or m == 0:
        reasons.append("M is empty")
        return None
    problem_reasons(M64, a64, b64, reasons)
    if reasons:
        return None
    sa, sb = float(a64.sum()), float(b64.sum())
    if not (math.isfinite(sa) and math.isfinite(sb)):
        if math.isfinite(sa) or math.isfinite(sb):
            reasons.append(f"total masses {sa!r} and {sb!r} differ")
            return None
        raise Unknown  # both beyond the double range: equal or not, no one can tell
    gap = abs(sa - sb) / max(sa, sb)
    if gap > MASS_RTOL:
        reasons.append(f"total masses {sa!r} and {sb!r} differ by more than the rounding of the inputs")
        return None
    if gap > 1e-13:
        b64 = b64 * (sa / sb)  # what solve's error refers to
    if x0 is not None:
        f0, g0 = x0
        if f0.shape != (n,) or g0.shape != (m,):
            reasons.append(f"potentials_init lengths {f0.shape}, {g0.shape} are not {n}, {m}")
            return None
        if not (np.all(np.isfinite(f0[a64 > 0])) and np.all(np.isfinite(g0[b64 > 0]))):
            reasons.append("potentials_init is not finite on the support")
            return None
    return {"n": n, "m": m, "a": a64, "b": b64, "M": M64, "tol": tol, "max_iter": max_iter, "reg": reg}


def potentials_init_of(x, tensors, reasons):
    if x is None:
        return None
    if not isinstance(x, (tuple, list)) or len(x) != 2:
        reasons.append("potentials_init is not a pair")
        return None
    out = []
    for name, part in zip(("f", "g"), x):
        v = float64_of(f"potentials_init {name}", part, tensors, reasons)
        if v is None:
            return None
        out.append(v.reshape(-1))
    return out


def signature_reasons(recipe):
    entry = recipe["entry"]
    reasons = style_reasons(recipe, SIGNATURES[entry], REQUIRED[entry])
    unknown = [k for k in recipe["params"] if k not in SIGNATURES[entry]]
    if unknown:
        reasons.append(f"unexpected keyword {unknown[0]!r}")
    return reasons


def out_dtype(M, tensors):
    """The dtype name results must have: float64 from NumPy, M's floating
    dtype from a tensor (float64 for other dtypes: not pinned down)."""
    if tensors and is_tensor(M) and M.is_floating_point():
        return str(M.dtype).removeprefix("torch.")
    return "float64"


def solve_reasons(recipe, params):
    """(reasons, context) of a solve, solve_sample or solve_batch call."""
    entry = recipe["entry"]
    # A tensor M (or point set) gives tensors back, whatever the entry's name.
    tensors = any(is_tensor(params.get(k)) for k in ("M", "X_a", "X_b"))
    reasons = signature_reasons(recipe)
    given = params.get("reg")
    if given is None or (isinstance(given, (int, float, np.integer, np.floating)) and not isinstance(given, bool)
                         and given == 0):
        # reg None or 0: exact transport, whose outcome this contract does not pin down.
        return [], None
    reg = reg_value(given, reasons)
    tol, max_iter = option_reasons(params, reasons, batch=entry.endswith("solve_batch"))
    try:
        if entry.endswith("solve_batch"):
            contexts = batch_contexts(params, tensors, tol, max_iter, reg, reasons)
            dtype = out_dtype(params.get("M"), tensors)
        else:
            M64, dtype = cost_of(entry, params, tensors, reasons)
            contexts = None
            if M64 is not None:
                a64 = weights_of("a", params.get("a"), M64.shape[0], tensors, reasons)
                b64 = weights_of("b", params.get("b"), M64.shape[1], tensors, reasons)
                x0 = potentials_init_of(params.get("potentials_init"), tensors, reasons)
                if a64 is not None and b64 is not None and (x0 is not None or params.get("potentials_init") is None):
                    one = problem_context(M64, a64, b64, tol, max_iter, reg, reasons, x0)
                    contexts = [one] if one is not None else None
    except Unknown:
        return reasons, None
    if reasons or contexts is None or reg is None or tol is None:
        return reasons, None
    return reasons, {"problems": contexts, "dtype": dtype, "tensors": tensors,
                     "batch": entry.endswith("solve_batch"), "max_iter": max_iter}


def cost_of(entry, params, tensors, reasons):
    """(M as solve computes it in float64, result dtype) for solve and
    solve_sample; M None when unknown or refused."""
    if not entry.endswith("solve_sample"):
        M = params.get("M")
        M64 = float64_of("M", M, tensors, reasons)
        if M64 is not None and M64.ndim != 2:
            reasons.append(f"M has shape {M64.shape}, not n x m")
            return None, None
        return M64, out_dtype(M, tensors)
    X, Y = params.get("X_a"), params.get("X_b")
    metric = params.get("metric", "sqeuclidean")
    X64 = float64_of("X_a", X, tensors, reasons)
    Y64 = float64_of("X_b", Y, tensors, reasons)
    if X64 is None or Y64 is None:
        return None, None
    if X64.ndim != 2 or Y64.ndim != 2 or X64.shape[1] != Y64.shape[1]:
        reasons.append(f"point sets of shapes {X64.shape} and {Y64.shape}")
        return None, None
    if tensors and not (isinstance(metric, str) and metric in TORCH_METRICS) or metric in UNKNOWN_METRICS:
        reasons.append(f"metric {metric!r} is unknown")
        return None, None
    if metric not in SCIPY_METRICS:
        raise Unknown
    if tensors:
        torch = torch_module()
        if not (is_tensor(X) and is_tensor(Y)) or X.dtype != Y.dtype or not X.is_floating_point():
            raise Unknown  # mixed kinds or integer points: PyTorch's rules
        with torch.no_grad():
            if metric == "sqeuclidean":
                Mt = ((X[:, None, :] - Y[None, :, :]) ** 2).sum(-1)
            else:
                Mt = torch.cdist(X, Y, p=2.0 if metric == "euclidean" else 1.0)
        return Mt.detach().to(torch.float64).numpy(), out_dtype(Mt, True)
    from scipy.spatial.distance import cdist

    with np.errstate(all="ignore"):
        return cdist(X64, Y64, metric=metric), "float64"


def batch_contexts(params, tensors, tol, max_iter, reg, reasons):
    M = params.get("M")
    M64 = float64_of("M", M, tensors, reasons)
    if M64 is None:
        return None
    if M64.ndim != 3:
        reasons.append(f"M has shape {M64.shape}, not (B, n, m)")
        return None
    B, n, m = M64.shape
    per = []
    for name, k in (("a", n), ("b", m)):
        w = params.get(name)
        if w is None:
            per.append([np.full(k, 1.0 / k) if k else np.zeros(0)] * B)
            continue
        w64 = float64_of(name, w, tensors, reasons)
        if w64 is None:
            return None
        if w64.shape == (k,):
            per.append([w64] * B)
        elif w64.shape == (B, k):
            per.append(list(w64))
        else:
            reasons.append(f"{name} has shape {w64.shape}, not ({k},) or ({B}, {k})")
            return None
    if B == 0:
        raise Unknown  # an empty batch: not pinned down
    contexts = []
    for i in range(B):
        one = problem_context(M64[i], per[0][i], per[1][i], tol, max_iter, reg, reasons)
        if one is None:
            return None
        contexts.append(one)
    return contexts


# ----------------------------------------------------------------- results


def as64(x):
    if is_tensor(x):
        return x.detach().to("cpu").to(torch_module().float64).numpy()
    return np.asarray(x, dtype=np.float64)


def dtype_name(x):
    return str(x.dtype).removeprefix("torch.")


def dtype_eps(name):
    if name == "bfloat16":
        return 2.0**-7
    try:
        return float(np.finfo(np.dtype(name)).eps)
    except TypeError:
        return 2.0**-3  # float8 and the like


def dtype_max(name):
    if name == "float64":
        return math.inf
    if name == "bfloat16":
        return 3.38e38
    try:
        return float(np.finfo(np.dtype(name)).max)
    except TypeError:
        return 448.0  # float8_e4m3fn


def check_solve_result(out, context):
    """The problems of a SolveResult (stacked for solve_batch)."""
    if type(out).__name__ != "SolveResult":
        return [_bad(f"result is a {type(out).__name__}, not a SolveResult")]
    problems = context["problems"]
    batch = context["batch"]
    fields = {k: getattr(out, k, None) for k in ("plan", "potentials", "value", "value_linear", "marginals", "niter",
                                                  "error", "status", "method")}
    kind_ok = is_tensor if context["tensors"] else (lambda x: isinstance(x, np.ndarray))
    B = len(problems)
    n, m = problems[0]["n"], problems[0]["m"]
    lead = (B,) if batch else ()
    plan = fields["plan"]
    if not kind_ok(plan) or shape_of(plan) != lead + (n, m) or dtype_name(plan) != context["dtype"]:
        desc = f"{type(plan).__name__} {getattr(plan, 'dtype', '')} {getattr(plan, 'shape', '')}"
        return [_bad(f"plan is {desc}; expected {'a tensor' if context['tensors'] else 'an array'} "
                     f"{context['dtype']} {lead + (n, m)}")]
    pots, margs = fields["potentials"], fields["marginals"]
    for key, pair in (("potentials", pots), ("marginals", margs)):
        if not (isinstance(pair, tuple) and len(pair) == 2 and all(kind_ok(x) for x in pair)
                and shape_of(pair[0]) == lead + (n,) and shape_of(pair[1]) == lead + (m,)):
            return [_bad(f"{key} is not a pair of shapes {lead + (n,)} and {lead + (m,)}")]
    status = fields["status"]
    statuses = status if batch else [status]
    errors = fields["error"]
    errors = list(np.asarray(errors).reshape(-1)) if batch and isinstance(errors, np.ndarray) else (
        errors if batch else [errors])
    if batch and not (isinstance(status, list) and len(status) == B and len(errors) == B):
        return [_bad("status or error is not one per problem")]
    values = [as64(fields["value"]).reshape(-1)[i] if batch else as64(fields["value"]).reshape(()) for i in range(B)]
    linears = [as64(fields["value_linear"]).reshape(-1)[i] if batch else as64(fields["value_linear"]).reshape(())
               for i in range(B)]
    eps = dtype_eps(context["dtype"])
    P_all, f_all, g_all = as64(plan), as64(pots[0]), as64(pots[1])
    r_all, c_all = as64(margs[0]), as64(margs[1])
    for i, k in enumerate(problems):
        pick = (lambda x: x[i]) if batch else (lambda x: x)  # noqa: E731
        where = f"problem {i}: " if batch else ""
        found = check_one(pick(P_all), pick(f_all), pick(g_all), pick(r_all), pick(c_all), errors[i], statuses[i],
                          values[i], linears[i], k, eps, dtype_max(context["dtype"]))
        if found:
            return [(cls, where + text) for cls, text in found]
    niter = fields["niter"]
    niters = list(np.asarray(niter).reshape(-1)) if batch else [niter]
    max_iter = context["max_iter"]
    for it in niters:
        if not isinstance(it, (int, np.integer)) or it < 0 or (max_iter is not None and it > max_iter):
            return [_bad(f"niter = {it!r} is not an integer in [0, max_iter = {max_iter}]")]
    return []


def check_one(P, f, g, r, c, error, status, value, linear, k, eps, limit=math.inf):
    """One problem's result: plan, potentials, marginals, error, status and
    value against each other and against the problem. `limit`: the largest
    number of the result's dtype."""
    a, b, n, m, tol = k["a"], k["b"], k["n"], k["m"], k["tol"]
    if limit < math.inf and (status != "converged" or not fits(k, limit)) and not (
            np.isfinite(P).all() and np.isfinite(f[a > 0]).all() and np.isfinite(g[b > 0]).all()):
        # A float64 iterate cast to a narrow dtype: one that did not converge
        # can hold numbers beyond its range, and so can a solution of large
        # numbers.
        return []
    bad = ~np.isfinite(P)
    if bad.any():
        return [_nonfinite(f"plan has {int(bad.sum())} non-finite entries (e.g. {P[bad][0]!r})")]
    if np.any(P < 0):
        return [_bad("plan has negative entries")]
    sa, sb = a > 0, b > 0
    if not (np.all(np.isfinite(f[sa])) and np.all(np.isfinite(g[sb]))):
        return [_nonfinite("a potential is not finite where its weight is positive")]
    if np.any(f[~sa] != -np.inf) or np.any(g[~sb] != -np.inf):
        return [_bad("a zero-weight row or column has a potential other than -inf")]
    if np.any(P[~sa, :] != 0) or np.any(P[:, ~sb] != 0):
        return [_bad("a zero-weight row or column has non-zero plan entries")]
    slack = rounding_slack(n, m, a, b, P, max(eps, EPS64))
    if np.abs(r - P.sum(axis=1)).max() > slack or np.abs(c - P.sum(axis=0)).max() > slack:
        return [_bad("marginals are not the row and column sums of the plan")]
    if not isinstance(error, (float, np.floating)) or not math.isfinite(error):
        return [_bad(f"error = {error!r} is not a finite float")]
    rows, cols = marginal_errors(P, a, b)
    if abs(error - (rows + cols)) > slack:
        return [_bad(f"error = {float(error):.6g} but the plan's full marginal error is {rows + cols:.6g} "
                     f"(rows {rows:.3g}, columns {cols:.3g})")]
    if status == "converged":
        if error > tol or rows + cols > tol + slack:
            mass = float(P.sum())
            return [("false-convergence", f"status converged for tol {tol:.3g}, but the plan's marginal errors are "
                                          f"{rows:.3g} (rows) and {cols:.3g} (columns) (total mass {mass:.6g}, "
                                          f"a's {float(a.sum()):.6g}; reported error {float(error):.3g})")]
    elif status in NOT_CONVERGED:
        # The budget spent, the solvers stopped short of tol, or tol beyond
        # what the plan's dtype can hold: each says the error is above tol.
        if error <= tol:
            return [_bad(f"status {status} with error {float(error):.3g} <= tol {tol:.3g}")]
    else:
        return [_bad(f"status {status!r} is none of converged, {', '.join(NOT_CONVERGED)}")]
    if moderate(k) and not (math.isfinite(value) and math.isfinite(linear)):
        return [_nonfinite(f"value {value!r} or value_linear {linear!r} is not finite for moderate costs")]
    return []


def fits(k, limit):
    """Whether the plan, potentials and value of a problem stay well within
    +-limit (a narrow dtype's range)."""
    M, a, b = k["M"], k["a"], k["b"]
    finite = M[np.isfinite(M)]
    big = float(np.abs(finite).max()) if finite.size else 0.0
    return 100 * max(float(a.sum()), float(b.sum()), big, 800 * (k.get("reg") or 0)) < limit


def moderate(k):
    M, a, b = k["M"], k["a"], k["b"]
    finite = M[np.isfinite(M)]
    big = float(np.abs(finite).max()) if finite.size else 0.0
    mass = max(float(a.sum()), float(b.sum()))
    tiny = min(float(a[a > 0].min()), float(b[b > 0].min()))
    return (k.get("reg") or 0) <= MODERATE and big <= MODERATE and 1 / MODERATE <= mass <= MODERATE and tiny >= 1 / MODERATE


# ----------------------------------------------------------------- command line

CLI_DEFAULT_TOL = {"auto": 1e-9, "bcd": 1e-6, "splr": 1e-6}
CLI_DEFAULT_MAX_ITER = 1000  # bcd and splr
CLI_INT32 = 2**31 - 1
CLI_FLAGS = {"--cost", "--problem", "--source", "--target", "--metric", "--a", "--b", "--method", "--solver", "--reg",
             "--tol", "--max-iter", "--x0", "--verbose", "--density", "--shift", "--sparsity-pattern-cycle",
             "--candidate-sinkhorn-iter", "-o", "--output"}
CLI_SPLR = ("--density", "--shift", "--sparsity-pattern-cycle", "--candidate-sinkhorn-iter")


def parse_argv(argv):
    """{flag: value} of a `solve` argument list (the last value of a flag
    wins, as argparse keeps it), or a reason it is not one."""
    if not argv or argv[0] != "solve":
        return None, "no solve command"
    flags = {}
    i = 1
    while i < len(argv):
        flag = argv[i]
        if flag not in CLI_FLAGS:
            return None, f"unknown argument {flag!r}"
        if i + 1 >= len(argv):
            return None, f"{flag} without a value"
        flags[{"--solver": "--method", "-o": "--output"}.get(flag, flag)] = argv[i + 1]
        i += 2
    return flags, None


def _number(text, kind):
    try:
        return kind(text)
    except ValueError:
        return None


def cli_option_reasons(flags, reasons):
    """(method, tol, max_iter, reg) of a command line, with the reasons
    its options must be refused."""
    method = flags.get("--method", "auto")
    if method not in CLI_DEFAULT_TOL:
        reasons.append(f"--method {method!r} is not auto, bcd or splr")
        method = None
    for flag in ("--reg", "--output"):
        if flag not in flags:
            reasons.append(f"{flag} is missing")
    reg = _number(flags.get("--reg", "1"), float)
    if reg is None or not (math.isfinite(reg) and reg > 0):
        reasons.append(f"--reg {flags.get('--reg')!r} is not a finite number > 0")
    tol = None
    if "--tol" in flags:
        tol = _number(flags["--tol"], float)
        if tol is None or not tol >= 0:
            reasons.append(f"--tol {flags['--tol']!r} is not a number >= 0")
    elif method is not None:
        tol = CLI_DEFAULT_TOL[method]
    max_iter = None
    for flag, lo in (("--max-iter", 0), ("--verbose", 0), ("--sparsity-pattern-cycle", 1),
                     ("--candidate-sinkhorn-iter", -CLI_INT32 - 1)):
        if flag in flags:
            v = _number(flags[flag], int)
            if v is None or not lo <= v <= CLI_INT32:
                reasons.append(f"{flag} {flags[flag]!r} is not an integer in [{lo}, 2^31-1]")
            elif flag == "--max-iter":
                max_iter = v
    if "--density" in flags:
        v = _number(flags["--density"], float)
        if v is None or not 0 <= v <= 1:
            reasons.append(f"--density {flags['--density']!r} is not in [0, 1]")
    if "--shift" in flags:
        v = _number(flags["--shift"], float)
        if v is None or not 0 <= v < math.inf:
            reasons.append(f"--shift {flags['--shift']!r} is not a number >= 0")
    given = [f for f in CLI_SPLR if f in flags]
    if given and method != "splr":
        reasons.append(f"{given[0]} applies to --method splr only")
    if max_iter is None and method in ("bcd", "splr"):
        max_iter = CLI_DEFAULT_MAX_ITER
    if "--metric" in flags:
        if flags["--metric"] not in ("sqeuclidean", "euclidean"):
            reasons.append(f"--metric {flags['--metric']!r} is unknown")
        elif not ("--source" in flags or "--target" in flags):
            reasons.append("--metric without point clouds")
    return method, tol, max_iter, reg


def cli_array(recipe, flags, flag, reasons, arrays=None):
    """The array a file flag names, as the command line reads it, or None
    (a reason recorded when reading it must fail)."""
    files = recipe.get("files", {})
    name = flags[flag].strip("{}")
    spec = files.get(name)
    if spec is None:
        reasons.append(f"{flag} names a file that does not exist")
        return None
    if "text" in spec:
        reasons.append(f"{flag} names a text file")
        return None
    if ("npz" in spec) != (flag == "--problem"):
        reasons.append(f"{flag} names an {'.npz archive' if 'npz' in spec else '.npy file'}")
        return None
    if flag == "--problem":
        return spec["npz"]
    from recipes import build

    return file_values(flag, np.asarray(build(spec)), reasons)


def file_values(what, v, reasons):
    if v.dtype.kind == "O":
        reasons.append(f"{what} holds objects (a pickle)")
        return None
    if v.dtype.kind not in "biuf":
        reasons.append(f"{what} is not real numbers ({v.dtype})")
        return None
    return np.array(v, dtype=np.float64)


def cli_reasons(recipe):
    """(reasons, context) of a command line."""
    from recipes import build

    reasons = []
    flags, why = parse_argv(recipe["argv"])
    if why:
        return [why], None
    method, tol, max_iter, reg = cli_option_reasons(flags, reasons)
    forms = [f for f in ("--cost", "--problem") if f in flags] + (
        ["--source"] if "--source" in flags or "--target" in flags else [])
    if len(forms) != 1:
        reasons.append(f"{len(forms)} problem forms")
    if reasons:
        return reasons, None
    a = cli_array(recipe, flags, "--a", reasons) if "--a" in flags else None
    b = cli_array(recipe, flags, "--b", reasons) if "--b" in flags else None
    x0 = cli_array(recipe, flags, "--x0", reasons) if "--x0" in flags else None
    if forms == ["--cost"]:
        M = cli_array(recipe, flags, "--cost", reasons)
    elif forms == ["--problem"]:
        archive = cli_array(recipe, flags, "--problem", reasons)
        M = None
        if archive is not None:
            if "M" not in archive:
                reasons.append("the archive has no M")
            for key, given in (("a", a), ("b", b)):
                if key in archive and given is not None:
                    reasons.append(f"{key} given twice")
            if not reasons:
                M = file_values("M", np.asarray(build(archive["M"])), reasons)
                if "a" in archive:
                    a = file_values("a", np.asarray(build(archive["a"])), reasons)
                if "b" in archive:
                    b = file_values("b", np.asarray(build(archive["b"])), reasons)
    else:
        M = None
        if not ("--source" in flags and "--target" in flags):
            reasons.append("--source without --target or the other way round")
        else:
            X = cli_array(recipe, flags, "--source", reasons)
            Y = cli_array(recipe, flags, "--target", reasons)
            if X is not None and Y is not None:
                if X.ndim != 2 or Y.ndim != 2 or X.shape[1] != Y.shape[1]:
                    reasons.append(f"point sets of shapes {X.shape}, {Y.shape}")
                elif not (np.isfinite(X).all() and np.isfinite(Y).all()):
                    reasons.append("points with non-finite coordinates")
                else:
                    with np.errstate(all="ignore"):
                        M = ((X[:, None, :] - Y[None, :, :]) ** 2).sum(-1)
                        if flags.get("--metric") == "euclidean":
                            M = np.sqrt(M)
    if reasons or M is None:
        return reasons, None
    if M.ndim != 2:
        reasons.append(f"M has shape {M.shape}")
        return reasons, None
    n, m = M.shape
    a = np.full(n, 1.0 / n) if a is None and n else a
    b = np.full(m, 1.0 / m) if b is None and m else b
    if a is None or b is None or a.shape != (n,) or b.shape != (m,) or n == 0 or m == 0:
        reasons.append("weights that do not match M, or an empty M")
        return reasons, None
    if method == "auto":
        init = None
        if x0 is not None:
            if x0.shape != (n + m,):
                reasons.append(f"x0 of shape {x0.shape}")
                return reasons, None
            init = (x0[:n], x0[n:])
        one = problem_context(M, a, b, tol, max_iter, reg, reasons, init)
    else:
        problem_reasons(M, a, b, reasons)
        if not reasons and x0 is not None:
            if x0.shape != (n + m,):
                reasons.append(f"x0 of shape {x0.shape}")
            elif not np.all(np.isfinite(x0[np.concatenate([a > 0, b > 0])])):
                reasons.append("x0 is not finite on the support")
        one = None if reasons else {"n": n, "m": m, "a": a, "b": b, "M": M, "tol": tol, "max_iter": max_iter,
                                    "reg": reg}
    if reasons or one is None:
        return reasons, None
    return reasons, dict(one, method=method, output=flags["--output"])


CLI_KEYS = {"plan", "dual", "niter", "solver", "method", "value", "error", "reg"}


def check_cli_result(status, stdout, stderr, folder, context, warned):
    """The problems of a command line that exited with `status` 0."""
    path = os.path.join(folder, "out.npz")
    if not os.path.exists(path):
        return [_bad("exit status 0 without the output file")]
    lines = [ln for ln in stdout.splitlines() if ln.strip()]
    if not lines or not lines[-1].startswith("velmora: "):
        return [_bad(f"no summary line on standard output: {lines[-1][:80] if lines else ''!r}")]
    with np.load(path, allow_pickle=False) as f:
        if set(f.files) != CLI_KEYS:
            return [_bad(f"output keys {sorted(f.files)}")]
        out = {k: f[k] for k in f.files}
    n, m, a, b = context["n"], context["m"], context["a"], context["b"]
    P, dual = out["plan"], out["dual"]
    if P.dtype != np.float64 or P.shape != (n, m) or dual.shape != (n + m,):
        return [_bad(f"plan {P.dtype} {P.shape} or dual {dual.shape}; expected ({n}, {m}) and ({n + m},)")]
    if str(out["solver"]) != context["method"]:
        return [_bad(f"solver {out['solver']!r} but --method {context['method']}")]
    maxed = "(max-iter reached)" in lines[-1]
    status_text = "max_iter" if maxed else "converged"
    if context["method"] != "auto":
        # bcd and splr: the solver's own claim, judged like a native call.
        if not np.isfinite(P).all():
            return [_nonfinite("plan has non-finite entries")]
        claim = check_native_claim("np_" + context["method"], P, context, int(out["niter"]), warned, dual)
        if claim:
            return claim
        rows, cols = marginal_errors(P, a, b)
        slack = rounding_slack(n, m, a, b, P)
        if abs(float(out["error"]) - (rows + cols)) > slack:
            return [_bad(f"error = {float(out['error']):.6g} but the plan's full marginal error is "
                         f"{rows + cols:.6g}")]
        if moderate(context) and not np.isfinite(out["value"]):
            return [_nonfinite("value is not finite for moderate costs")]
        return []
    f, g = dual[:n], dual[n:]
    r, c = P.sum(axis=1), P.sum(axis=0)
    return check_one(P, f, g, r, c, out["error"][()], status_text, float(out["value"]), 0.0, context, EPS64)
