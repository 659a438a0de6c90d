"""Hypothesis strategies for velmora.solve, solve_sample, solve_batch and
the command line `velmora solve`: a well-posed call, then up to three
mutations, as in strategies.py.

Well-posed here means equal total masses (a's and b's) and a bounded
max_iter: without one, solve may run 100000 Sinkhorn iterations at a tiny
reg. Calls with edge values (tiny reg, costs far from 1) are not marked
clean: a refusal of them is documented ("the run overflowed").
"""

from hypothesis import strategies as st

from strategies import (INF, NAN, UNKNOWN_KEYS, array, balanced_weights, costs, double_edges,
                        edge_regime, is_array_form, mutate_call_style, mutate_costs, mutate_dtype, mutate_extreme,
                        mutate_layout, mutate_mass, mutate_shape, mutate_weights, mutation_lists, np_array, obj, py,
                        rescaled, weights, with_mass, wrong_objects, x0_values)
from recipes import BATCH_SIGNATURE, SAMPLE_SIGNATURE, SOLVE_SIGNATURE


def small_dims():
    return st.one_of(st.integers(1, 5), st.integers(1, 5), st.integers(6, 10))


def solve_iterations():
    # Enough for the automatic choice to hand over to SPLR now and then
    # (its first chunks are 20 and 160 Sinkhorn iterations).
    return st.sampled_from([0, 1, 5, 20, 60, 60, 200])


def everyday_reg():
    return st.one_of(st.sampled_from([0.01, 0.05, 0.1, 0.5, 1.0]), st.floats(0.01, 5.0))


@st.composite
def solve_options(draw, params):
    """The keyword options of a well-posed solve-like call."""
    params["max_iter"] = py(draw(solve_iterations()))
    if draw(st.booleans()):
        params["tol"] = py(draw(st.sampled_from([None, 1e-9, 1e-6, 1e-3, 0.0])))
    if draw(st.booleans()):
        params["method"] = py(draw(st.sampled_from([None, "auto", "sinkhorn_bcd", "sinkhorn_splr"])))
    if draw(st.integers(0, 3)) == 0:
        params["reg_type"] = py(draw(st.sampled_from(["KL", "entropy", "kl", "Entropy"])))
    if draw(st.integers(0, 3)) == 0:
        params["grad"] = py(draw(st.sampled_from(["envelope", "detach"])))


SOLVE_MUTATIONS = ["dtype", "layout", "extreme", "shape", "weights", "mass", "costs", "reg", "tol", "max_iter",
                   "reg_type", "method", "grad", "potentials_init", "unknown", "style", "wrong_object"]


def option_mutation(draw, params, mutation):
    """A bad value for one of solve's own options; True when it applied."""
    if mutation == "reg":
        params["reg"] = draw(st.one_of(double_edges(), st.just(py(None)), st.just(py("0.1"))))
    elif mutation == "tol":
        params["tol"] = draw(st.sampled_from([py(-1.0), py(NAN), py(INF), py("abc"), py("0.1"), py([0.1]),
                                              {"k": "complex", "re": 0.1, "im": 0.0}, obj("dict")]))
    elif mutation == "max_iter":
        params["max_iter"] = draw(st.sampled_from([py(-5), py(2.5), py("7"), py("x"), py(NAN), py(INF), py(True),
                                                   {"k": "fraction", "num": 7, "den": 2},
                                                   {"k": "npscalar", "dtype": "float32", "v": 3.0}]))
    elif mutation == "reg_type":
        params["reg_type"] = py(draw(st.sampled_from(["L2", "", None, 3, "KLL", "quadratic"])))
    elif mutation == "method":
        params["method"] = py(draw(st.sampled_from(["sinkhorn", "SINKHORN_BCD", "", 1, "bcd", "emd"])))
    elif mutation == "grad":
        params["grad"] = py(draw(st.sampled_from(["autodiff", "", None, 1, "Envelope"])))
    else:
        return False
    return True


def weight_forms(draw, api, a, b, n, m, params):
    """a and b given (or left to their uniform default)."""
    how = draw(st.sampled_from(["both", "both", "none", "a_only"]))
    if how in ("both", "a_only"):
        params["a"] = array(api, a if how == "both" else with_mass(a, 1.0), [n])
    if how == "both":
        params["b"] = array(api, b, [m])


def apply_array_mutations(draw, params, mutations, api, roles, extra=None):
    """The mutations shared by solve, solve_sample and solve_batch."""
    present = [r for r in roles if r in params]
    for mutation in sorted(mutations, key=SOLVE_MUTATIONS.index):
        if mutation in ("dtype", "layout"):
            continue
        if option_mutation(draw, params, mutation):
            continue
        if mutation == "shape" and present:
            mutate_shape(draw, params[draw(st.sampled_from(present))])
        elif mutation == "weights":
            role = draw(st.sampled_from(["a", "b"]))
            if role in params:
                mutate_weights(draw, params[role])
        elif mutation == "mass":
            if "b" in params:
                mutate_mass(draw, params["b"])
            elif "a" in params:
                mutate_mass(draw, params["a"])
        elif mutation == "extreme" and present:
            mutate_extreme(draw, params[draw(st.sampled_from(present))])
        elif mutation == "unknown":
            params[draw(st.sampled_from(UNKNOWN_KEYS))] = draw(double_edges())
        elif mutation == "wrong_object" and present:
            params[draw(st.sampled_from(present))] = draw(wrong_objects(api))
        elif extra is not None:
            extra(mutation)
    for mutation in ("dtype", "layout"):
        if mutation in mutations and present:
            role = draw(st.sampled_from(present))
            if role in params and is_array_form(params[role]):
                if mutation == "dtype":
                    mutate_dtype(draw, params[role])
                else:
                    mutate_layout(draw, params, role, api)


@st.composite
def solve_call(draw, entry):
    api = "torch" if entry.startswith("torch") else "np"
    n, m = draw(small_dims()), draw(small_dims())
    k, c, edge_reg = draw(edge_regime())
    a, b = balanced_weights(draw, n, m)
    params = {"M": array(api, rescaled(draw(costs(n * m)), k, c), [n, m])}
    weight_forms(draw, api, a, b, n, m, params)
    params["reg"] = py(edge_reg or draw(everyday_reg()))
    draw(solve_options(params))
    if draw(st.integers(0, 4)) == 0:
        x0 = x0_values(draw, n + m)
        params["potentials_init"] = {"k": "pair", "items": [array(api, x0[:n], [n]), array(api, x0[n:], [m])]}
    recipe = {"entry": entry, "params": params, "npos": draw(st.sampled_from([1, 1, 2, 3, 4])), "family": "solve"}
    mutations = draw(mutation_lists(SOLVE_MUTATIONS))

    def extra(mutation):
        if mutation == "costs":
            mutate_costs(draw, params["M"])
        elif mutation == "potentials_init":
            x0 = x0_values(draw, n + m)
            how = draw(st.sampled_from(["short", "nan", "single", "triple", "list"]))
            f, g = array(api, x0[:n], [n]), array(api, x0[n:], [m])
            if how == "short":
                f = array(api, x0[:n] + [0.0], [n + 1])
            elif how == "nan":
                f["data"][0] = NAN
            params["potentials_init"] = {"single": f, "triple": {"k": "pair", "items": [f, g, g]},
                                         "list": {"k": "list", "data": [x0[:n], x0[n:]]}}.get(
                how, {"k": "pair", "items": [f, g]})
        elif mutation == "style":
            mutate_call_style(draw, recipe, SOLVE_SIGNATURE, 1)

    apply_array_mutations(draw, params, mutations, api, ["M", "a", "b"], extra)
    if not mutations and k is None and edge_reg is None:
        recipe["clean"] = True
    return recipe


SAMPLE_METRICS = ["sqeuclidean", "euclidean", "cityblock", "chebyshev", "minkowski"]


@st.composite
def sample_call(draw, entry):
    api = "torch" if entry.startswith("torch") else "np"
    n, m, d = draw(small_dims()), draw(small_dims()), draw(st.integers(1, 3))
    k, _, edge_reg = draw(edge_regime())
    scale = 1.0 if k is None else 10.0 ** (k / 2)  # the cost is quadratic in the points
    points = st.floats(-2.0, 2.0)
    X = [v * scale for v in draw(st.lists(points, min_size=n * d, max_size=n * d))]
    Y = [v * scale for v in draw(st.lists(points, min_size=m * d, max_size=m * d))]
    a, b = balanced_weights(draw, n, m)
    params = {"X_a": array(api, X, [n, d]), "X_b": array(api, Y, [m, d])}
    weight_forms(draw, api, a, b, n, m, params)
    metrics = SAMPLE_METRICS[:3] if api == "torch" else SAMPLE_METRICS
    if draw(st.booleans()):
        params["metric"] = py(draw(st.sampled_from(metrics)))
    params["reg"] = py(edge_reg or draw(everyday_reg()))
    draw(solve_options(params))
    recipe = {"entry": entry, "params": params, "npos": draw(st.sampled_from([2, 2, 3, 4])), "family": "solve"}
    mutations = draw(mutation_lists(SOLVE_MUTATIONS))

    def extra(mutation):
        if mutation == "costs":
            params["metric"] = py(draw(st.sampled_from(["foo", "", "EUCLIDEAN "] + (["chebyshev"] if api == "torch"
                                                                                     else []))))
        elif mutation == "style":
            mutate_call_style(draw, recipe, SAMPLE_SIGNATURE, 2)
        elif mutation == "potentials_init":
            params["X_b"] = array(api, [0.5] * (m * (d + 1)), [m, d + 1])  # another dimension

    apply_array_mutations(draw, params, mutations, api, ["X_a", "X_b", "a", "b"], extra)
    if not mutations and k is None and edge_reg is None:
        recipe["clean"] = True
    return recipe


@st.composite
def batch_call(draw, entry):
    api = "torch" if entry.startswith("torch") else "np"
    B, n, m = draw(st.integers(1, 3)), draw(st.integers(1, 5)), draw(st.integers(1, 5))
    k, c, edge_reg = draw(edge_regime())
    params = {"M": array(api, rescaled(draw(costs(B * n * m)), k, c), [B, n, m])}
    how = draw(st.sampled_from(["none", "shared", "each"]))
    if how == "shared":
        a, b = balanced_weights(draw, n, m)
        params["a"], params["b"] = array(api, a, [n]), array(api, b, [m])
    elif how == "each":
        rows = [balanced_weights(draw, n, m) for _ in range(B)]
        params["a"] = array(api, [v for a, _ in rows for v in a], [B, n])
        params["b"] = array(api, [v for _, b in rows for v in b], [B, m])
    params["reg"] = py(edge_reg or draw(everyday_reg()))
    draw(solve_options(params))
    params["max_iter"] = py(draw(st.sampled_from([0, 5, 20, 60])))  # B solves per call
    recipe = {"entry": entry, "params": params, "npos": draw(st.sampled_from([1, 1, 2])), "family": "solve"}
    mutations = draw(mutation_lists(SOLVE_MUTATIONS))

    def extra(mutation):
        if mutation == "costs" and is_array_form(params["M"]) and params["M"]["data"]:
            # A forbidden pair, a forbidden row of one problem, or NaN.
            data = params["M"]["data"]
            how = draw(st.sampled_from(["pair", "row", "nan"]))
            i = draw(st.integers(0, len(data) - 1))
            if how == "row":
                start = (i // m) * m
                data[start:start + m] = [INF] * m
            else:
                data[i] = INF if how == "pair" else NAN
        elif mutation == "style":
            mutate_call_style(draw, recipe, BATCH_SIGNATURE, 1)
        elif mutation == "potentials_init" and "a" in params:
            # One weight vector per problem, of the wrong count.
            params["a"] = array(api, with_mass(draw(weights(n)), 1.0) * (B + 1), [B + 1, n])

    apply_array_mutations(draw, params, mutations, api, ["M", "a", "b"], extra)
    if not mutations and k is None and edge_reg is None:
        recipe["clean"] = True
    return recipe


# ----------------------------------------------------------------- command line

CLI_MUTATIONS = ["reg", "tol", "max_iter", "method", "splr_option", "missing_flag", "two_forms", "missing_file",
                 "text_file", "wrong_kind", "dtype", "nan", "weights", "mass", "shape", "metric", "unknown_flag"]


def number_text(v):
    return repr(float(v))


@st.composite
def cli_call(draw):
    n, m = draw(small_dims()), draw(small_dims())
    k, c, edge_reg = draw(edge_regime())
    reg = edge_reg or draw(everyday_reg())
    a, b = balanced_weights(draw, n, m)
    form = draw(st.sampled_from(["cost", "cost", "problem", "points"]))
    files, argv = {}, ["solve"]
    if form == "points":
        d = draw(st.integers(1, 3))
        X = draw(st.lists(st.floats(-2.0, 2.0), min_size=n * d, max_size=n * d))
        Y = draw(st.lists(st.floats(-2.0, 2.0), min_size=m * d, max_size=m * d))
        files["X.npy"], files["Y.npy"] = np_array(X, [n, d]), np_array(Y, [m, d])
        argv += ["--source", "{X.npy}", "--target", "{Y.npy}"]
        if draw(st.booleans()):
            argv += ["--metric", draw(st.sampled_from(["sqeuclidean", "euclidean"]))]
        cost = None
    else:
        cost = np_array(rescaled(draw(costs(n * m)), k, c), [n, m])
    weights_given = draw(st.sampled_from(["files", "files", "none"]))
    if form == "problem":
        archive = {"M": cost}
        if weights_given == "files":
            archive["a"], archive["b"] = np_array(a, [n]), np_array(b, [m])
        files["P.npz"] = {"npz": archive}
        argv += ["--problem", "{P.npz}"]
    else:
        if form == "cost":
            files["M.npy"] = cost
            argv += ["--cost", "{M.npy}"]
        if weights_given == "files":
            files["a.npy"], files["b.npy"] = np_array(a, [n]), np_array(b, [m])
            argv += ["--a", "{a.npy}", "--b", "{b.npy}"]
    method = draw(st.sampled_from(["auto", "auto", "bcd", "splr", None]))
    if method is not None:
        argv += [draw(st.sampled_from(["--method", "--solver"])), method]
    argv += ["--reg", number_text(reg), "--max-iter", str(draw(solve_iterations()))]
    if draw(st.booleans()):
        argv += ["--tol", number_text(draw(st.sampled_from([1e-9, 1e-6, 1e-3, 0.0])))]
    if method == "splr" and draw(st.booleans()):
        argv += ["--density", number_text(draw(st.floats(0.0, 1.0)))]
    if draw(st.integers(0, 4)) == 0:
        files["x0.npy"] = np_array(x0_values(draw, n + m), [n + m])
        argv += ["--x0", "{x0.npy}"]
    argv += ["-o", "{out.npz}"]
    recipe = {"entry": "cli", "params": {}, "files": files, "argv": argv, "family": "cli"}
    mutations = draw(mutation_lists(CLI_MUTATIONS))
    arrays = [name for name, spec in files.items() if "k" in spec] + [
        ("P.npz", key) for key in files.get("P.npz", {}).get("npz", {})]

    def form_of(ref):
        """The array form a reference names, or None once a mutation took it away."""
        if isinstance(ref, tuple):
            return files.get(ref[0], {}).get("npz", {}).get(ref[1])
        return files.get(ref)

    def set_flag(flag, value):
        if flag in argv:
            argv[argv.index(flag) + 1] = value
        else:
            argv[-2:-2] = [flag, value]

    for mutation in mutations:
        if mutation == "reg":
            set_flag("--reg", draw(st.sampled_from(["abc", "-1", "0", "nan", "inf", "1e-400", "", "0x10"])))
        elif mutation == "tol":
            set_flag("--tol", draw(st.sampled_from(["-1e-9", "nan", "x", "inf"])))
        elif mutation == "max_iter":
            set_flag("--max-iter", draw(st.sampled_from(["2.5", "-1", "x", "2147483648", "1e3", ""])))
        elif mutation == "method":
            set_flag("--method", draw(st.sampled_from(["sinkhorn", "BCD", "", "auto "])))
        elif mutation == "splr_option":
            flag = draw(st.sampled_from(["--density", "--shift", "--sparsity-pattern-cycle",
                                         "--candidate-sinkhorn-iter"]))
            set_flag(flag, draw(st.sampled_from(["0.5", "2", "-1", "0", "x", "3"])))
        elif mutation == "missing_flag":
            flag = draw(st.sampled_from(["--reg", "-o"]))
            i = argv.index(flag)
            del argv[i:i + 2]
        elif mutation == "two_forms":
            if "M.npy" not in files and cost is not None:
                files["M.npy"] = cost
            files.setdefault("M.npy", np_array([0.0] * (n * m), [n, m]))
            if "--cost" not in argv:
                argv[1:1] = ["--cost", "{M.npy}"]
            else:
                files["P.npz"] = {"npz": {"M": files["M.npy"]}}
                argv[1:1] = ["--problem", "{P.npz}"]
        elif mutation == "missing_file" and arrays:
            ref = draw(st.sampled_from(arrays))
            files.pop(ref[0] if isinstance(ref, tuple) else ref, None)
        elif mutation == "text_file" and arrays:
            ref = draw(st.sampled_from(arrays))
            files[ref[0] if isinstance(ref, tuple) else ref] = {"text": draw(st.sampled_from(["1.0 2.0\n", "",
                                                                                              "\x93NUMPY junk"]))}
        elif mutation == "wrong_kind":
            if "a.npy" in files:
                files["a.npy"] = {"npz": {"a": files["a.npy"]}}
            elif "M" in files.get("P.npz", {}).get("npz", {}):  # an earlier mutation may have made it text
                files["P.npz"] = files["P.npz"]["npz"]["M"]
        elif mutation == "metric":
            if "--metric" in argv:
                set_flag("--metric", "cityblock")
            else:
                argv[-2:-2] = ["--metric", "euclidean"]
        elif mutation == "unknown_flag":
            argv[-2:-2] = [draw(st.sampled_from(["--foo", "--regg", "--max_iter", "-x"])), "1"]
        elif arrays:
            ref = draw(st.sampled_from(arrays))
            target = form_of(ref)
            if target is None or "k" not in target:
                continue
            if mutation == "dtype":
                mutate_dtype(draw, target)
            elif mutation == "nan":
                mutate_extreme(draw, target)
            elif mutation == "weights":
                mutate_weights(draw, target)
            elif mutation == "mass":
                if "b.npy" in files:
                    mutate_mass(draw, files["b.npy"])
                else:
                    mutate_mass(draw, target)
            elif mutation == "shape":
                mutate_shape(draw, target)
    if not mutations and k is None and edge_reg is None:
        recipe["clean"] = True
    return recipe


def calls(entries):
    """Strategies for the solve-like entries among `entries` and the command
    line, with their weights (out of the 20 or so of the other entries)."""
    out = []
    for e in entries:
        if e.endswith("solve"):
            out += [solve_call(e)] * (2 if e == "solve" else 1)
        elif e.endswith("solve_sample"):
            out.append(sample_call(e))
        elif e.endswith("solve_batch"):
            out.append(batch_call(e))
        elif e == "cli":
            out += [cli_call()] * 2
    return out


