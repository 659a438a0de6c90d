"""Recipes: JSON descriptions of one call of a library entry point, and the
code that turns them into real Python objects.

A recipe is plain JSON (floats may be NaN or +-Infinity, which Python's json
module reads and writes), so it can be sent to the worker process, printed
in a report and replayed later with `run.py --replay`. Nothing in it is
pickled: every argument is rebuilt from its description.

    {"entry": "np_bcd",
     "params": {"M": <form>, "a": <form>, ..., "x0": <form>, "foo": <form>},
     "npos": 4,            # how many leading signature parameters go positionally
     "extra": [<form>],    # surplus positional arguments (a TypeError)
     "dup": "reg",         # a positional parameter passed a second time by keyword
     "expect": ["RuntimeError"],   # the only acceptable outcome, when it is that narrow
     "clean": true,        # a well-posed call that must succeed
     "family": "solver"}   # which generator made it (for the report)

A form describes one argument:

    {"k": "np", "dtype": "float32", "shape": [2, 3], "data": [...], "layout": "F"}
    {"k": "bcast", "dtype": "float64", "shape": [1048576, 1048576], "fill": 1.0}
    {"k": "list", "data": [[0.0, 1.0]]}        {"k": "tuple", "data": [...]}
    {"k": "torch", "dtype": "bfloat16", "shape": [2], "data": [...], "layout": "T",
     "device": "cpu"}
    {"k": "texpand", "dtype": "float64", "shape": [2147483648, 1], "fill": 1.0}
    {"k": "random", "shape": [300, 300], "seed": 7, "lo": 0.0, "hi": 10.0, "torch": false}
                                              (uniform float64 values, for arrays too big to list)
    {"k": "py", "v": 0.5}                      {"k": "npscalar", "dtype": "float32", "v": 2.5}
    {"k": "zerod", "dtype": "float64", "v": 0.5}
    {"k": "complex", "re": 0.5, "im": 0.0}    {"k": "fraction", "num": 1, "den": 3}
    {"k": "decimal", "s": "nan"}              {"k": "obj", "what": "dict"}
    {"k": "pair", "items": [<form>, <form>]}   (a tuple of two arguments)

A command-line call ("entry": "cli") has no params: "files" maps file names
to what the worker writes in a fresh temporary directory (an array form, a
{"npz": {name: form}} archive, or {"text": "..."}), and "argv" is the
argument list of velmora.cli.main, where "{name}" stands for the path of
that name in the directory (files not listed are simply not there).

Array data is flat, row-major. Complex entries are [re, im] pairs.
"""

import decimal
import fractions

import numpy as np

# POT's positional order (velmora's own keywords follow).
SOLVE_SIGNATURE = ("M", "a", "b", "reg", "c", "reg_type", "unbalanced", "unbalanced_type", "method", "n_threads",
                   "max_iter", "plan_init", "potentials_init", "tol", "verbose", "grad")
SAMPLE_SIGNATURE = ("X_a", "X_b", "a", "b", "metric", "reg", "c", "reg_type", "unbalanced", "unbalanced_type",
                    "lazy", "batch_size", "method", "n_threads", "max_iter", "plan_init", "rank", "scaling",
                    "potentials_init", "X_init", "tol", "verbose", "grad")
BATCH_SIGNATURE = ("M", "reg", "a", "b", "max_iter", "tol", "method", "inner_iter", "inner_reg", "reg_type", "grad",
                   "verbose", "client")

# Positional order of each entry's signature (the rest are keyword options).
SIGNATURES = {
    "np_bcd": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "np_splr": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "torch_bcd": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "torch_splr": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "top_bcd": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "top_splr": ("M", "a", "b", "reg", "tol", "max_iter", "verbose"),
    "chol": ("values", "colind", "rowptr", "rhs"),
    "sparsify": ("alpha", "beta", "M", "a", "b", "reg", "shift", "K", "nrun"),
    "solve": SOLVE_SIGNATURE,
    "torch_solve": SOLVE_SIGNATURE,
    "solve_sample": SAMPLE_SIGNATURE,
    "torch_solve_sample": SAMPLE_SIGNATURE,
    "solve_batch": BATCH_SIGNATURE,
    "torch_solve_batch": BATCH_SIGNATURE,
    "cli": (),
    # Not a library entry: lets the suite's own tests make the worker crash,
    # exit or hang (see harness_selftest below). Never generated.
    "harness_selftest": ("action",),
}
REQUIRED = {
    "np_bcd": 4, "np_splr": 4, "torch_bcd": 4, "torch_splr": 4, "top_bcd": 4, "top_splr": 4,
    "chol": 4, "sparsify": 8, "harness_selftest": 1,
    "solve": 1, "torch_solve": 1, "solve_sample": 2, "torch_solve_sample": 2, "solve_batch": 1,
    "torch_solve_batch": 1, "cli": 0,
}
SOLVERS = ("np_bcd", "np_splr", "torch_bcd", "torch_splr", "top_bcd", "top_splr")
TORCH_ENTRIES = ("torch_bcd", "torch_splr")
# velmora.solve and its siblings, with NumPy arrays or (torch_*) tensors.
SOLVE_ENTRIES = ("solve", "solve_sample", "solve_batch", "torch_solve", "torch_solve_sample", "torch_solve_batch")

# Arrays larger than this are never copied by the fuzz suite itself (they
# are the "huge" broadcast views, whose copy would not fit the memory cap).
COPY_LIMIT = 1 << 20


def harness_selftest(action):
    """What a misbehaving library call does to the worker, on demand."""
    import os
    import signal
    import time

    if action == "abort":
        os.kill(os.getpid(), signal.SIGABRT)
    elif action == "exit":
        os._exit(3)
    elif action == "hang":
        time.sleep(3600)
    elif action == "interrupt":
        raise KeyboardInterrupt
    elif action == "index":
        raise IndexError("index 7 is out of bounds")
    return {"action": action}


def resolve_entry(name):
    """The library function an entry name stands for."""
    if name == "harness_selftest":
        return harness_selftest
    import velmora
    from velmora import _gpu_numpy

    if name == "np_bcd":
        return _gpu_numpy.numpy.sinkhorn_bcd
    if name == "np_splr":
        return _gpu_numpy.numpy.sinkhorn_splr
    if name == "top_bcd":
        return velmora.sinkhorn_bcd
    if name == "top_splr":
        return velmora.sinkhorn_splr
    if name == "chol":
        return _gpu_numpy.tests.test_sparse_cholesky_solve
    if name == "sparsify":
        return _gpu_numpy.tests.test_T_computation_sparsify
    if name in SOLVE_ENTRIES:
        return getattr(velmora, name.removeprefix("torch_"))
    if name == "cli":
        from velmora import cli

        return cli.main
    if name in TORCH_ENTRIES:
        from velmora import _gpu_torch

        return getattr(_gpu_torch.torch, "sinkhorn_bcd" if name == "torch_bcd" else "sinkhorn_splr")
    raise KeyError(name)


# ----------------------------------------------------------------- numpy


def _np_values(form):
    """A C-contiguous array with the form's dtype, shape and data."""
    dtype = np.dtype(form["dtype"])
    data = form["data"]
    if dtype.kind == "c":
        data = [complex(re, im) for re, im in data]
    if dtype.kind == "O":
        flat = np.empty(len(data), dtype=object)
        flat[:] = data
    else:
        with np.errstate(all="ignore"):
            flat = np.array(data, dtype=dtype) if data else np.zeros(0, dtype=dtype)
    return flat.reshape(form["shape"])


def _np_layout(base, layout):
    """A view with `base`'s values laid out as `layout` says."""
    if layout == "C":
        return np.ascontiguousarray(base)
    if layout == "F":
        return np.asfortranarray(base)
    if layout == "readonly":
        out = np.array(base, order="C")
        out.flags.writeable = False
        return out
    if layout == "step":
        # Every other element along the last axis of a buffer twice as wide.
        if base.ndim == 0:
            return base.copy()
        wide = np.zeros(base.shape[:-1] + (2 * base.shape[-1],), dtype=base.dtype)
        view = wide[..., ::2]
        view[...] = base
        return view
    if layout == "neg":
        # Negative strides on every axis, same values.
        return np.flip(np.ascontiguousarray(np.flip(base)))
    if layout == "misaligned":
        # The data starts one byte into its buffer (np.frombuffer with offset 1):
        # not aligned for any itemsize above 1.
        if base.dtype.kind == "O":
            return np.ascontiguousarray(base)
        buf = bytearray(base.nbytes + 1)
        view = np.frombuffer(buf, dtype=base.dtype, offset=1, count=base.size).reshape(base.shape)
        view[...] = base
        return view
    raise ValueError(f"unknown numpy layout {layout!r}")


# ----------------------------------------------------------------- torch


def _torch():
    import torch

    return torch


def _torch_dtype(name):
    return getattr(_torch(), name)


def _torch_values(form):
    torch = _torch()
    dtype = _torch_dtype(form["dtype"])
    data = form["data"]
    if dtype.is_complex:
        base = torch.tensor([complex(re, im) for re, im in data], dtype=torch.complex128)
    elif dtype == torch.bool:
        base = torch.tensor([bool(v) for v in data], dtype=torch.bool)
    elif dtype.is_floating_point:
        base = torch.tensor([float(v) for v in data], dtype=torch.float64)
    else:
        base = torch.tensor([int(v) for v in data], dtype=torch.int64)
    return base.to(dtype).reshape(form["shape"])


def _torch_layout(base, layout):
    torch = _torch()
    if layout == "C":
        return base.contiguous()
    if layout == "T":
        # A transposed view of the transposed values: strides reversed.
        if base.dim() < 2:
            return base.contiguous()
        return base.mT.contiguous().mT
    if layout == "step":
        if base.dim() == 0:
            return base.clone()
        wide = torch.zeros(base.shape[:-1] + (2 * base.shape[-1],), dtype=base.dtype)
        view = wide[..., ::2]
        view.copy_(base)
        return view
    if layout == "offset":
        # A view that starts three elements into its storage.
        flat = torch.zeros(base.numel() + 3, dtype=base.dtype)
        view = flat[3:].view(base.shape)
        view.copy_(base)
        return view
    if layout == "neg":
        # PyTorch's lazily negated view: the storage holds -x, the view reads x.
        if base.dtype.is_complex or (base.dtype.is_floating_point and base.dtype.itemsize >= 2):
            return torch._neg_view(base.neg())
        return base.contiguous()
    if layout == "conj":
        if base.dtype.is_complex:
            return base.conj().resolve_conj().conj()
        return base.contiguous()
    if layout == "grad":
        if base.dtype.is_floating_point or base.dtype.is_complex:
            return base.clone().requires_grad_(True)
        return base.contiguous()
    if layout == "misaligned":
        # A tensor over a NumPy buffer whose data starts one byte in.
        try:
            host = base.numpy()
        except TypeError:  # bfloat16 and the like have no NumPy dtype
            return base.contiguous()
        return torch.from_numpy(_np_layout(host, "misaligned"))
    if layout == "sparse":
        return base.to_sparse() if base.dim() >= 1 else base.contiguous()
    raise ValueError(f"unknown torch layout {layout!r}")


# ----------------------------------------------------------------- scalars


class _Opaque:
    """An object the library has no business accepting as a number or array."""

    def __repr__(self):
        return "<opaque>"


def _obj(what):
    if what == "object":
        return _Opaque()
    if what == "dict":
        return {"a": 1}
    if what == "set":
        return {1.0}
    if what == "bytes":
        return b"\x00\x01"
    if what == "function":
        return len
    if what == "ellipsis":
        return Ellipsis
    if what == "slice":
        return slice(0, 2)
    raise ValueError(f"unknown object {what!r}")


def build(form):
    """The Python object a form describes."""
    k = form["k"]
    if k == "np":
        return _np_layout(_np_values(form), form.get("layout", "C"))
    if k == "bcast":
        # A view of one value over any shape: no memory behind it.
        return np.broadcast_to(np.array(form["fill"], dtype=form["dtype"]), tuple(form["shape"]))
    if k == "list":
        return _tuples_to_lists(form["data"], list)
    if k == "tuple":
        return _tuples_to_lists(form["data"], tuple)
    if k == "torch":
        torch = _torch()
        if form.get("device", "cpu") == "meta":
            return torch.empty(form["shape"], dtype=_torch_dtype(form["dtype"]), device="meta")
        return _torch_layout(_torch_values(form), form.get("layout", "C"))
    if k == "texpand":
        torch = _torch()
        one = torch.tensor(float(form["fill"]), dtype=torch.float64).to(_torch_dtype(form["dtype"]))
        return one.reshape([1] * len(form["shape"])).expand(tuple(form["shape"]))  # () for a 0-d view
    if k == "random":
        values = np.random.default_rng(form["seed"]).uniform(form["lo"], form["hi"], form["shape"])
        return _torch().from_numpy(values) if form.get("torch") else values
    if k == "py":
        return form["v"]
    if k == "npscalar":
        with np.errstate(all="ignore"):
            return np.dtype(form["dtype"]).type(form["v"])
    if k == "zerod":
        return np.array(form["v"], dtype=form["dtype"])
    if k == "complex":
        return complex(form["re"], form["im"])
    if k == "fraction":
        return fractions.Fraction(form["num"], form["den"])
    if k == "decimal":
        return decimal.Decimal(form["s"])
    if k == "obj":
        return _obj(form["what"])
    if k == "pair":
        return tuple(build(item) for item in form["items"])
    raise ValueError(f"unknown form kind {k!r}")


def _tuples_to_lists(data, kind):
    if isinstance(data, list):
        return kind(_tuples_to_lists(x, kind) for x in data)
    return data


def arrange(recipe, params):
    """(args, kwargs) for the call a recipe describes, from built params."""
    order = SIGNATURES[recipe["entry"]]
    npos = recipe.get("npos", len(order))
    args, kwargs = [], {}
    for i, role in enumerate(order):
        if role not in params:
            # A missing parameter ends the positional arguments: the rest go by keyword.
            npos = min(npos, i)
            continue
        if i < npos:
            args.append(params[role])
        else:
            kwargs[role] = params[role]
    for role, value in params.items():
        if role not in order:
            kwargs[role] = value
    if recipe.get("extra"):
        args.extend(build(s) for s in recipe["extra"])
    dup = recipe.get("dup")
    if dup is not None and dup in params:
        kwargs[dup] = params[dup]
    return args, kwargs


def build_params(recipe):
    return {role: build(form) for role, form in recipe["params"].items()}


# ----------------------------------------------------------------- descriptions


def _short_float(v):
    if isinstance(v, float):
        return repr(v) if v != v or v in (float("inf"), float("-inf")) else f"{v:.4g}"
    return repr(v)


def describe_form(form, max_items=6):
    """A one-line human-readable rendering of a form."""
    k = form["k"]
    if k in ("np", "torch"):
        data = form["data"]
        shown = ", ".join(_short_float(x) if not isinstance(x, list) else f"{x[0]}{x[1]:+}j" for x in data[:max_items])
        more = ", ..." if len(data) > max_items else ""
        extra = ""
        if k == "torch" and form.get("device", "cpu") != "cpu":
            extra = f" on {form['device']}"
        prefix = "np" if k == "np" else "torch"
        return f"{prefix}.{form['dtype']}{tuple(form['shape'])}[{form.get('layout', 'C')}]{extra}({shown}{more})"
    if k in ("bcast", "texpand"):
        how = "broadcast_to" if k == "bcast" else "expand"
        return f"{how}({form['dtype']} {_short_float(form['fill'])}, {tuple(form['shape'])})"
    if k == "random":
        kind = "torch" if form.get("torch") else "np"
        return f"{kind}.uniform({form['lo']:g}, {form['hi']:g}, {tuple(form['shape'])}, seed={form['seed']})"
    if k in ("list", "tuple"):
        text = repr(form["data"])
        return text if len(text) < 80 else text[:77] + "..."
    if k == "py":
        v = form["v"]
        if isinstance(v, int) and not isinstance(v, bool) and abs(v) > 10**12:
            return f"int(~2^{v.bit_length()})" if v > 0 else f"-int(~2^{v.bit_length()})"
        return _short_float(v)
    if k == "npscalar":
        return f"np.{form['dtype']}({_short_float(form['v'])})"
    if k == "zerod":
        return f"np.array({_short_float(form['v'])}, {form['dtype']})"
    if k == "complex":
        return f"complex({form['re']}, {form['im']})"
    if k == "fraction":
        return f"Fraction({form['num']}, {form['den']})"
    if k == "decimal":
        return f"Decimal({form['s']!r})"
    if k == "obj":
        return f"<{form['what']}>"
    if k == "pair":
        return f"({', '.join(describe_form(item, max_items) for item in form['items'])})"
    return repr(form)


def describe(recipe):
    """entry(arg, ..., key=arg) for a recipe, as the call is made."""
    if recipe["entry"] == "cli":
        files = ", ".join(f"{name}={describe_file(spec)}" for name, spec in recipe.get("files", {}).items())
        return f"velmora {' '.join(recipe['argv'])}" + (f"  [files: {files}]" if files else "")
    order = SIGNATURES.get(recipe["entry"], ())
    params = recipe["params"]
    npos = recipe.get("npos", len(order))
    shown = []
    for i, role in enumerate(order):
        if role not in params:
            npos = min(npos, i)
            continue
        text = describe_form(params[role])
        shown.append(text if i < npos else f"{role}={text}")
    shown.extend(f"{role}={describe_form(form)}" for role, form in params.items() if role not in order)
    shown.extend(describe_form(s) for s in recipe.get("extra") or [])
    if recipe.get("dup") is not None:
        shown.append(f"{recipe['dup']}=<again>")
    call = f"{recipe['entry']}({', '.join(shown)})"
    if recipe.get("memory_headroom"):
        call += f" with {recipe['memory_headroom']} bytes of address space to spare"
    return call


# ----------------------------------------------------------------- command line


def describe_file(spec):
    if "npz" in spec:
        return "npz(" + ", ".join(f"{k}={describe_form(v)}" for k, v in spec["npz"].items()) + ")"
    if "text" in spec:
        return f"text({spec['text']!r})"
    return describe_form(spec)


def write_files(recipe, folder):
    """Writes a command-line recipe's files into `folder`; returns its argv
    with the "{name}" placeholders replaced by paths."""
    import os

    for name, spec in recipe.get("files", {}).items():
        path = os.path.join(folder, name)
        if "npz" in spec:
            np.savez(path, **{key: build(form) for key, form in spec["npz"].items()})
            if not name.endswith(".npz"):
                os.replace(path + ".npz", path)
        elif "text" in spec:
            with open(path, "w", encoding="utf-8") as f:
                f.write(spec["text"])
        else:
            with open(path, "wb") as f:
                np.save(f, np.asarray(build(spec)), allow_pickle=True)
    paths = {name: os.path.join(folder, name) for name in recipe.get("files", {})}
    paths["out.npz"] = os.path.join(folder, "out.npz")

    def fill(arg):
        for name, path in paths.items():
            arg = arg.replace("{" + name + "}", path)
        # A file the recipe does not write: a path that does not exist.
        return arg.replace("{", os.path.join(folder, "missing-")).replace("}", "") if "{" in arg else arg

    return [fill(arg) for arg in recipe["argv"]]
