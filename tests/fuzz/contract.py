"""What the library promises (README: Errors, Test entries, PyTorch module),
in a form the worker can check one call against.

Two halves:

- `reject_reasons`: given the built arguments of a call, the reasons it must
  be refused (wrong shapes, complex data, NaN costs, a float for an integer
  parameter, a malformed CSR matrix, ...). Only certain reasons are listed:
  where the documented behaviour is unclear (object arrays, bool index
  arrays, tensors handed to the NumPy module) nothing is expected.
- `check_*_result`: what a returned result must look like (structure,
  finiteness, documented values on zero-weight rows and columns, a valid
  CSR matrix).

Both work on the objects the worker built, never on the library's output
alone, so a fault that corrupts the inputs cannot hide itself.
"""

import decimal
import fractions
import math
import sys

import numpy as np

from recipes import COPY_LIMIT, SOLVERS, TORCH_ENTRIES

INT_MIN, INT_MAX = -(2**31), 2**31 - 1


def torch_module():
    return sys.modules.get("torch")


def is_tensor(x):
    torch = torch_module()
    return torch is not None and isinstance(x, torch.Tensor)


# ----------------------------------------------------------------- scalars


def int_param(x):
    """(value, reason) for an argument bound to a C++ int: the value when the
    binding must accept it, the reason when it must refuse it, (None, None)
    when the outcome is not pinned down."""
    if isinstance(x, (bool, np.bool_)):
        return int(x), None
    if isinstance(x, (int, np.integer)):
        v = int(x)
        return (v, None) if INT_MIN <= v <= INT_MAX else (None, f"{v} is outside the C int range")
    if isinstance(x, float):  # np.float64 included
        return None, "a float for an integer parameter"
    real_0d = isinstance(x, np.ndarray) and x.ndim == 0 and x.dtype.kind in "fiub"
    if isinstance(x, (np.floating, fractions.Fraction, decimal.Decimal)) or real_0d:
        try:
            f = float(x)
        except (OverflowError, ValueError, TypeError):
            return None, "a number outside the float range for an integer parameter"
        if not math.isfinite(f) or f != math.floor(f):
            # The binding would truncate it (2.5 -> 2): a silent change of value.
            return None, f"non-integral number for an integer parameter ({type(x).__name__} {f!r})"
        v = int(f)
        return (v, None) if INT_MIN <= v <= INT_MAX else (None, f"{v} is outside the C int range")
    if isinstance(x, (str, bytes, list, tuple, dict, set, complex, np.complexfloating, type(None))):
        return None, f"a {type(x).__name__} for an integer parameter"
    if isinstance(x, np.ndarray):
        return None, f"an array of shape {x.shape} for an integer parameter"
    return None, None


def double_param(x):
    """(value, reason) for an argument bound to a C++ double."""
    if isinstance(x, (bool, np.bool_, int, np.integer)):
        try:
            return float(x), None
        except OverflowError:
            return None, "an integer too large for a double"
    if isinstance(x, (float, np.floating, fractions.Fraction, decimal.Decimal)):
        try:
            return float(x), None
        except OverflowError:
            return None, "a number too large for a double"
        except ValueError:  # a signalling-NaN Decimal has no float value
            return None, f"{x!r} has no float value"
    if isinstance(x, np.ndarray) and x.ndim == 0 and x.dtype.kind in "fiub":
        return float(x), None
    if isinstance(x, (complex, np.complexfloating)):
        return None, "a complex number for a real parameter"
    if isinstance(x, (str, bytes, list, tuple, dict, set, type(None), np.ndarray)):
        return None, f"a {type(x).__name__} for a real parameter"
    return None, None


# ----------------------------------------------------------------- arrays


class Unknown(Exception):
    """The documented outcome for this argument is not pinned down."""


def probe_numpy(x):
    """x as NumPy's asarray sees it, without copying a large view. Raises
    Unknown for tensors (the NumPy module's handling of them is NumPy's)."""
    if is_tensor(x):
        raise Unknown
    if isinstance(x, np.ndarray):
        return x
    return np.asarray(x)


def float64_values(x):
    """A float64 NumPy copy of x's values (x small), as the library converts
    it; raises when no such conversion exists."""
    if is_tensor(x):
        return x.detach().resolve_conj().resolve_neg().to("cpu").to(torch_module().float64).numpy()
    with np.errstate(all="ignore"):
        return np.array(x, dtype=np.float64)


def size_of(x):
    return int(x.numel()) if is_tensor(x) else int(np.asarray(x).size)


def shape_of(x):
    return tuple(int(s) for s in x.shape)


def array_arg(name, x, torch_api, reasons):
    """The argument as an array-like with .shape/.dtype, or None (with a
    reason recorded when it must be refused, or silently when unknown)."""
    if torch_api:
        if not is_tensor(x):
            reasons.append(f"{name} is a {type(x).__name__}, not a tensor")
            return None
        if x.device.type == "meta":
            reasons.append(f"{name} is a meta tensor (no data)")
            return None
        if x.is_complex():
            reasons.append(f"{name} is complex ({x.dtype})")
        return x
    try:
        v = probe_numpy(x)
    except Unknown:
        raise
    except Exception:  # noqa: BLE001 - NumPy cannot make an array of it
        reasons.append(f"{name} cannot be converted to an array")
        return None
    if v.dtype.kind == "c":
        reasons.append(f"{name} is complex ({v.dtype})")
    return v


def values_of(name, x, reasons):
    """float64 values of a small argument, or None (reason recorded if the
    conversion itself fails, so the library's must fail too)."""
    if size_of(x) > COPY_LIMIT:
        return None
    try:
        return float64_values(x)
    except Exception:  # noqa: BLE001
        reasons.append(f"{name} cannot be converted to float64")
        return None


# ----------------------------------------------------------------- solvers


def style_reasons(recipe, signature, required):
    reasons = []
    params = recipe["params"]
    missing = [r for r in signature[:required] if r not in params]
    if missing:
        reasons.append(f"required argument(s) missing: {', '.join(missing)}")
    if recipe.get("extra"):
        reasons.append(f"{len(recipe['extra'])} surplus positional argument(s)")
    if recipe.get("dup") is not None:
        reasons.append(f"{recipe['dup']} given by position and by keyword")
    return reasons


def solver_reasons(entry, params):
    torch_api = entry in TORCH_ENTRIES
    reasons = []
    arrays = {}
    try:
        for role in ("M", "a", "b"):
            if role in params:
                v = array_arg(role, params[role], torch_api, reasons)
                if v is not None:
                    arrays[role] = v
    except Unknown:
        return reasons, None
    if len(arrays) < 3:
        return reasons, None
    M, a, b = arrays["M"], arrays["a"], arrays["b"]
    n = m = None
    if len(M.shape) != 2:
        reasons.append(f"M has {len(M.shape)} dimensions")
    if len(a.shape) != 1 or len(b.shape) != 1:
        reasons.append("a or b is not 1-D")
    if not reasons:
        n, m = shape_of(M)
        if shape_of(a) != (n,) or shape_of(b) != (m,):
            reasons.append(f"M is {n}x{m} but a, b have lengths {shape_of(a)}, {shape_of(b)}")
        elif n == 0 or m == 0:
            reasons.append("M is empty")
        elif n + m > INT_MAX:
            reasons.append("n + m is not below 2^31")

    # Scalars and options are refused whatever the arrays are.
    if "reg" in params:
        reg, why = double_param(params["reg"])
        if why:
            reasons.append(f"reg: {why}")
        elif reg is not None and not (math.isfinite(reg) and reg > 0):
            reasons.append(f"reg = {reg!r} is not finite and positive")
    if "tol" in params:
        _, why = double_param(params["tol"])
        if why:
            reasons.append(f"tol: {why}")
    for role in ("max_iter", "verbose"):
        if role in params:
            _, why = int_param(params[role])
            if why:
                reasons.append(f"{role}: {why}")
    if entry.endswith("splr"):
        for role in ("density", "shift"):
            if role in params:
                _, why = double_param(params[role])
                if why:
                    reasons.append(f"{role}: {why}")
        if "sparsity_pattern_cycle" in params:
            v, why = int_param(params["sparsity_pattern_cycle"])
            if why:
                reasons.append(f"sparsity_pattern_cycle: {why}")
            elif v is not None and v < 1:
                reasons.append(f"sparsity_pattern_cycle = {v} is below 1")
        if "candidate_sinkhorn_iter" in params:
            _, why = int_param(params["candidate_sinkhorn_iter"])
            if why:
                reasons.append(f"candidate_sinkhorn_iter: {why}")

    x0 = None
    if "x0" in params and n is not None:
        x0 = x0_arg(params["x0"], torch_api, n + m, reasons)
    if reasons or n is None:
        return reasons, None

    M64 = values_of("M", M, reasons)
    a64 = values_of("a", a, reasons)
    b64 = values_of("b", b, reasons)
    if M64 is None or a64 is None or b64 is None:
        return reasons, None
    problem_reasons(M64, a64, b64, reasons)
    if not reasons and x0 is not None:
        x064 = values_of("x0", x0, reasons)
        if x064 is not None:
            support = np.concatenate([a64 > 0, b64 > 0])
            if not np.all(np.isfinite(x064[support])):
                reasons.append("x0 is not finite on the support")
    context = {"n": n, "m": m, "a": a64, "b": b64, "M": M64,
               "reg": double_param(params["reg"])[0] if "reg" in params else None,
               "tol": double_param(params["tol"])[0] if "tol" in params else 1e-6,
               "max_iter": int_param(params["max_iter"])[0] if "max_iter" in params else 1000}
    return reasons, context


def problem_reasons(M64, a64, b64, reasons):
    """Why float64 costs and weights of matching shapes must be refused."""
    with np.errstate(invalid="ignore"):
        if not (np.all(a64 >= 0) and np.all(b64 >= 0) and np.all(np.isfinite(a64)) and np.all(np.isfinite(b64))):
            reasons.append("a weight is negative or not finite")
        elif not (np.any(a64 > 0) and np.any(b64 > 0)):
            reasons.append("a or b has no positive weight")
        if np.any(np.isnan(M64)) or np.any(M64 == -np.inf):
            reasons.append("M holds NaN or -inf")
    if not reasons:
        allowed = (M64 != np.inf) & (a64[:, None] > 0) & (b64[None, :] > 0)
        if np.any((a64 > 0) & ~allowed.any(axis=1)) or np.any((b64 > 0) & ~allowed.any(axis=0)):
            reasons.append("a row or column with mass has every pair forbidden (+inf)")


def x0_arg(x, torch_api, length, reasons):
    if torch_api:
        if not is_tensor(x):
            reasons.append(f"x0 is a {type(x).__name__}, not a tensor")
            return None
        if x.device.type == "meta":
            reasons.append("x0 is a meta tensor (no data)")
            return None
        if x.is_complex():
            reasons.append(f"x0 is complex ({x.dtype})")
    else:
        if is_tensor(x):
            return None
        try:
            v = np.asarray(x)
        except Exception:  # noqa: BLE001
            reasons.append("x0 cannot be converted to an array")
            return None
        if v.dtype.kind == "c":
            reasons.append(f"x0 is complex ({v.dtype})")
        x = v
    if len(x.shape) != 1 or shape_of(x)[0] != length:
        reasons.append(f"x0 has shape {shape_of(x)}, not ({length},)")
        return None
    return x


# ----------------------------------------------------------------- test entries


def sparsify_reasons(params):
    reasons = []
    arrays = {}
    try:
        for role in ("alpha", "beta", "M", "a", "b"):
            if role in params:
                v = array_arg(role, params[role], False, reasons)
                if v is not None:
                    arrays[role] = v
    except Unknown:
        return reasons, None
    for role in ("reg", "shift"):
        if role in params:
            _, why = double_param(params[role])
            if why:
                reasons.append(f"{role}: {why}")
    K = None
    for role in ("K", "nrun"):
        if role in params:
            v, why = int_param(params[role])
            if why:
                reasons.append(f"{role}: {why}")
            if role == "K":
                K = v
    if len(arrays) < 5:
        return reasons, None
    alpha, beta, M, a, b = (arrays[r] for r in ("alpha", "beta", "M", "a", "b"))
    if any(len(x.shape) != 1 for x in (alpha, beta, a, b)):
        reasons.append("alpha, beta, a or b is not 1-D")
        return reasons, None
    if len(M.shape) != 2:
        reasons.append(f"M has {len(M.shape)} dimensions")
        return reasons, None
    n, m = alpha.shape[0], beta.shape[0]
    if shape_of(M) != (n, m) or a.shape[0] != n or b.shape[0] != m:
        reasons.append("shapes of M, a, b do not match alpha and beta")
    elif n == 0 or m == 0:
        reasons.append("empty problem")
    elif K is not None:
        Te = n * (m - 1)
        Ks = min(max(K, 1), Te)
        Hsize = n + m - 1
        if Ks + Hsize > INT_MAX or (m > 1 and (Hsize - 1) * Hsize + (n - 1) > INT_MAX):
            reasons.append("problem too large for the int32 result arrays")
    if reasons or K is None:
        return reasons, None
    return reasons, {"n": n, "m": m, "K": K}


def index_arg(name, x, reasons):
    try:
        v = probe_numpy(x)
    except Unknown:
        return None
    except Exception:  # noqa: BLE001
        reasons.append(f"{name} cannot be converted to an array")
        return None
    if v.dtype.kind in "fcUSV":
        reasons.append(f"{name} has non-integer dtype {v.dtype}")
        return None
    if v.dtype.kind not in "iu":
        return None  # bool and object arrays: not pinned down
    return v


def cholesky_reasons(params):
    reasons = []
    try:
        values = array_arg("values", params["values"], False, reasons) if "values" in params else None
        rhs = array_arg("rhs", params["rhs"], False, reasons) if "rhs" in params else None
    except Unknown:
        return reasons, None
    colind = index_arg("colind", params["colind"], reasons) if "colind" in params else None
    rowptr = index_arg("rowptr", params["rowptr"], reasons) if "rowptr" in params else None
    if values is None or rhs is None or colind is None or rowptr is None:
        return reasons, None
    if any(len(x.shape) != 1 for x in (values, rhs, colind, rowptr)):
        reasons.append("an input is not 1-D")
        return reasons, None
    nnz, n = values.shape[0], rowptr.shape[0] - 1
    if colind.shape[0] != nnz:
        reasons.append("values and colind differ in length")
    elif rhs.shape[0] != n:
        reasons.append("rhs length is not len(rowptr) - 1")
    elif n < 1:
        reasons.append("the matrix has no rows")
    elif n >= INT_MAX or nnz > INT_MAX:
        reasons.append("the matrix is too large")
    if reasons or max(x.size for x in (values, rhs, colind, rowptr)) > COPY_LIMIT:
        return reasons, None
    ci, rp = colind.astype(object), rowptr.astype(object)  # exact Python ints
    if any(not (INT_MIN <= int(v) <= INT_MAX) for v in list(ci) + list(rp)):
        reasons.append("an index is outside the int32 range")
        return reasons, None
    ci, rp = [int(v) for v in ci], [int(v) for v in rp]
    if rp[0] != 0:
        reasons.append("rowptr[0] is not 0")
    elif any(rp[r + 1] < rp[r] for r in range(n)):
        reasons.append("rowptr decreases")
    elif rp[n] != nnz:
        reasons.append("rowptr[n] is not the number of values")
    else:
        for r in range(n):
            row = ci[rp[r]:rp[r + 1]]
            if any(c < 0 or c >= n for c in row):
                reasons.append("a column index is outside [0, n)")
                break
            if any(c > r for c in row):
                reasons.append("an entry lies above the diagonal")
                break
            if len(set(row)) != len(row):
                reasons.append("a duplicate entry")
                break
    if reasons:
        return reasons, None
    return reasons, {"n": n, "colind": ci, "rowptr": rp}


def reject_reasons(recipe, params):
    """(reasons, context): reasons the call must be refused, and what the
    result checks need to know (None when the result is not checked)."""
    from recipes import REQUIRED, SIGNATURES, SOLVE_ENTRIES

    entry = recipe["entry"]
    if entry in SOLVE_ENTRIES:
        import contract_solve

        return contract_solve.solve_reasons(recipe, params)
    reasons = style_reasons(recipe, SIGNATURES[entry], REQUIRED[entry])
    if entry == "harness_selftest":
        return reasons, None
    if entry in SOLVERS:
        more, context = solver_reasons(entry, params)
    elif entry == "sparsify":
        more, context = sparsify_reasons(params)
    else:
        more, context = cholesky_reasons(params)
    return reasons + more, (context if not reasons else None)


# ----------------------------------------------------------------- results


def _nonfinite(text):
    return ("nonfinite-result", text)


def _bad(text):
    return ("bad-result", text)


def check_solver_structure(entry, out, params, context):
    """Problems with a solver result's keys, types, shapes and iteration
    count. Returns (problems, plan, dual) with plan and dual as float64
    NumPy arrays when their dtype is float64 (otherwise None)."""
    n, m = context["n"], context["m"]
    if not isinstance(out, dict) or list(out) != ["niter", "plan", "dual"]:
        keys = list(out) if isinstance(out, dict) else type(out).__name__
        return [_bad(f"result is not a dict with niter, plan, dual: {keys}")], None, None
    problems = []
    niter = out["niter"]
    if type(niter) is not int:
        problems.append(_bad(f"niter is a {type(niter).__name__}"))
    elif "max_iter" in params:
        max_iter, _ = int_param(params["max_iter"])
        if max_iter is not None and not 0 <= niter <= max(max_iter, 0):
            problems.append(_bad(f"niter = {niter} outside [0, max(max_iter={max_iter}, 0)]"))
    plan, dual = out["plan"], out["dual"]
    if entry in TORCH_ENTRIES:
        M = params["M"]
        # Floating tensors keep their dtype; integer and boolean ones give
        # float64 results, as arrays do.
        dtype = M.dtype if M.is_floating_point() else torch_module().float64
        for key, x, shape in (("plan", plan, (n, m)), ("dual", dual, (n + m,))):
            if not is_tensor(x):
                problems.append(_bad(f"{key} is a {type(x).__name__}, not a tensor"))
            elif x.dtype != dtype or x.device != M.device or shape_of(x) != shape:
                problems.append(_bad(f"{key} is {x.dtype} {tuple(x.shape)} on {x.device}; "
                                     f"expected {dtype} {shape} on {M.device}"))
        if problems:
            return problems, None, None
        if dtype != torch_module().float64:
            return problems, None, None
        return problems, plan.detach().numpy(), dual.detach().numpy()
    for key, x, shape in (("plan", plan, (n, m)), ("dual", dual, (n + m,))):
        if not isinstance(x, np.ndarray) or x.dtype != np.float64 or x.shape != shape:
            desc = f"{x.dtype} {x.shape}" if isinstance(x, np.ndarray) else type(x).__name__
            problems.append(_bad(f"{key} is {desc}; expected float64 {shape}"))
    if problems:
        return problems, None, None
    return problems, plan, dual


def check_solver_values(plan, dual, context):
    """A solution's numbers: a finite, non-negative plan, finite potentials
    on the support, and (documented) zero plan rows/columns and -inf
    potentials where the weight is zero."""
    a, b, n = context["a"], context["b"], context["n"]
    problems = []
    bad_plan = ~np.isfinite(plan)
    if bad_plan.any():
        problems.append(_nonfinite(f"plan has {int(bad_plan.sum())} non-finite entries (e.g. {plan[bad_plan][0]!r})"))
    elif np.any(plan < 0):
        problems.append(_bad("plan has negative entries"))
    support = np.concatenate([a > 0, b > 0])
    bad_dual = ~np.isfinite(dual) & support
    if bad_dual.any():
        problems.append(_nonfinite(f"dual has {int(bad_dual.sum())} non-finite entries on rows/columns of positive "
                                   f"weight (e.g. {dual[bad_dual][0]!r})"))
    if not support.all():
        off = ~support
        if np.any(dual[off] != -np.inf):
            problems.append(_bad("a zero-weight row or column has a potential other than -inf"))
        if np.any(plan[a == 0, :] != 0) or np.any(plan[:, b == 0] != 0):
            problems.append(_bad("a zero-weight row or column has non-zero plan entries"))
    return problems


def check_cholesky_result(x, params, context):
    n = context["n"]
    if not isinstance(x, np.ndarray) or x.dtype != np.float64 or x.shape != (n,):
        desc = f"{x.dtype} {x.shape}" if isinstance(x, np.ndarray) else type(x).__name__
        return [_bad(f"solution is {desc}; expected float64 ({n},)")]
    values = float64_values(params["values"])
    rhs = float64_values(params["rhs"])
    if not (np.all(np.isfinite(values)) and np.all(np.isfinite(rhs))):
        return []
    A = np.zeros((n, n))
    rp, ci = context["rowptr"], context["colind"]
    for r in range(n):
        for k in range(rp[r], rp[r + 1]):
            A[r, ci[k]] = values[k]
            A[ci[k], r] = values[k]
    scale = np.abs(A).max()
    if scale == 0 or not np.isfinite(scale) or scale > 1e150 or scale < 1e-150:
        return []
    eig = np.linalg.eigvalsh(A / scale)
    if eig[0] > 1e-8 * eig[-1]:
        with np.errstate(all="ignore"):
            exact = np.linalg.solve(A, rhs)
        if not np.all(np.abs(exact) < 1e300):
            return []  # the solution itself is beyond the double range
        if not np.all(np.isfinite(x)):
            return [_nonfinite("non-finite solution of a positive definite system")]
        residual = np.linalg.norm(A @ x - rhs)
        bound = 1e-7 * (np.linalg.norm(A) * np.linalg.norm(x) + np.linalg.norm(rhs))
        if not residual <= bound:
            return [_bad(f"wrong solution of a positive definite system: residual {residual:.3g} > {bound:.3g}")]
    elif eig[0] < -1e-6 * max(abs(eig[0]), abs(eig[-1])) and not np.all(np.isnan(x)):
        return [_bad("a matrix that is not positive definite gave a solution that is not all NaN")]
    return []


SPARSIFY_KEYS = {"Trowsums", "Tcolsums", "objfn", "grad", "gnorm", "Tvalues", "Tflatind", "csr_val",
                 "csr_rowptr", "csr_colind", "K_actual"}


def check_sparsify_result(out, context, clean):
    n, m, K = context["n"], context["m"], context["K"]
    if not isinstance(out, dict) or set(out) != SPARSIFY_KEYS:
        return [_bad(f"result keys {sorted(out) if isinstance(out, dict) else type(out).__name__}")]
    Hsize, Te = n + m - 1, n * (m - 1)
    Ks = min(max(K, 1), Te)
    nnz = Ks + Hsize
    problems = []
    expected = {"Trowsums": (np.float64, n), "Tcolsums": (np.float64, m), "grad": (np.float64, Hsize),
                "Tvalues": (np.float64, Te), "Tflatind": (np.int32, Te), "csr_val": (np.float64, nnz),
                "csr_rowptr": (np.int32, Hsize + 1), "csr_colind": (np.int32, nnz)}
    for key, (dtype, length) in expected.items():
        x = out[key]
        if not isinstance(x, np.ndarray) or x.dtype != dtype or x.shape != (length,):
            desc = f"{x.dtype} {x.shape}" if isinstance(x, np.ndarray) else type(x).__name__
            problems.append(_bad(f"{key} is {desc}; expected {np.dtype(dtype)} ({length},)"))
    if out["K_actual"] != Ks:
        problems.append(_bad(f"K_actual = {out['K_actual']!r}, K = {K} clamps to {Ks}"))
    if problems:
        return problems
    rowptr, colind = out["csr_rowptr"].astype(np.int64), out["csr_colind"].astype(np.int64)
    if rowptr[0] != 0 or np.any(np.diff(rowptr) < 0) or rowptr[-1] != nnz:
        return [_bad(f"csr_rowptr is not a valid row pointer for {nnz} values: {rowptr[:8].tolist()}...")]
    for r in range(Hsize):
        cols = colind[rowptr[r]:rowptr[r + 1]]
        if np.any(cols < 0) or np.any(cols > r):
            return [_bad(f"csr row {r} has a column outside [0, {r}]: {cols.tolist()}")]
        if len(np.unique(cols)) != len(cols) or r not in cols:
            return [_bad(f"csr row {r} has a duplicate column or lacks its diagonal: {cols.tolist()}")]
    flat = out["Tflatind"].astype(np.int64)
    if np.any(flat < 0) or np.any(flat >= Hsize * Hsize) or len(np.unique(flat)) != len(flat):
        return [_bad("Tflatind holds positions outside the Hessian or repeated positions")]
    if clean:
        scalars = np.array([out["objfn"], out["gnorm"]], dtype=np.float64)
        for key, x in [("objfn/gnorm", scalars)] + [(k, out[k]) for k in ("Trowsums", "Tcolsums", "grad",
                                                                             "Tvalues", "csr_val")]:
            if not np.all(np.isfinite(x)):
                problems.append(_nonfinite(f"{key} is not finite for finite, moderate inputs"))
                break
    return problems


# ----------------------------------------------------------------- marginals

EPS64 = float(np.finfo(np.float64).eps)
# Total masses closer than this (relative) differ by the rounding of the
# inputs (float32 weights), which no solver is asked to close.
MASS_RTOL = 1e-6


def norm(x):
    """The Euclidean norm without overflow in the squares (weights of 1e300)."""
    scale = float(np.abs(x).max()) if x.size else 0.0
    if scale == 0 or not math.isfinite(scale):
        return scale
    return scale * float(np.linalg.norm(x / scale))


def marginal_errors(plan, a, b):
    """||P 1 - a||_2 and ||P^T 1 - b||_2 of a float64 plan."""
    return norm(plan.sum(axis=1) - a), norm(plan.sum(axis=0) - b)


def rounding_slack(n, m, a, b, plan, eps=EPS64):
    """How far summing the same plan in another order (or rounding it to a
    narrower dtype) can move its marginal errors."""
    return 8.0 * (n + m + 2) * eps * max(float(a.sum()), float(b.sum()), float(plan.sum()), 1e-300)


def cost_ratio(context):
    """max |M_ij| / reg over the support (finite pairs of positive weights)."""
    M, a, b, reg = context["M"], context["a"], context["b"], context.get("reg")
    support = (a[:, None] > 0) & (b[None, :] > 0) & np.isfinite(M)
    scale = float(np.abs(M[support]).max()) if support.any() else 0.0
    return scale / reg if reg else 0.0


def regime(context):
    """The kind of problem, for grouping failures: precision lost in M / reg,
    unequal masses, or neither."""
    a, b, reg = context["a"], context["b"], context.get("reg")
    ratio = cost_ratio(context)
    sa, sb = float(a.sum()), float(b.sum())
    if ratio >= 1e12:
        return "costs far beyond reg, |M|/reg >= 1e12"
    if ratio >= 1e6:
        return "costs large against reg, |M|/reg >= 1e6"
    if reg and reg < 1e-6:
        return "tiny reg"
    if abs(sa - sb) > MASS_RTOL * max(sa, sb):
        return "unequal masses"
    return "moderate costs and reg"


def formula_rounding(context, plan, dual):
    """The rounding of P_ij = exp((alpha_i + beta_j - M_ij) / reg) itself,
    summed over the plan: each exponent is off by about eps (|alpha_i| +
    |beta_j| + |M_ij|) / reg."""
    a, b, reg = context["a"], context["b"], context.get("reg")
    if not reg or dual is None:
        return 0.0
    n = context["n"]
    support = np.concatenate([a > 0, b > 0])
    big_dual = float(np.abs(dual[support]).max()) if support.any() else 0.0
    spread = 4.0 * EPS64 * (cost_ratio(context) + 2.0 * big_dual / reg)
    return spread * max(float(plan.sum()), float(a.sum()))


# The core shifts costs by their row and column minima once those exceed
# this many reg; below it, potentials of up to this size are rounded as they
# are, a relative error of about 2e-10 in the plan's entries.
UNSHIFTED_COST_RATIO = 1e6


def unshifted_rounding(context, plan):
    """The rounding of the plan's formula that the core leaves in place:
    potentials of up to UNSHIFTED_COST_RATIO reg."""
    a = context["a"]
    return 4.0 * EPS64 * UNSHIFTED_COST_RATIO * max(float(plan.sum()), float(a.sum()))


def check_native_claim(entry, plan, context, niter, warned, dual=None):
    """A native run that stopped before max_iter without a RuntimeWarning
    says it converged, and its marginals must agree: sinkhorn_bcd's rows
    within tol and its columns exact (its last update is the columns');
    sinkhorn_splr's reduced gradient within tol, so a full error within
    (sqrt(n + m) + 1.5) tol, here given a factor 2. Beyond the rounding of
    the sums, the rounding of the plan's formula is allowed, but never more
    than tol or the rounding the core leaves in unshifted costs (potentials
    below UNSHIFTED_COST_RATIO reg): a plan off by more is not converged,
    whatever the precision of M / reg."""
    tol, max_iter = context.get("tol"), context.get("max_iter")
    if tol is None or max_iter is None or warned or type(niter) is not int or niter >= max_iter:
        return []
    tol = tol if tol > 0 else 0.0  # NaN and negative tolerances admit no error
    a, b, n, m = context["a"], context["b"], context["n"], context["m"]
    rows, cols = marginal_errors(plan, a, b)
    slack = rounding_slack(n, m, a, b, plan) + min(max(tol, unshifted_rounding(context, plan)),
                                                   formula_rounding(context, plan, dual))
    sa, sb = float(a.sum()), float(b.sum())
    if entry.endswith("bcd"):
        if rows <= tol + slack and cols <= slack:
            return []
        claim = "rows within tol and exact columns"
    else:
        gap = abs(sa - sb)
        bound = 2.0 * (math.sqrt(n + m) + 2.0) * tol + (gap if gap <= MASS_RTOL * max(sa, sb) else 0.0) + slack
        if rows + cols <= bound:
            return []
        claim = "a full error within about sqrt(n + m) tol"
    return [("false-convergence",
             f"{regime(context)}: stopped after {niter} of {max_iter} iterations without a warning, so it claims "
             f"{claim}, but the marginal errors are {rows:.3g} (rows) and {cols:.3g} (columns) for tol {tol:.3g} "
             f"(total mass {float(plan.sum()):.6g}, a's {sa:.6g})")]
