"""Hypothesis strategies that produce recipes (see recipes.py).

Every generator starts from a well-posed call (a small problem the entry
must solve) and applies up to three mutations drawn from a catalogue of
what a hostile user does: other dtypes and layouts, extreme values, wrong
shapes, edge and wrong-typed scalars, odd options and unknown keywords,
missing, surplus and repeated arguments, non-array objects. A call with no
mutation is marked "clean": it must succeed. Two more generators: "huge"
calls, whose arrays are broadcast views of one value (no memory behind them)
with shapes far beyond the memory cap, and "pressure" calls, well-posed
problems of a few hundred rows made with little address space to spare.

velmora.solve, solve_sample, solve_batch and the command line get the same
treatment: a well-posed call (equal masses, a bounded max_iter) and
mutations of their own options and files.

A share of the calls draws its numbers from the edges of what is valid
rather than from everyday values: reg log-uniform down to 1e-12, and costs
M * 10^k + c of any scale (k in [-6, 13]) and offset (|c| up to 1e13), where
the precision of M / reg is lost and a solver's claims of convergence are
most easily wrong.

Solves stay small (n, m <= 8 mostly, at most 20; max_iter <= 50 for the
native entries, a few hundred iterations for solve) so that the emulated
build keeps up.
"""

import math

from hypothesis import strategies as st

NAN, INF = math.nan, math.inf

EXTREME_FLOATS = [NAN, INF, -INF, 1e308, -1e308, 1.7976931348623157e308, 5e-324, -5e-324, 1e-300, -1e-300,
                  0.0, -0.0, -1.0, 1e300, 2.2250738585072014e-308]

NP_DTYPES = ["float32", "float16", ">f8", "longdouble", "int64", "int32", "int8", "uint8", "uint64", "bool",
             "complex128", "complex64", "object", "<U24"]
NP_LAYOUTS = ["F", "step", "neg", "misaligned", "readonly", "list", "tuple", "bcast"]
TORCH_DTYPES = ["float32", "float16", "bfloat16", "int64", "int32", "int16", "int8", "uint8", "uint16", "bool",
                "complex64", "complex128", "float8_e4m3fn"]
TORCH_LAYOUTS = ["T", "step", "offset", "neg", "conj", "grad", "misaligned", "sparse", "meta", "expand"]
INDEX_DTYPES = ["int8", "int16", "int64", "uint8", "uint32", "uint64", ">i4", "float64", "float32", "complex128",
                "bool", "object", "<U8"]

INT_RANGES = {"int8": (-128, 127), "int16": (-(2**15), 2**15 - 1), "int32": (-(2**31), 2**31 - 1),
              "int64": (-(2**63), 2**63 - 1), "uint8": (0, 255), "uint16": (0, 2**16 - 1),
              "uint32": (0, 2**32 - 1), "uint64": (0, 2**64 - 1), ">i4": (-(2**31), 2**31 - 1)}


# ----------------------------------------------------------------- form helpers


def py(v):
    return {"k": "py", "v": v}


def np_array(data, shape, dtype="float64", layout="C"):
    return {"k": "np", "dtype": dtype, "shape": list(shape), "data": list(data), "layout": layout}


def torch_array(data, shape, dtype="float64", layout="C"):
    return {"k": "torch", "dtype": dtype, "shape": list(shape), "data": list(data), "layout": layout, "device": "cpu"}


def array(api, data, shape, dtype="float64"):
    return (torch_array if api == "torch" else np_array)(data, shape, dtype)


def is_array_form(form):
    return form.get("k") in ("np", "torch")


def dtype_kind(dtype):
    if dtype.startswith("complex"):
        return "c"
    if dtype in ("bool",):
        return "b"
    if dtype == "object":
        return "O"
    if dtype.startswith("<U"):
        return "U"
    if dtype in INT_RANGES:
        return "i"
    return "f"


def nested(flat, shape):
    """Row-major flat data as nested lists of the given shape."""
    if not shape:
        return flat[0] if flat else 0.0
    if len(shape) == 1:
        return list(flat)
    step = len(flat) // shape[0] if shape[0] else 0
    return [nested(flat[i * step:(i + 1) * step], shape[1:]) for i in range(shape[0])]


def convert_data(draw, data, dtype):
    """Float data re-expressed for another dtype (JSON values)."""
    kind = dtype_kind(dtype)
    if kind == "f":
        return list(data)
    if kind == "i":
        lo, hi = INT_RANGES[dtype]
        return [0 if not math.isfinite(v) else max(lo, min(hi, int(round(v)))) for v in data]
    if kind == "b":
        return [bool(v) for v in data]
    if kind == "c":
        im = draw(st.sampled_from([0.0, 0.0, 1.0, -1e-300]))
        return [[v, im] for v in data]
    if kind == "O":
        out = list(data)
        if out and draw(st.booleans()):
            out[draw(st.integers(0, len(out) - 1))] = draw(st.sampled_from([None, "2.5", 3, True, "x"]))
        return out
    out = [repr(v) for v in data]
    if out and draw(st.integers(0, 4)) == 0:
        out[draw(st.integers(0, len(out) - 1))] = "abc"
    return out


# ----------------------------------------------------------------- scalar pools


def npscalar(dtype, v):
    return {"k": "npscalar", "dtype": dtype, "v": v}


def zerod(dtype, v):
    return {"k": "zerod", "dtype": dtype, "v": v}


def obj(what):
    return {"k": "obj", "what": what}


def double_edges():
    """Hostile values for a parameter bound to a C++ double."""
    return st.one_of(
        st.sampled_from(EXTREME_FLOATS + [1e-3, 0.5, 1.0, 10.0, 1e6]).map(py),
        st.sampled_from([0, -1, 1, 2**31, 2**63, 2**1023, 10**400, -(10**400)]).map(py),
        st.sampled_from([True, False, None, "0.1", "nan", "", [0.1]]).map(py),
        st.sampled_from([("float32", 0.1), ("float16", 65504.0), ("float64", NAN), ("int64", 3),
                         ("uint64", 2**64 - 1), ("bool", True), ("complex128", 0.5), ("longdouble", 0.1),
                         ("float32", INF)]).map(lambda t: npscalar(*t)),
        st.sampled_from([("float64", 0.5), ("float64", NAN), ("int32", 2), ("float32", -1.0)]).map(lambda t: zerod(*t)),
        st.just(np_array([0.5], [1])),
        st.sampled_from([(1, 3), (10**400, 1), (-1, 2)]).map(lambda t: {"k": "fraction", "num": t[0], "den": t[1]}),
        st.sampled_from(["0.1", "nan", "-inf", "1e999", "sNaN"]).map(lambda s: {"k": "decimal", "s": s}),
        st.sampled_from([(0.5, 0.0), (0.0, 1.0)]).map(lambda t: {"k": "complex", "re": t[0], "im": t[1]}),
        st.sampled_from(["object", "dict", "bytes", "function"]).map(obj),
    )


def int_edges(safe_large=()):
    """Hostile values for a parameter bound to a C++ int. Only values that
    are refused or keep the call short are drawn; `safe_large` adds values
    that are accepted and harmless for this parameter (e.g. 2^31 - 1 for
    verbose)."""
    return st.one_of(
        st.sampled_from([0, -1, 1, -(2**31), 2**31, -(2**31) - 1, 2**63, 2**64, 10**30, -(10**30)]
                        + list(safe_large)).map(py),
        st.sampled_from([1.0, 2.5, NAN, INF, -0.0]).map(py),
        st.sampled_from([True, False, None, "5", "", [3]]).map(py),
        st.sampled_from([("int8", 5), ("int64", 2**40), ("uint64", 2**64 - 1), ("float32", 2.5), ("float32", 3.0),
                         ("float64", 3.0), ("float16", NAN), ("bool", True), ("complex64", 1.0)]
                        ).map(lambda t: npscalar(*t)),
        st.sampled_from([("int64", 3), ("float64", 2.5)]).map(lambda t: zerod(*t)),
        st.sampled_from([(5, 2), (4, 1)]).map(lambda t: {"k": "fraction", "num": t[0], "den": t[1]}),
        st.sampled_from(["2.5", "3", "nan"]).map(lambda s: {"k": "decimal", "s": s}),
        st.just({"k": "complex", "re": 1.0, "im": 0.0}),
        st.just(obj("dict")),
    )


# Whether tensors may appear in recipes (set by calls(): only when the build
# has the PyTorch module, so that torch is there to build them).
TENSORS = {"available": True}


def wrong_objects(api):
    """Things passed where an array belongs."""
    if api == "torch":
        other = np_array([1.0, 0.5], [2])
    elif TENSORS["available"]:
        other = torch_array([1.0, 0.5], [2])
    else:
        other = {"k": "tuple", "data": [1.0, 0.5]}
    return st.one_of(
        st.sampled_from([1.0, 0, "abc", "", None, True, [], [[]], [[1.0], [1.0, 2.0]], ["a", "b"]]).map(py),
        st.sampled_from(["object", "dict", "set", "bytes", "function", "ellipsis", "slice"]).map(obj),
        st.just({"k": "complex", "re": 1.0, "im": 0.0}),
        st.just(other),
    )


# ----------------------------------------------------------------- sizes and values


def dims():
    return st.one_of(*([st.integers(1, 8)] * 9 + [st.integers(9, 20)]))


def costs(count):
    return st.lists(st.floats(0.0, 10.0), min_size=count, max_size=count)


def weights(count):
    w = st.lists(st.one_of(st.floats(0.01, 10.0), st.floats(0.01, 10.0), st.floats(0.01, 10.0), st.just(0.0)),
                 min_size=count, max_size=count)
    return w.map(lambda xs: xs if any(x > 0 for x in xs) else [1.0] + xs[1:])


def with_mass(xs, mass):
    """xs scaled to total `mass` (balanced problems: equal masses)."""
    total = math.fsum(xs)
    return [x * (mass / total) for x in xs]


def balanced_weights(draw, n, m):
    a = draw(weights(n))
    return a, with_mass(draw(weights(m)), math.fsum(a))


# Offsets of the costs: |c| up to 1e13.
OFFSETS = [0.0, 1.0, -1.0, 1e3, 1e6, -1e6, 1e9, 1e12, 1e13, -1e13]


@st.composite
def edge_regime(draw):
    """(scale k, offset c, reg) for a share of the calls: costs
    M * 10^k + c and reg log-uniform in [1e-12, 10]; (None, None, None)
    otherwise (everyday values)."""
    k = c = reg = None
    if draw(st.integers(0, 4)) == 0:
        k, c = draw(st.integers(-6, 13)), draw(st.sampled_from(OFFSETS))
    if draw(st.integers(0, 4)) == 0:
        reg = 10.0 ** draw(st.floats(-12.0, 1.0))
    return k, c, reg


def rescaled(data, k, c):
    return data if k is None else [v * 10.0**k + c for v in data]


# ----------------------------------------------------------------- mutations


def mutate_dtype(draw, form, index=False):
    if not is_array_form(form):
        return
    if form["k"] == "torch":
        dtype = draw(st.sampled_from(TORCH_DTYPES))
    else:
        dtype = draw(st.sampled_from(INDEX_DTYPES if index else NP_DTYPES))
    if dtype_kind(form["dtype"]) != "f" and not (index and dtype_kind(form["dtype"]) == "i"):
        return
    data = form["data"]
    if index and dtype_kind(dtype) == "f" and data and draw(st.booleans()):
        # Fractional "indices": a truncating conversion would read 0.7 as 0.
        data = [v + 0.7 if i == 0 else v for i, v in enumerate(data)]
    form["data"] = convert_data(draw, [float(v) for v in data], dtype)
    form["dtype"] = dtype


def mutate_layout(draw, params, role, api):
    form = params[role]
    if not is_array_form(form):
        return
    if form["k"] == "torch":
        layout = draw(st.sampled_from(TORCH_LAYOUTS))
        if layout == "meta":
            form["device"] = "meta"
        elif layout == "expand":
            params[role] = {"k": "texpand", "dtype": form["dtype"], "shape": form["shape"],
                            "fill": draw(st.sampled_from([0.5, 1.0, 0.0]))}
        else:
            form["layout"] = layout
        return
    layout = draw(st.sampled_from(NP_LAYOUTS))
    kind = dtype_kind(form["dtype"])
    if layout in ("list", "tuple"):
        if kind in "fib" or kind == "U":
            params[role] = {"k": layout, "data": nested(form["data"], form["shape"])}
    elif layout == "bcast":
        # A stride-0 view of one value over the same shape.
        if kind in "fi":
            params[role] = {"k": "bcast", "dtype": form["dtype"], "shape": form["shape"],
                            "fill": form["data"][0] if form["data"] else 1.0}
    else:
        form["layout"] = layout


def mutate_extreme(draw, form):
    if not is_array_form(form) or dtype_kind(form["dtype"]) != "f" or not form["data"]:
        return
    for _ in range(draw(st.integers(1, 3))):
        form["data"][draw(st.integers(0, len(form["data"]) - 1))] = draw(st.sampled_from(EXTREME_FLOATS))


def mutate_shape(draw, form):
    how = draw(st.sampled_from(["flatten", "add_axis", "zerod", "drop", "append", "empty", "transpose", "3d"]))
    if not is_array_form(form):
        return
    shape, data = form["shape"], form["data"]
    if how == "flatten":
        form["shape"] = [len(data)]
    elif how == "add_axis":
        form["shape"] = shape + [1]
    elif how == "3d":
        form["shape"] = [1] + shape + ([1] if len(shape) < 2 else [])
    elif how == "zerod":
        form["shape"], form["data"] = [], data[:1] or [1.0]
    elif how == "empty":
        form["shape"] = [0] + shape[1:]
        form["data"] = []
    elif how == "transpose" and len(shape) == 2:
        form["shape"] = [shape[1], shape[0]]
    elif how in ("drop", "append") and shape:
        last = shape[-1]
        rows = len(data) // last if last else 0
        new_last = last - 1 if how == "drop" else last + 1
        if new_last < 0:
            return
        fill = data[-1] if data else 1.0
        out = []
        for r in range(rows if len(shape) > 1 else 1):
            row = data[r * last:(r + 1) * last]
            out.extend(row[:new_last] + [fill] * (new_last - len(row)))
        form["shape"] = shape[:-1] + [new_last]
        form["data"] = out


def mutate_weights(draw, form):
    if not is_array_form(form) or dtype_kind(form["dtype"]) != "f" or not form["data"]:
        return
    data = form["data"]
    how = draw(st.sampled_from(["all_zero", "negative", "subnormal", "huge", "one_left", "nan"]))
    i = draw(st.integers(0, len(data) - 1))
    if how == "all_zero":
        form["data"] = [0.0] * len(data)
    elif how == "negative":
        data[i] = -draw(st.sampled_from([1.0, 5e-324, 1e308]))
    elif how == "subnormal":
        data[i] = 5e-324
    elif how == "huge":
        form["data"] = [draw(st.sampled_from([1e300, 1e308, 1.7976931348623157e308]))] * len(data)
    elif how == "one_left":
        form["data"] = [0.0] * len(data)
        form["data"][i] = 1.0
    else:
        data[i] = NAN


def mutate_costs(draw, form):
    """Forbidden pairs (+inf), whole forbidden rows, costs at the edge of
    the double range."""
    if not is_array_form(form) or dtype_kind(form["dtype"]) != "f" or len(form["shape"]) != 2 or not form["data"]:
        return
    n, m = form["shape"]
    data = form["data"]
    how = draw(st.sampled_from(["inf_pairs", "inf_row", "inf_col", "huge_all", "huge_mixed", "negative_huge",
                                "tiny"]))
    if how == "inf_pairs":
        for _ in range(draw(st.integers(1, max(1, n * m // 2)))):
            data[draw(st.integers(0, n * m - 1))] = INF
    elif how == "inf_row":
        r = draw(st.integers(0, n - 1))
        data[r * m:(r + 1) * m] = [INF] * m
    elif how == "inf_col":
        c = draw(st.integers(0, m - 1))
        for r in range(n):
            data[r * m + c] = INF
    elif how == "huge_all":
        form["data"] = [draw(st.sampled_from([1e308, 1.7976931348623157e308, 1e300]))] * len(data)
    elif how == "huge_mixed":
        form["data"] = [draw(st.sampled_from([0.0, 1e308, -1e308, 1e300])) for _ in data]
    elif how == "negative_huge":
        form["data"] = [-1e308 if draw(st.booleans()) else v for v in data]
    else:
        form["data"] = [v * 1e-300 for v in data]


def x0_values(draw, length):
    return draw(st.lists(st.floats(-1.0, 1.0), min_size=length, max_size=length))


def mutate_x0(draw, params, api, length):
    how = draw(st.sampled_from(["array", "list", "short", "long", "2d", "nan", "inf", "huge", "string", "none",
                                "scalar", "complex", "other_api", "bcast"]))
    values = x0_values(draw, length)
    if how == "array":
        params["x0"] = array(api, values, [length])
    elif how == "list":
        params["x0"] = {"k": "list", "data": values}
    elif how == "short":
        params["x0"] = array(api, values[:-1], [length - 1])
    elif how == "long":
        params["x0"] = array(api, values + [0.0], [length + 1])
    elif how == "2d":
        params["x0"] = array(api, values, [1, length])
    elif how in ("nan", "inf", "huge"):
        value = {"nan": NAN, "inf": draw(st.sampled_from([INF, -INF])),
                 "huge": draw(st.sampled_from([1e308, -1e308, 1e300]))}[how]
        for _ in range(draw(st.integers(1, length))):
            values[draw(st.integers(0, length - 1))] = value
        params["x0"] = array(api, values, [length])
    elif how == "string":
        params["x0"] = py(draw(st.sampled_from(["abc", "1.0", ""])))
    elif how == "none":
        params["x0"] = py(None)
    elif how == "scalar":
        params["x0"] = py(0.0)
    elif how == "complex":
        params["x0"] = array(api, [[v, 0.5] for v in values], [length], "complex128")
    elif how == "other_api":
        params["x0"] = (np_array if api == "torch" else torch_array)(values, [length])
    else:
        params["x0"] = ({"k": "texpand"} if api == "torch" else {"k": "bcast"}) | {
            "dtype": "float64", "shape": [length], "fill": 0.0}


SPLR_OPTIONS = ("density", "shift", "sparsity_pattern_cycle", "candidate_sinkhorn_iter")


def option_edge(draw, key):
    if key in ("density", "shift"):
        return draw(double_edges())
    if key == "sparsity_pattern_cycle":
        return draw(int_edges(safe_large=(2**31 - 1, 1000)))
    return draw(int_edges(safe_large=(-1000, 20)))


def valid_options(draw):
    """SPLR options within what the README documents as accepted (NaN and
    out-of-range density and shift are clamped or read as 0)."""
    out = {}
    if draw(st.booleans()):
        out["density"] = py(draw(st.one_of(st.floats(0.0, 1.0), st.sampled_from([NAN, -1.0, 2.0, INF, -INF, 1e-300]))))
    if draw(st.booleans()):
        out["shift"] = py(draw(st.one_of(st.floats(0.0, 0.01), st.sampled_from([NAN, -1.0, -INF, 0.0, 1.0, 1e300, INF]))))
    if draw(st.booleans()):
        out["sparsity_pattern_cycle"] = py(draw(st.one_of(st.integers(1, 40), st.just(2**31 - 1))))
    if draw(st.booleans()):
        out["candidate_sinkhorn_iter"] = py(draw(st.integers(-3, 6)))
    return out


UNKNOWN_KEYS = ["foo", "X0", "x0 ", "", "tolerance", "maxiter", "device", "dtype", "out", "ünïcode", "kwargs", "self"]


def mutate_call_style(draw, recipe, signature, required):
    how = draw(st.sampled_from(["npos", "missing", "extra", "dup"]))
    params = recipe["params"]
    if how == "npos":
        recipe["npos"] = draw(st.integers(0, len(signature)))
    elif how == "missing":
        del_role = draw(st.sampled_from(signature[:required]))
        params.pop(del_role, None)
    elif how == "extra":
        if all(r in params for r in signature):
            recipe["npos"] = len(signature)
            recipe["extra"] = [py(draw(st.sampled_from([0, 1.0, None, "x"])))]
    else:
        npos = recipe.get("npos", len(signature))
        present = [r for r in signature[:npos] if r in params]
        if present and all(r in params for r in signature[:npos]):
            recipe["dup"] = draw(st.sampled_from(present))


def mutation_lists(catalogue):
    """None (a quarter of the calls: they must succeed) to three distinct
    mutations."""
    # Hypothesis favours the first element of a sampled_from: not the empty list.
    return st.sampled_from([1, 2, 0, 1, 3, 2, 0, 1]).flatmap(
        lambda k: st.lists(st.sampled_from(catalogue), min_size=k, max_size=k, unique=True))


# ----------------------------------------------------------------- solver calls

SOLVER_SIGNATURE = ("M", "a", "b", "reg", "tol", "max_iter", "verbose")
SOLVER_MUTATIONS = ["dtype", "layout", "extreme", "shape", "weights", "mass", "costs", "reg", "tol", "max_iter",
                    "verbose", "x0", "option", "unknown", "style", "wrong_object"]
# Factors on b's total mass: within the rounding of float32 weights, and beyond.
MASS_FACTORS = [1 + 1e-9, 1 + 1e-4, 2.0, 0.5, 1e-3]


def mutate_mass(draw, form):
    """b's total mass made different from a's."""
    if is_array_form(form) and dtype_kind(form["dtype"]) == "f":
        factor = draw(st.sampled_from(MASS_FACTORS))
        form["data"] = [v * factor for v in form["data"]]


@st.composite
def solver_call(draw, entry):
    api = "torch" if entry.startswith("torch") else "np"
    n, m = draw(dims()), draw(dims())
    k, c, edge_reg = draw(edge_regime())
    a, b = balanced_weights(draw, n, m)
    params = {
        "M": array(api, rescaled(draw(costs(n * m)), k, c), [n, m]),
        "a": array(api, a, [n]),
        "b": array(api, b, [m]),
        "reg": py(edge_reg or draw(st.one_of(st.sampled_from([0.01, 0.05, 0.1, 0.5, 1.0, 10.0]),
                                              st.floats(0.01, 10.0)))),
        "tol": py(draw(st.sampled_from([1e-9, 1e-6, 1e-3, 0.1, 1.0]))),
        "max_iter": py(draw(st.integers(-2, 50))),
        "verbose": py(draw(st.sampled_from([0, 0, 0, 1, 2, 3]))),
    }
    if draw(st.integers(0, 3)) == 0:
        params["x0"] = array(api, x0_values(draw, n + m), [n + m])
    if entry.endswith("splr") or draw(st.integers(0, 3)) == 0:
        # Options are valid for SPLR; BCD ignores every keyword but x0.
        params.update(valid_options(draw))
    if entry.endswith("bcd") and draw(st.integers(0, 5)) == 0:
        params[draw(st.sampled_from(SPLR_OPTIONS))] = draw(wrong_objects(api))
    recipe = {"entry": entry, "params": params, "npos": draw(st.sampled_from([4, 4, 3, 7, 5, 6])),
              "family": "solver"}
    mutations = draw(mutation_lists(SOLVER_MUTATIONS))
    array_roles = ["M", "a", "b"] + (["x0"] if "x0" in params else [])

    for mutation in sorted(mutations, key=SOLVER_MUTATIONS.index):
        if mutation == "shape":
            mutate_shape(draw, params[draw(st.sampled_from(array_roles))])
        elif mutation == "weights":
            mutate_weights(draw, params[draw(st.sampled_from(["a", "b"]))])
        elif mutation == "mass":
            mutate_mass(draw, params["b"])
        elif mutation == "costs":
            mutate_costs(draw, params["M"])
        elif mutation == "extreme":
            mutate_extreme(draw, params[draw(st.sampled_from(array_roles))])
        elif mutation in ("reg", "tol"):
            params[mutation] = draw(double_edges())
        elif mutation == "max_iter":
            params["max_iter"] = draw(int_edges())
        elif mutation == "verbose":
            params["verbose"] = draw(int_edges(safe_large=(2**31 - 1, 100)))
        elif mutation == "x0":
            mutate_x0(draw, params, api, n + m)
        elif mutation == "option":
            key = draw(st.sampled_from(SPLR_OPTIONS))
            params[key] = option_edge(draw, key)
        elif mutation == "unknown":
            params[draw(st.sampled_from(UNKNOWN_KEYS))] = draw(st.one_of(double_edges(), wrong_objects(api)))
        elif mutation == "style":
            mutate_call_style(draw, recipe, SOLVER_SIGNATURE, 4)
        elif mutation == "wrong_object":
            params[draw(st.sampled_from(["M", "a", "b"]))] = draw(wrong_objects(api))
    # Dtype and layout go last, on whatever values the array ended with.
    for mutation in ("dtype", "layout"):
        if mutation in mutations:
            role = draw(st.sampled_from(array_roles))
            if role in params and is_array_form(params[role]):
                if mutation == "dtype":
                    mutate_dtype(draw, params[role])
                else:
                    mutate_layout(draw, params, role, api)
    # At the edges a refusal ("the run overflowed") is documented: only
    # everyday problems must succeed.
    if not mutations and k is None and edge_reg is None:
        recipe["clean"] = True
    return recipe


# ----------------------------------------------------------------- sparse Cholesky

CHOL_SIGNATURE = ("values", "colind", "rowptr", "rhs")
# Applied in this order: values and structure first, while the arrays still
# have their original lengths; dtypes and layouts last.
CHOL_MUTATIONS = ["extreme", "not_pd", "scale", "structure", "shape", "style", "wrong_object", "dtype",
                  "index_dtype", "layout"]


@st.composite
def cholesky_call(draw):
    """A diagonally dominant (so positive definite) lower-triangle CSR
    matrix with its diagonal last in each row, then mutations."""
    n = draw(st.integers(1, 8))
    rows = []
    for r in range(n):
        cols = sorted(c for c in range(r) if draw(st.integers(0, 2)) == 0)
        rows.append(cols)
    offdiag = {(r, c): draw(st.floats(-1.0, 1.0)) for r in range(n) for c in rows[r]}
    load = [0.0] * n
    for (r, c), v in offdiag.items():
        load[r] += abs(v)
        load[c] += abs(v)
    values, colind, rowptr = [], [], [0]
    unsorted = draw(st.integers(0, 4)) == 0
    for r in range(n):
        entries = [(c, offdiag[(r, c)]) for c in rows[r]] + [(r, load[r] + draw(st.floats(0.1, 5.0)))]
        if unsorted:
            entries.reverse()
        for c, v in entries:
            colind.append(c)
            values.append(v)
        rowptr.append(len(values))
    rhs = draw(st.lists(st.floats(-10.0, 10.0), min_size=n, max_size=n))
    params = {
        "values": np_array(values, [len(values)]),
        "colind": np_array(colind, [len(colind)], draw(st.sampled_from(["int32", "int32", "int64"]))),
        "rowptr": np_array(rowptr, [n + 1], draw(st.sampled_from(["int32", "int32", "int64"]))),
        "rhs": np_array(rhs, [n]),
    }
    recipe = {"entry": "chol", "params": params, "npos": 4, "family": "cholesky"}
    mutations = draw(mutation_lists(CHOL_MUTATIONS))
    diag_positions = [rowptr[r] if unsorted else rowptr[r + 1] - 1 for r in range(n)]
    for mutation in sorted(mutations, key=CHOL_MUTATIONS.index):
        if mutation == "extreme":
            mutate_extreme(draw, params[draw(st.sampled_from(["values", "rhs"]))])
        elif mutation == "not_pd":
            k = diag_positions[draw(st.integers(0, n - 1))]
            params["values"]["data"][k] = draw(st.sampled_from([0.0, -1.0, -1e308, 1e-300]))
        elif mutation == "scale":
            factor = draw(st.sampled_from([1e300, 1e-300, 1e308, -1.0]))
            params["values"]["data"] = [v * factor for v in params["values"]["data"]]
        elif mutation == "structure":
            mutate_csr(draw, params, n)
        elif mutation == "shape":
            role = draw(st.sampled_from(CHOL_SIGNATURE))
            if draw(st.integers(0, 3)) == 0:
                params["rowptr"], params["values"], params["colind"], params["rhs"] = (
                    np_array([0], [1], "int32"), np_array([], [0]), np_array([], [0], "int32"), np_array([], [0]))
            else:
                mutate_shape(draw, params[role])
        elif mutation == "style":
            mutate_call_style(draw, recipe, CHOL_SIGNATURE, 4)
        elif mutation == "wrong_object":
            params[draw(st.sampled_from(CHOL_SIGNATURE))] = draw(wrong_objects("np"))
    if "dtype" in mutations:
        role = draw(st.sampled_from(["values", "rhs"]))
        if role in params and is_array_form(params[role]):
            mutate_dtype(draw, params[role])
    if "index_dtype" in mutations:
        role = draw(st.sampled_from(["colind", "rowptr"]))
        if role in params and is_array_form(params[role]):
            mutate_dtype(draw, params[role], index=True)
    if "layout" in mutations:
        role = draw(st.sampled_from(CHOL_SIGNATURE))
        if role in params and is_array_form(params[role]):
            mutate_layout(draw, params, role, "np")
    if not mutations:
        recipe["clean"] = True
    return recipe


def mutate_csr(draw, params, n):
    colind, rowptr = params["colind"]["data"], params["rowptr"]["data"]
    how = draw(st.sampled_from(["rowptr0", "decrease", "end", "col_range", "upper", "duplicate", "empty_row"]))
    if how == "rowptr0":
        rowptr[0] = draw(st.sampled_from([1, -1, 2**31, -(2**31) - 1]))
    elif how == "decrease" and n >= 2:
        r = draw(st.integers(1, n - 1))
        rowptr[r] = rowptr[r + 1] + 1
    elif how == "end":
        rowptr[-1] += draw(st.sampled_from([-1, 1, 2**31, 2**40]))
    elif how == "col_range" and colind:
        colind[draw(st.integers(0, len(colind) - 1))] = draw(st.sampled_from([-1, n, 2**31 - 1, 2**31, -(2**31) - 1,
                                                                               2**40]))
    elif how == "upper" and n >= 2:
        # Row 0 gains column 1 in place of its diagonal.
        colind[rowptr[0]] = 1
    elif how == "duplicate":
        r = draw(st.integers(0, n - 1))
        if rowptr[r + 1] - rowptr[r] >= 2:
            colind[rowptr[r]] = colind[rowptr[r] + 1]
    elif how == "empty_row":
        # The last row loses its entries (a singular matrix, still a valid structure).
        keep = rowptr[n - 1]
        params["values"]["data"] = params["values"]["data"][:keep]
        params["values"]["shape"] = [keep]
        params["colind"]["data"] = colind[:keep]
        params["colind"]["shape"] = [keep]
        rowptr[n] = keep
    for key in ("colind", "rowptr"):
        form = params[key]
        lo, hi = INT_RANGES.get(form["dtype"], (-(2**63), 2**63 - 1))
        if any(not lo <= v <= hi for v in form["data"]):
            form["dtype"] = "int64" if all(-(2**63) <= v < 2**63 for v in form["data"]) else "object"


# ----------------------------------------------------------------- sparsification

SPARSIFY_SIGNATURE = ("alpha", "beta", "M", "a", "b", "reg", "shift", "K", "nrun")
SPARSIFY_MUTATIONS = ["dtype", "layout", "costs", "extreme", "shape", "reg", "shift", "K", "nrun", "style",
                      "wrong_object"]


@st.composite
def sparsify_call(draw):
    n, m = draw(st.integers(1, 8)), draw(st.integers(1, 8))
    params = {
        "alpha": np_array(draw(st.lists(st.floats(-0.5, 0.5), min_size=n, max_size=n)), [n]),
        "beta": np_array(draw(st.lists(st.floats(-0.5, 0.5), min_size=m, max_size=m)), [m]),
        "M": np_array(draw(costs(n * m)), [n, m]),
        "a": np_array(draw(weights(n)), [n]),
        "b": np_array(draw(weights(m)), [m]),
        "reg": py(draw(st.one_of(st.sampled_from([0.05, 0.1, 1.0, 10.0]), st.floats(0.05, 10.0)))),
        "shift": py(draw(st.sampled_from([0.0, 1e-3, 0.01]))),
        "K": py(draw(st.integers(-3, n * m + 3))),
        "nrun": py(draw(st.integers(-1, 3))),
    }
    recipe = {"entry": "sparsify", "params": params, "npos": draw(st.sampled_from([9, 8, 8, 5])),
              "family": "sparsify"}
    mutations = draw(mutation_lists(SPARSIFY_MUTATIONS))
    array_roles = ["alpha", "beta", "M", "a", "b"]
    for mutation in sorted(mutations, key=SPARSIFY_MUTATIONS.index):
        if mutation == "extreme":
            mutate_extreme(draw, params[draw(st.sampled_from(array_roles))])
        elif mutation == "shape":
            mutate_shape(draw, params[draw(st.sampled_from(array_roles))])
        elif mutation in ("reg", "shift"):
            params[mutation] = draw(double_edges())
        elif mutation == "K":
            params["K"] = draw(int_edges(safe_large=(2**31 - 1,)))
        elif mutation == "nrun":
            params["nrun"] = draw(int_edges())
        elif mutation == "costs":
            mutate_costs(draw, params["M"])
        elif mutation == "style":
            mutate_call_style(draw, recipe, SPARSIFY_SIGNATURE, 8)
        elif mutation == "wrong_object":
            params[draw(st.sampled_from(array_roles))] = draw(wrong_objects("np"))
    for mutation in ("dtype", "layout"):
        if mutation in mutations:
            role = draw(st.sampled_from(array_roles))
            if role in params and is_array_form(params[role]):
                if mutation == "dtype":
                    mutate_dtype(draw, params[role])
                else:
                    mutate_layout(draw, params, role, "np")
    if not mutations:
        recipe["clean"] = True
    return recipe


# ----------------------------------------------------------------- huge shapes

BIG = 2**20


def bcast(api, shape, fill=1.0, dtype="float64"):
    if api == "torch":
        return {"k": "texpand", "dtype": dtype, "shape": list(shape), "fill": fill}
    return {"k": "bcast", "dtype": dtype, "shape": list(shape), "fill": fill}


@st.composite
def huge_call(draw, entries):
    """Shapes far beyond the memory cap, as broadcast views. Where the shape
    itself is wrong (mismatch, too many dimensions, n + m >= 2^31) the
    shape check must refuse the call before anything is copied: only
    RuntimeError is right. A consistent shape too large for memory may
    also end in MemoryError."""
    entry = draw(st.sampled_from(entries))
    dtype = draw(st.sampled_from(["float64", "float32", "int64"]))
    if entry in ("chol", "sparsify"):
        api = "np"
    else:
        api = "torch" if entry.startswith("torch") else "np"
    small = lambda k: array(api, [1.0 / k] * k, [k])  # noqa: E731
    expect = ["RuntimeError"]
    if entry == "chol":
        variant = draw(st.sampled_from(["values", "rowptr", "rhs"]))
        params = {"values": np_array([2.0], [1]), "colind": np_array([0], [1], "int32"),
                  "rowptr": np_array([0, 1], [2], "int32"), "rhs": np_array([1.0], [1])}
        if variant == "values":
            params["values"] = bcast(api, [2**31], 2.0, dtype)
        elif variant == "rowptr":
            params["rowptr"] = bcast(api, [2**31 + 1], 0, draw(st.sampled_from(["int32", "int64"])))
        else:
            params["rhs"] = bcast(api, [2**31], 1.0, dtype)
    elif entry == "sparsify":
        variant = draw(st.sampled_from(["M", "alpha", "all"]))
        params = {"alpha": np_array([0.0] * 3, [3]), "beta": np_array([0.0] * 2, [2]), "M": np_array([1.0] * 6, [3, 2]),
                  "a": small(3), "b": small(2), "reg": py(1.0), "shift": py(0.0), "K": py(1), "nrun": py(1)}
        if variant == "M":
            params["M"] = bcast(api, [BIG, BIG], 1.0, dtype)
        elif variant == "alpha":
            params["alpha"] = bcast(api, [2**31], 0.0, dtype)
        else:
            k = 2**16
            params.update(alpha=bcast(api, [k], 0.0), beta=bcast(api, [k], 0.0), M=bcast(api, [k, k], 1.0, dtype),
                          a=bcast(api, [k], 1.0 / k), b=bcast(api, [k], 1.0 / k))
    else:
        variant = draw(st.sampled_from(["mismatch", "too_large", "square_too_large", "ndim", "consistent", "x0"]))
        params = {"reg": py(1.0), "tol": py(1e-6), "max_iter": py(5)}
        if variant == "mismatch":
            params.update(M=bcast(api, [BIG, BIG], 1.0, dtype), a=small(3), b=small(3))
        elif variant == "too_large":
            params.update(M=bcast(api, [2**31, 1], 1.0, dtype), a=bcast(api, [2**31], 2.0**-31), b=small(1))
        elif variant == "square_too_large":
            # n + m = 2^31 + 1 while n * m * 8 bytes stays within what NumPy can describe.
            n, m = 2**31 - 2**20, 2**20 + 1
            params.update(M=bcast(api, [n, m], 1.0, dtype), a=bcast(api, [n], 1.0 / n), b=bcast(api, [m], 1.0 / m))
        elif variant == "ndim":
            params.update(M=bcast(api, [2**11] * 3, 1.0, dtype), a=small(3), b=small(3))
        elif variant == "consistent":
            k = 2**15
            params.update(M=bcast(api, [k, k], 1.0, dtype), a=bcast(api, [k], 1.0 / k), b=bcast(api, [k], 1.0 / k))
            expect = ["RuntimeError", "MemoryError"]
        else:
            params.update(M=array(api, [0.5] * 4, [2, 2]), a=small(2), b=small(2),
                          x0=bcast(api, [2**31], 0.0))
    return {"entry": entry, "params": params, "npos": len(params) if entry in ("chol", "sparsify") else 4,
            "expect": expect, "family": "huge"}


# ----------------------------------------------------------------- memory pressure


def uniform(shape, seed, lo, hi, api="np"):
    return {"k": "random", "shape": list(shape), "seed": seed, "lo": lo, "hi": hi, "torch": api == "torch"}


@st.composite
def pressure_call(draw, entries):
    """A well-posed call of a few hundred rows made with only a little
    address space to spare (the worker first makes the same call without
    the limit, so that thread pools and caches exist): every allocation
    site in turn meets a failure, which must come back as an exception,
    not end the process."""
    entry = draw(st.sampled_from(entries))
    n, m = draw(st.integers(150, 300)), draw(st.integers(150, 300))
    seed = draw(st.integers(0, 2**16))
    api = "torch" if entry.startswith("torch") else "np"
    if entry == "chol":
        # A tridiagonal, diagonally dominant matrix (lower triangle).
        values, colind, rowptr = [4.0], [0], [0, 1]
        for r in range(1, n):
            values += [-1.0, 4.0]
            colind += [r - 1, r]
            rowptr.append(len(values))
        params = {"values": np_array(values, [len(values)]), "colind": np_array(colind, [len(colind)], "int32"),
                  "rowptr": np_array(rowptr, [n + 1], "int32"), "rhs": uniform([n], seed, -1.0, 1.0)}
    elif entry == "sparsify":
        params = {"alpha": uniform([n], seed, -0.1, 0.1), "beta": uniform([m], seed + 1, -0.1, 0.1),
                  "M": uniform([n, m], seed + 2, 0.0, 1.0), "a": uniform([n], seed + 3, 0.5, 1.5),
                  "b": uniform([m], seed + 4, 0.5, 1.5), "reg": py(0.1), "shift": py(1e-3),
                  "K": py(draw(st.integers(1, n * m))), "nrun": py(1)}
    else:
        params = {"M": uniform([n, m], seed, 0.0, 1.0, api), "a": uniform([n], seed + 1, 0.5, 1.5, api),
                  "b": uniform([m], seed + 2, 0.5, 1.5, api), "reg": py(draw(st.sampled_from([0.01, 0.1]))),
                  "max_iter": py(3)}
        if entry.endswith("splr"):
            params["density"] = py(draw(st.sampled_from([0.01, 0.2, 1.0])))
    headroom = draw(st.sampled_from([100_000, 400_000, 800_000, 1_600_000, 3_000_000, 6_000_000, 12_000_000]))
    return {"entry": entry, "params": params, "npos": len(params) if entry in ("chol", "sparsify") else 4,
            "memory_headroom": headroom, "family": "pressure"}


# ----------------------------------------------------------------- everything


def calls(entries):
    """Recipes over the given entries, roughly (with every entry): the
    native solvers 45%, the test entries 20%, solve and its siblings 25%,
    the command line 7%, huge shapes and memory pressure 3% each."""
    import strategies_solve
    from recipes import SOLVE_ENTRIES

    TENSORS["available"] = any(e.startswith("torch") for e in entries)
    solver_entries = [e for e in entries if e not in ("chol", "sparsify", "cli") and e not in SOLVE_ENTRIES]
    choices = []
    for e in solver_entries:
        weight = 3 if e.startswith("np") else 2
        choices.extend([solver_call(e)] * weight)
    if "chol" in entries:
        choices.extend([cholesky_call()] * 3)
    if "sparsify" in entries:
        choices.extend([sparsify_call()] * 3)
    choices += strategies_solve.calls(entries)
    native = [e for e in entries if e in solver_entries or e in ("chol", "sparsify")]
    if native:
        choices.append(huge_call(native))
        choices.append(pressure_call([e for e in native if not e.startswith("top")]))
    return st.one_of(choices)
