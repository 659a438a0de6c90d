"""The worker process: receives recipes, makes the calls, classifies them.

Started by pool.Worker as `python worker.py REQUEST_FD REPLY_FD HEADROOM`.
It reads one JSON recipe per line from REQUEST_FD and writes one JSON reply
per line to REPLY_FD; its own stdout (where verbose reports go) and stderr
are the parent's business. Address space is capped (RLIMIT_AS) at HEADROOM
bytes above what the worker holds once the library (and PyTorch, when the
build has its module) is imported and has run once, so an attempt at a
giant allocation fails here instead of swapping the machine. The cap is not
a total: what the imports reserve grows with the CPU count (thread stacks,
BLAS buffers per CPU), and a total that fits 2 cores refuses valid calls
on 15.

A reply is {"outcome": <class>, "detail": <text>, "checks": [...]}; the
classes are described in run.py. If the library kills this process, there
is no reply: the parent records the death.
"""

import json
import os
import resource
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# NotImplementedError: what solve and its siblings do not do (POT's keywords), named.
EXPECTED_ERRORS = (TypeError, RuntimeError, ValueError, MemoryError, OverflowError, NotImplementedError)


def first_line(text, limit=160):
    line = str(text).strip().splitlines()[0] if str(text).strip() else ""
    return line if len(line) <= limit else line[: limit - 3] + "..."


def exception_detail(e):
    return f"{type(e).__name__}: {first_line(e)}"


# ----------------------------------------------------------------- snapshots


def snapshot(value):
    """A copy of an input's bytes to compare after the call (None when the
    input is huge or not an array)."""
    import numpy as np

    from contract import is_tensor

    if isinstance(value, np.ndarray):
        if value.size > 1 << 16 or value.dtype.kind == "O":
            return None
        return ("np", value.dtype.str, value.shape, value.tobytes())
    if is_tensor(value):
        if value.device.type != "cpu" or value.layout != sys.modules["torch"].strided or value.numel() > 1 << 16:
            return None
        torch = sys.modules["torch"]
        # A fresh buffer: a view can look contiguous with a stride other than 1.
        flat = torch.empty(value.numel(), dtype=value.dtype)
        flat.copy_(value.detach().resolve_conj().resolve_neg().reshape(-1))
        return ("torch", str(value.dtype), tuple(value.shape), bytes(flat.view(torch.uint8).numpy()))
    return None


def same_snapshot(before, value):
    return before is None or snapshot(value) == before


def shares_memory(result, inputs):
    """Whether a result array or tensor overlaps the memory of an input."""
    import numpy as np

    from contract import is_tensor

    def span(x):
        if isinstance(x, np.ndarray):
            if x.size == 0:
                return None
            lo, hi = np.byte_bounds(x) if hasattr(np, "byte_bounds") else np.lib.array_utils.byte_bounds(x)
            return lo, hi
        if is_tensor(x) and x.device.type == "cpu" and x.layout == sys.modules["torch"].strided and x.numel():
            storage = x.untyped_storage()
            return storage.data_ptr(), storage.data_ptr() + storage.nbytes()
        return None

    r = span(result)
    if r is None:
        return False
    for x in inputs:
        s = span(x)
        if s is not None and s[0] < r[1] and r[0] < s[1]:
            return True
    return False


# ----------------------------------------------------------------- canonical inputs


def is_canonical(value, role_kind):
    """Whether an argument already is what the library computes on:
    C-contiguous aligned writable float64 (int32 for index arrays)."""
    import numpy as np

    from contract import is_tensor

    if is_tensor(value):
        torch = sys.modules["torch"]
        return (value.dtype == torch.float64 and value.is_contiguous() and not value.is_neg()
                and not value.is_conj() and not value.requires_grad and value.storage_offset() == 0
                and value.data_ptr() % 8 == 0)
    if not isinstance(value, np.ndarray):
        return False
    want = np.int32 if role_kind == "index" else np.float64
    f = value.flags
    return value.dtype == want and f.c_contiguous and f.aligned and f.writeable and value.dtype.isnative


def canonical(value, role_kind):
    """The same values as a canonical argument, or None if there is none."""
    import numpy as np

    from contract import is_tensor

    if is_tensor(value):
        torch = sys.modules["torch"]
        if value.device.type != "cpu" or value.layout != torch.strided or value.is_complex():
            return None
        return value.detach().resolve_conj().resolve_neg().to(torch.float64).contiguous().clone()
    try:
        probe = np.asarray(value)
    except Exception:  # noqa: BLE001
        return None
    if probe.size > 1 << 16:
        return None
    if role_kind == "index":
        return np.array(probe, dtype=np.int32) if probe.dtype.kind in "iu" else None
    if probe.dtype.kind not in "fiub" and probe.dtype.kind not in "OUS":
        return None
    try:
        with np.errstate(all="ignore"):
            return np.array(probe, dtype=np.float64, order="C")
    except Exception:  # noqa: BLE001
        return None


ARRAY_ROLES = {
    "solver": {"M": "float", "a": "float", "b": "float", "x0": "float"},
    "chol": {"values": "float", "rhs": "float", "colind": "index", "rowptr": "index"},
    "sparsify": {"alpha": "float", "beta": "float", "M": "float", "a": "float", "b": "float"},
}


def roles_for(entry):
    from recipes import SOLVERS

    return ARRAY_ROLES["solver" if entry in SOLVERS else entry]


def canonical_params(entry, params):
    """params with every array argument made canonical, or None when nothing
    changes (or some argument has no canonical form)."""
    roles = roles_for(entry)
    changed = False
    out = dict(params)
    for role, kind in roles.items():
        if role in params and not is_canonical(params[role], kind):
            c = canonical(params[role], kind)
            if c is None:
                return None
            out[role] = c
            changed = True
    return out if changed else None


def results_equal(x, y):
    """Bit-for-bit (NaN equal to NaN) equality of two results of one entry,
    y possibly computed in float64 where x was converted to a narrower dtype."""
    import numpy as np

    from contract import is_tensor

    if isinstance(x, dict):
        return isinstance(y, dict) and list(x) == list(y) and all(results_equal(x[k], y[k]) for k in x)
    if is_tensor(x):
        if not is_tensor(y):
            return False
        torch = sys.modules["torch"]
        y = y.to(x.dtype)
        if x.shape != y.shape:
            return False
        xd, yd = x.detach().to(torch.float64), y.detach().to(torch.float64)
        return bool(torch.all((xd == yd) | (torch.isnan(xd) & torch.isnan(yd))))
    if isinstance(x, np.ndarray):
        return isinstance(y, np.ndarray) and x.dtype == y.dtype and x.shape == y.shape and np.array_equal(
            x, y, equal_nan=x.dtype.kind in "fc")
    if isinstance(x, float) and isinstance(y, float):
        return x == y or (x != x and y != y)
    return type(x) is type(y) and x == y


# ----------------------------------------------------------------- one call


def run_call(recipe, fn):
    """The verdict on one call: {"outcome", "detail", "checks"}, where
    "checks" names the result checks that ran ("values": the numbers of the
    result, "rerun": the comparison with canonical inputs)."""
    import contract
    from recipes import arrange, build_params

    if recipe["entry"] == "cli":
        return run_cli(recipe, fn)
    try:
        params = build_params(recipe)
        args, kwargs = arrange(recipe, params)
        reasons, context = contract.reject_reasons(recipe, params)
    except Exception as e:  # noqa: BLE001 - a fault of the fuzz suite, not of the library
        return verdict("harness-error", f"building the call: {exception_detail(e)}")
    try:
        snaps = {role: snapshot(v) for role, v in params.items()}
    except Exception as e:  # noqa: BLE001
        return verdict("harness-error", f"copying the inputs: {exception_detail(e)}")

    caught = []
    try:
        with recording(caught):
            if recipe.get("memory_headroom"):
                out = call_with_little_memory(fn, args, kwargs, recipe["memory_headroom"])
            else:
                out = fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt and SystemExit are findings too
        return exception_verdict(recipe, e)

    checks = []
    try:
        problems = judge_result(recipe, fn, params, out, reasons, context, snaps, checks, warned(caught))
    except Exception as e:  # noqa: BLE001 - a fault of the checks, reported as such
        return verdict("harness-error", f"checking the result: {exception_detail(e)}")
    if problems:
        return verdict(*problems[0], checks)
    return verdict("ok", "", checks)


def exception_verdict(recipe, e):
    detail = exception_detail(e)
    if not isinstance(e, EXPECTED_ERRORS):
        return verdict("unexpected-exception", detail)
    expect = recipe.get("expect")
    if expect and not any(t.__name__ in expect for t in type(e).__mro__):
        return verdict("wrong-error", f"{detail} (only {'/'.join(expect)} is right here)")
    if recipe.get("clean"):
        return verdict("rejected-valid", detail)
    return verdict("expected-error", detail)


class recording(warnings.catch_warnings):
    """Every warning of the block, appended to `into` (the worker otherwise
    ignores them): a solver that stops early with a RuntimeWarning does not
    claim convergence, one that stops silently does."""

    def __init__(self, into):
        super().__init__(record=True)
        self.into = into

    def __enter__(self):
        log = super().__enter__()
        warnings.simplefilter("always")
        self.log = log
        return log

    def __exit__(self, *exc):
        self.into.extend(self.log)
        return super().__exit__(*exc)


def warned(caught):
    return any(issubclass(w.category, RuntimeWarning) for w in caught)


def run_cli(recipe, main):
    """The verdict on one command line: its files written to a fresh
    directory, main(argv) called with its output captured. Exit status 2
    (with one error line) is the refusal; anything raised out of main is
    unexpected: the command line reports every error itself."""
    import contextlib
    import io
    import shutil
    import tempfile

    import contract_solve
    from recipes import write_files

    folder = tempfile.mkdtemp(prefix="velmora-fuzz-")
    try:
        try:
            argv = write_files(recipe, folder)
            reasons, context = contract_solve.cli_reasons(recipe)
        except Exception as e:  # noqa: BLE001
            return verdict("harness-error", f"building the call: {exception_detail(e)}")
        stdout, stderr, caught = io.StringIO(), io.StringIO(), []
        try:
            with recording(caught), contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
                status = main(argv)
        except SystemExit as e:
            status = e.code  # argparse's usage errors: exit status 2
        except BaseException as e:  # noqa: BLE001
            return verdict("unexpected-exception", f"raised out of main: {exception_detail(e)}")
        err_lines = [ln for ln in stderr.getvalue().splitlines() if ln.strip()]
        if status == 2:
            if len(err_lines) != 1 or not err_lines[0].startswith("velmora: error: "):
                return verdict("bad-result", f"exit status 2 with {len(err_lines)} lines on standard error, "
                                             f"not one 'velmora: error:' line: {first_line(stderr.getvalue())}")
            if recipe.get("clean"):
                return verdict("rejected-valid", err_lines[0])
            return verdict("expected-error", err_lines[0])
        if status != 0:
            return verdict("unexpected-exception", f"exit status {status!r}: {first_line(stderr.getvalue())}")
        if reasons:
            return verdict("accepted-invalid", reasons[0])
        if context is None:
            return verdict("ok", "")
        try:
            problems = contract_solve.check_cli_result(status, stdout.getvalue(), stderr.getvalue(), folder,
                                                       context, warned(caught))
        except Exception as e:  # noqa: BLE001
            return verdict("harness-error", f"checking the result: {exception_detail(e)}")
        return verdict(*problems[0], ["values", "marginals"]) if problems else verdict("ok", "", ["values",
                                                                                                  "marginals"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def address_space_in_use():
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def call_with_little_memory(fn, args, kwargs, headroom):
    """The call once as it is (thread pools, caches and lazy imports get
    made), then again with only `headroom` bytes of address space to spare."""
    try:
        fn(*args, **kwargs)
    except Exception:  # noqa: BLE001 - the limited call is the one judged
        pass
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap_address_space(headroom)
    try:
        return fn(*args, **kwargs)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def verdict(outcome, detail, checks=()):
    return {"outcome": outcome, "detail": detail, "checks": list(checks)}


def judge_result(recipe, fn, params, out, reasons, context, snaps, checks, warned_run=False):
    """The problems of a returned result, most telling first. `warned_run`:
    the call raised a RuntimeWarning."""
    import contract
    from recipes import SOLVE_ENTRIES, SOLVERS

    entry = recipe["entry"]
    if recipe.get("expect"):
        return [("accepted-invalid", f"returned a result where only {'/'.join(recipe['expect'])} is right")]
    if reasons:
        return [("accepted-invalid", reasons[0])]
    changed = [role for role, before in snaps.items() if not same_snapshot(before, params[role])]
    if changed:
        return [("bad-result", f"the call changed its input(s) {', '.join(changed)}")]
    if context is None:
        return []

    if entry in SOLVERS:
        problems = check_solver(recipe, fn, params, out, context, checks, warned_run)
        inputs = [params[r] for r in ("M", "a", "b", "x0") if r in params]
        results = [out.get("plan"), out.get("dual")] if isinstance(out, dict) else []
    elif entry in SOLVE_ENTRIES:
        import contract_solve

        checks += ["values", "marginals"]
        problems = contract_solve.check_solve_result(out, context)
        inputs = [params[r] for r in ("M", "a", "b", "X_a", "X_b") if r in params]
        results = [getattr(out, "plan", None)] + list(getattr(out, "potentials", None) or ())
    elif entry == "chol":
        checks.append("values")
        problems = contract.check_cholesky_result(out, params, context)
        problems = problems or check_rerun(recipe, fn, params, out, checks)
        inputs, results = [params["values"], params["rhs"]], [out]
    else:
        checks.append("values")
        problems = contract.check_sparsify_result(out, context, recipe.get("clean", False))
        problems = problems or check_rerun(recipe, fn, params, out, checks)
        inputs = [params[r] for r in ("alpha", "beta", "M", "a", "b")]
        results = list(out.values()) if isinstance(out, dict) else []
    if not problems and any(shares_memory(r, inputs) for r in results):
        problems = [("bad-result", "a result shares memory with an input")]
    return problems


def check_solver(recipe, fn, params, out, context, checks, warned_run):
    import contract

    problems, plan, dual = contract.check_solver_structure(recipe["entry"], out, params, context)
    if problems:
        return problems
    rerun = rerun_canonical(recipe, fn, params, out, checks, compare=reproducible(recipe, params))
    if isinstance(rerun, list):
        return rerun
    niter = out["niter"]
    if plan is None and rerun is not None:
        # A narrower dtype than float64: judge the float64 solution it came from.
        plan, dual = rerun["plan"].detach().numpy(), rerun["dual"].detach().numpy()
        niter, warned_run = rerun["niter"], RERUN_WARNED["last"]
    if plan is None:
        return []
    checks.append("values")
    problems = contract.check_solver_values(plan, dual, context)
    if problems:
        return problems
    checks.append("marginals")
    return contract.check_native_claim(recipe["entry"], plan, context, niter, warned_run, dual)


# Whether the last canonical rerun raised a RuntimeWarning.
RERUN_WARNED = {"last": False}


def reproducible(recipe, params):
    """Whether a call's result is meant to be the same on every run. SPLR's
    negative candidate_sinkhorn_iter sweeps until the factorisation on the
    other thread is due: how many sweeps that is depends on timing."""
    import contract

    if recipe["entry"].endswith("splr") and "candidate_sinkhorn_iter" in params:
        value, _ = contract.int_param(params["candidate_sinkhorn_iter"])
        return value is None or value >= 0
    return True


def rerun_canonical(recipe, fn, params, out, checks, compare=True):
    """The same call on canonical copies of the array arguments must give
    the same result: layout, alignment and dtype conversions must not matter.
    Returns a list of problems, or the canonical result (None if no rerun).
    With compare=False the rerun only provides the float64 result."""
    from recipes import arrange

    cparams = canonical_params(recipe["entry"], params)
    if cparams is None:
        return None
    args, kwargs = arrange(recipe, cparams)
    caught = []
    try:
        with recording(caught):
            first = fn(*args, **kwargs)
        RERUN_WARNED["last"] = warned(caught)
    except Exception as e:  # noqa: BLE001
        return [("bad-result", f"the same values as canonical float64 arrays were refused: {exception_detail(e)}")]
    if not compare:
        return first
    checks.append("rerun")
    if results_equal(out, first):
        return first
    # Only a difference the canonical call reproduces counts: a target whose
    # runs differ in their last bits (atomic sums) is not at fault here.
    args, kwargs = arrange(recipe, canonical_params(recipe["entry"], params))
    second = fn(*args, **kwargs)
    if results_equal(first, second):
        return [("bad-result", "the result depends on the layout, alignment or dtype of the inputs")]
    return first


def check_rerun(recipe, fn, params, out, checks):
    rerun = rerun_canonical(recipe, fn, params, out, checks)
    return rerun if isinstance(rerun, list) else []


# ----------------------------------------------------------------- main loop


def torch_module_built(velmora):
    """Whether this build has the PyTorch module (without importing torch)."""
    here = os.path.dirname(velmora.__file__)
    return any(name.startswith("_gpu_torch.") for name in os.listdir(here))


def installed(distribution, metadata):
    try:
        metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return False
    return True


def warm_up(velmora, with_torch):
    """Import what the calls use and run each solver once, so that lazy
    imports, OpenMP teams and their stacks exist before the cap is set."""
    import numpy as np

    import scipy.spatial.distance  # noqa: F401 - solve_sample's cost matrix

    M = np.array([[0.0, 1.0], [1.0, 0.0]])
    w = np.array([0.5, 0.5])
    for name in ("sinkhorn_bcd", "sinkhorn_splr"):
        getattr(velmora, name)(M, w, w, 0.5, max_iter=3)
    if with_torch:
        import torch

        getattr(velmora, "sinkhorn_bcd")(torch.from_numpy(M), torch.from_numpy(w), torch.from_numpy(w), 0.5,
                                         max_iter=3)


def cap_address_space(headroom):
    """RLIMIT_AS at `headroom` bytes above what the process holds now."""
    limit = address_space_in_use() + headroom
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    return limit


def main():
    request_fd, reply_fd, headroom = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    warnings.simplefilter("ignore")
    requests = os.fdopen(request_fd, "r", encoding="utf-8")
    replies = os.fdopen(reply_fd, "w", encoding="utf-8")

    def send(obj):
        replies.write(json.dumps(obj) + "\n")
        replies.flush()

    import importlib.metadata

    import velmora
    from velmora import _gpu_numpy

    with_torch = torch_module_built(velmora) and installed("torch", importlib.metadata)
    warm_up(velmora, with_torch)
    limit = cap_address_space(headroom) if headroom > 0 else None
    hello = {
        "target": velmora.TARGET,
        "file": velmora.__file__,
        "torch": with_torch,
        "address_space_limit": limit,
        # The top-level names are fuzzed on their own only when they are
        # Python wrappers rather than the extension's functions themselves.
        "top_wrappers": [name for name in ("sinkhorn_bcd", "sinkhorn_splr")
                         if getattr(velmora, name, None) is not None
                         and getattr(velmora, name) is not getattr(_gpu_numpy.numpy, name)],
    }
    send(hello)

    from recipes import resolve_entry

    functions = {}
    for line in requests:
        recipe = json.loads(line)
        entry = recipe["entry"]
        try:
            if entry not in functions:
                functions[entry] = resolve_entry(entry)
        except Exception as e:  # noqa: BLE001
            send(verdict("harness-error", f"cannot load {entry}: {exception_detail(e)}"))
            continue
        try:
            reply = run_call(recipe, functions[entry])
        except Exception as e:  # noqa: BLE001 - the worker's own bug: say so rather than die
            reply = verdict("harness-error", f"judging the call: {exception_detail(e)}")
        send(reply)


if __name__ == "__main__":
    main()
