"""Fixed recipes every campaign runs first: calls at the edges that random
generation reaches only now and then (overflow in the exponent, silent
conversions, shapes beyond memory), and well-posed calls that must keep
working. Replies are judged like any other call; nothing here states a
result."""

from strategies import NAN, np_array, py, torch_array, uniform


def solver(entry, M, a, b, reg, clean=False, api="np", **params):
    make = torch_array if api == "torch" else np_array
    n, m = len(a), len(b)
    recipe = {
        "entry": entry,
        "params": {"M": make([v for row in M for v in row], [n, m]), "a": make(a, [n]), "b": make(b, [m]),
                   "reg": py(reg), "max_iter": py(20), **params},
        "npos": 4, "family": "corpus",
    }
    if clean:
        recipe["clean"] = True
    return recipe


def recipes():
    out = []
    for entry in ("np_bcd", "np_splr", "torch_bcd", "torch_splr"):
        api = "torch" if entry.startswith("torch") else "np"
        # exp((alpha + beta - M) / reg) at the edge of the double range.
        out.append(solver(entry, [[1e308]], [1.0], [1.0], 1e-3, api=api))
        out.append(solver(entry, [[0.5, 1.0], [1.0, 0.5]], [0.5, 0.5], [0.5, 0.5], 1.7e308, api=api))
        # Well-posed: zero weights and a forbidden (+inf) pair.
        out.append(solver(entry, [[0.0, 1.0, float("inf")], [1.0, 0.0, 2.0]], [0.0, 1.0], [0.5, 0.5, 0.0], 0.1,
                          clean=True, api=api))
        # x0 may hold -inf where the weight is zero (a solution's own dual does).
        out.append(solver(entry, [[0.0, 1.0], [1.0, 0.0]], [0.0, 1.0], [0.5, 0.5], 0.05, clean=True, api=api,
                          x0=(torch_array if api == "torch" else np_array)([float("-inf"), 0.1, 0.0, 0.0], [4])))
        # Complex costs must not be cut down to their real values silently.
        out.append({"entry": entry, "params": {
            "M": (torch_array if api == "torch" else np_array)([[1.0, 0.5], [0.0, 2.0]], [1, 2], "complex128"),
            "a": (torch_array if api == "torch" else np_array)([1.0], [1]),
            "b": (torch_array if api == "torch" else np_array)([0.5, 0.5], [2]),
            "reg": py(0.1), "max_iter": py(5)}, "npos": 4, "family": "corpus"})
    # Misaligned arrays (data one byte into their buffer).
    for entry in ("np_bcd", "np_splr"):
        recipe = solver(entry, [[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5], 0.1, clean=True)
        recipe["params"]["M"]["layout"] = "misaligned"
        recipe["params"]["a"]["layout"] = "misaligned"
        out.append(recipe)
    # A fraction in an integer option is truncated by a plain cast.
    out.append(solver("np_splr", [[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5], 0.1,
                      sparsity_pattern_cycle={"k": "npscalar", "dtype": "float32", "v": 2.5}))
    # Broadcast views far beyond memory with a shape the checks must refuse.
    out.append({"entry": "np_bcd", "params": {
        "M": {"k": "bcast", "dtype": "float64", "shape": [2**20, 2**20], "fill": 1.0},
        "a": np_array([1 / 3] * 3, [3]), "b": np_array([1 / 3] * 3, [3]), "reg": py(1.0)},
        "npos": 4, "expect": ["RuntimeError"], "family": "corpus"})
    # A failed allocation in the core with the interpreter still needed.
    out.append({"entry": "np_bcd", "params": {
        "M": uniform([300, 300], 0, 0.0, 1.0), "a": uniform([300], 1, 0.5, 1.5), "b": uniform([300], 2, 0.5, 1.5),
        "reg": py(0.1), "max_iter": py(3)}, "npos": 4, "memory_headroom": 800_000, "family": "corpus"})
    # The sparse Cholesky entry: fractional indices, complex values, a
    # well-posed 2 x 2 system.
    good = {"values": np_array([2.0, 1.0, 2.0], [3]), "colind": np_array([0, 0, 1], [3], "int32"),
            "rowptr": np_array([0, 1, 3], [3], "int32"), "rhs": np_array([1.0, 1.0], [2])}
    out.append({"entry": "chol", "params": good, "npos": 4, "clean": True, "family": "corpus"})
    out.append({"entry": "chol", "params": good | {"colind": np_array([0.0, 0.7, 1.0], [3])}, "npos": 4,
                "family": "corpus"})
    out.append({"entry": "chol", "params": good | {"values": np_array([[2.0, 0.0], [1.0, 1.0], [2.0, 0.0]], [3],
                                                                      "complex128")},
                "npos": 4, "family": "corpus"})
    # The sparsification entry with NaN duals: the index arrays must stay valid.
    out.append({"entry": "sparsify", "params": {
        "alpha": np_array([NAN, 0.0, 0.0], [3]), "beta": np_array([0.0, 0.0], [2]),
        "M": np_array([1.0] * 6, [3, 2]), "a": np_array([1 / 3] * 3, [3]), "b": np_array([0.5, 0.5], [2]),
        "reg": py(0.1), "shift": py(1e-3), "K": py(2), "nrun": py(1)}, "npos": 9, "family": "corpus"})
    return out
