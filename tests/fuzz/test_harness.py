"""The fuzz suite's own oracle: each outcome class it reports must actually
be reported when the fault is there. The library functions are wrapped in
fakes that plant one fault each (a NaN in the plan, an input changed in
place, a layout-dependent result, a malformed CSR matrix, ...) and the
verdict of the worker's judging code is checked; the worker process itself
is made to crash, exit and hang through its self-test entry.

Needs the velmora build under test on sys.path, like the rest of the suite.
"""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pool  # noqa: E402
import worker  # noqa: E402
from recipes import resolve_entry  # noqa: E402
from strategies import np_array, py, torch_array  # noqa: E402


def solver_recipe(entry="np_bcd", layout="C", clean=True, api="np", dtype="float64"):
    make = torch_array if api == "torch" else np_array
    M = make([0.0, 1.0, 2.0, 1.0, 0.0, 1.0], [2, 3], dtype)
    M["layout"] = layout
    recipe = {"entry": entry, "params": {"M": M, "a": make([0.5, 0.5], [2]), "b": make([0.2, 0.3, 0.5], [3]),
                                         "reg": py(0.1), "max_iter": py(10)}, "npos": 4}
    if clean:
        recipe["clean"] = True
    return recipe


def chol_recipe(values=(4.0, 1.0, 3.0)):
    return {"entry": "chol", "npos": 4, "params": {
        "values": np_array(list(values), [3]), "colind": np_array([0, 0, 1], [3], "int32"),
        "rowptr": np_array([0, 1, 3], [3], "int32"), "rhs": np_array([1.0, 2.0], [2])}}


def sparsify_recipe():
    return {"entry": "sparsify", "npos": 9, "params": {
        "alpha": np_array([0.0, 0.1, -0.1], [3]), "beta": np_array([0.0, 0.05], [2]),
        "M": np_array([0.0, 1.0, 1.0, 0.0, 0.5, 0.5], [3, 2]), "a": np_array([0.3, 0.3, 0.4], [3]),
        "b": np_array([0.5, 0.5], [2]), "reg": py(0.5), "shift": py(1e-3), "K": py(2), "nrun": py(1)}}


def verdict(recipe, fn):
    reply = worker.run_call(recipe, fn)
    return reply["outcome"], reply["detail"]


# ----------------------------------------------------------------- correct calls pass


@pytest.mark.parametrize("entry", ["np_bcd", "np_splr"])
@pytest.mark.parametrize("layout", ["C", "F", "neg", "misaligned", "step", "readonly"])
def test_library_solutions_pass_every_check(entry, layout):
    reply = worker.run_call(solver_recipe(entry, layout), resolve_entry(entry))
    assert reply["outcome"] == "ok", reply
    assert "values" in reply["checks"]
    assert ("rerun" in reply["checks"]) == (layout != "C")


@pytest.mark.parametrize("layout", ["T", "step", "offset", "neg", "grad", "misaligned"])
@pytest.mark.parametrize("shape", [(1, 1), (2, 3)])
def test_library_torch_solutions_pass_every_check(layout, shape):
    pytest.importorskip("velmora._gpu_torch")
    n, m = shape
    recipe = {"entry": "torch_bcd", "npos": 4, "clean": True, "params": {
        "M": torch_array([0.5 * k for k in range(n * m)], [n, m]), "a": torch_array([1.0 / n] * n, [n]),
        "b": torch_array([1.0 / m] * m, [m]), "reg": py(0.1), "max_iter": py(5)}}
    for role in ("M", "a", "b"):
        recipe["params"][role]["layout"] = layout
    reply = worker.run_call(recipe, resolve_entry("torch_bcd"))
    assert reply["outcome"] == "ok", reply


def test_library_test_entries_pass_every_check():
    for recipe in (chol_recipe(), sparsify_recipe()):
        reply = worker.run_call(recipe, resolve_entry(recipe["entry"]))
        assert reply["outcome"] == "ok", reply


# ----------------------------------------------------------------- planted faults


def wrap(entry, change):
    real = resolve_entry(entry)

    def fake(*args, **kwargs):
        return change(real(*args, **kwargs), *args, **kwargs)

    return fake


def nan_in_plan(out, *args, **kwargs):
    out["plan"][0, 0] = np.nan
    return out


def finite_potential_off_support(out, *args, **kwargs):
    out["dual"][:] = np.where(np.isfinite(out["dual"]), out["dual"], 0.0)
    return out


def changes_input(out, M, *args, **kwargs):
    M[0, 0] += 1.0
    return out


def returns_input(out, M, *args, **kwargs):
    out["plan"] = M
    return out


def layout_dependent(out, M, *args, **kwargs):
    if not M.flags.c_contiguous:
        out["plan"] = out["plan"] * (1 + 1e-15)
    return out


def too_many_iterations(out, *args, **kwargs):
    out["niter"] = 11
    return out


@pytest.mark.parametrize("change, layout, expected, words", [
    (nan_in_plan, "C", "nonfinite-result", "plan has"),
    (changes_input, "C", "bad-result", "changed its input"),
    (returns_input, "C", "bad-result", "shares memory"),
    (layout_dependent, "F", "bad-result", "depends on the layout"),
    (too_many_iterations, "C", "bad-result", "niter"),
])
def test_planted_solver_faults_are_reported(change, layout, expected, words):
    outcome, detail = verdict(solver_recipe(layout=layout), wrap("np_bcd", change))
    assert outcome == expected and words in detail


def test_run_to_run_differences_are_not_blamed_on_the_layout():
    # A target whose every run differs in the last bits (like atomic sums on
    # the emulator, or SPLR's timed Sinkhorn candidate) is not at fault.
    calls = []

    def jitter(out, *args, **kwargs):
        calls.append(1)
        out["plan"] = out["plan"] + len(calls) * 1e-12
        return out

    assert verdict(solver_recipe(layout="F"), wrap("np_bcd", jitter))[0] == "ok"
    recipe = solver_recipe("np_splr", layout="F")
    recipe["params"]["candidate_sinkhorn_iter"] = py(-1)
    assert verdict(recipe, wrap("np_splr", layout_dependent))[0] == "ok"
    recipe["params"]["candidate_sinkhorn_iter"] = py(2)
    assert verdict(recipe, wrap("np_splr", layout_dependent))[0] == "bad-result"


def test_zero_weight_rows_keep_their_documented_values():
    recipe = solver_recipe()
    recipe["params"]["a"] = np_array([0.0, 1.0], [2])
    assert verdict(recipe, resolve_entry("np_bcd"))[0] == "ok"
    assert verdict(recipe, wrap("np_bcd", finite_potential_off_support)) == (
        "bad-result", "a zero-weight row or column has a potential other than -inf")


def test_silent_complex_conversion_is_accepted_invalid():
    recipe = solver_recipe(clean=False, dtype="complex128")
    recipe["params"]["M"]["data"] = [[v, 0.5] for v in [0.0, 1.0, 2.0, 1.0, 0.0, 1.0]]

    def drops_imaginary_part(M, *args, **kwargs):
        return resolve_entry("np_bcd")(np.asarray(M).real.copy(), *args, **kwargs)

    assert verdict(recipe, drops_imaginary_part) == ("accepted-invalid", "M is complex (complex128)")


def test_truncated_integer_option_is_accepted_invalid():
    recipe = solver_recipe("np_splr", clean=False)
    recipe["params"]["sparsity_pattern_cycle"] = {"k": "npscalar", "dtype": "float32", "v": 2.5}

    def truncates(*args, sparsity_pattern_cycle, **kwargs):
        return resolve_entry("np_splr")(*args, sparsity_pattern_cycle=int(sparsity_pattern_cycle), **kwargs)

    outcome, detail = verdict(recipe, truncates)
    assert outcome == "accepted-invalid" and "non-integral number" in detail and "2.5" in detail


@pytest.mark.parametrize("error, recipe_change, expected", [
    (IndexError("out of range"), None, "unexpected-exception"),
    (KeyboardInterrupt(), None, "unexpected-exception"),
    (RuntimeError("refused"), None, "rejected-valid"),
    (RuntimeError("refused"), {"clean": False}, "expected-error"),
    (NotImplementedError("meta"), {"clean": False}, "expected-error"),
    (TypeError("incompatible function arguments"), {"clean": False, "expect": ["RuntimeError"]}, "wrong-error"),
    (MemoryError(), {"clean": False, "expect": ["RuntimeError", "MemoryError"]}, "expected-error"),
])
def test_exceptions_are_classified(error, recipe_change, expected):
    def raises(*args, **kwargs):
        raise error

    recipe = solver_recipe() | (recipe_change or {})
    assert verdict(recipe, raises)[0] == expected


def test_wrong_cholesky_solutions_are_reported():
    def zeros(values, colind, rowptr, rhs):
        return np.zeros(2)

    outcome, detail = verdict(chol_recipe(), zeros)
    assert outcome == "bad-result" and detail.startswith("wrong solution of a positive definite system")

    def nan(values, colind, rowptr, rhs):
        return np.full(2, np.nan)

    assert verdict(chol_recipe(), nan)[0] == "nonfinite-result"
    # Indefinite: the README promises an all-NaN solution.
    indefinite = chol_recipe(values=(1.0, 3.0, 1.0))
    assert verdict(indefinite, resolve_entry("chol"))[0] == "ok"
    assert verdict(indefinite, zeros)[0] == "bad-result"


def test_malformed_sparsification_results_are_reported():
    def above_diagonal(out, *args, **kwargs):
        out["csr_colind"][0] = 3
        return out

    def repeated_position(out, *args, **kwargs):
        out["Tflatind"][1] = out["Tflatind"][0]
        return out

    for change in (above_diagonal, repeated_position):
        assert verdict(sparsify_recipe(), wrap("sparsify", change))[0] == "bad-result"


def test_torch_results_must_keep_the_dtype_of_M():
    torch = pytest.importorskip("torch")
    pytest.importorskip("velmora._gpu_torch")
    recipe = solver_recipe("torch_bcd", api="torch", dtype="float32")
    assert verdict(recipe, resolve_entry("torch_bcd"))[0] == "ok"

    def widened(out, *args, **kwargs):
        out["plan"] = out["plan"].to(torch.float64)
        return out

    outcome, detail = verdict(recipe, wrap("torch_bcd", widened))
    assert outcome == "bad-result" and "expected torch.float32" in detail


def test_memory_pressure_calls_run_under_the_limit_and_restore_it():
    import resource

    before = resource.getrlimit(resource.RLIMIT_AS)
    sizes = []

    def allocates(*args, **kwargs):
        sizes.append(np.ones(10**7).size)  # 80 MB: fits without the limit only
        return resolve_entry("np_bcd")(*args, **kwargs)

    recipe = solver_recipe(clean=False) | {"memory_headroom": 1_000_000}
    assert verdict(recipe, allocates)[0] == "expected-error"
    assert sizes == [10**7]  # the unlimited first call went through, the limited one did not
    assert resource.getrlimit(resource.RLIMIT_AS) == before


# ----------------------------------------------------------------- the worker process


def test_worker_deaths_and_hangs_are_recorded_and_survived():
    w = pool.Worker()
    try:
        def call(action, timeout=60):
            return w.call({"entry": "harness_selftest", "params": {"action": py(action)}, "npos": 1}, timeout)

        assert call("fine")["outcome"] == "ok"
        reply = call("abort")
        assert reply["outcome"] == "dead-interpreter" and reply["detail"].startswith("SIGABRT")
        reply = call("exit")
        assert reply["outcome"] == "dead-interpreter" and reply["detail"].startswith("exit status 3")
        assert call("hang", timeout=2)["outcome"] == "timeout"
        assert call("interrupt")["outcome"] == "unexpected-exception"
        assert call("fine")["outcome"] == "ok"
        assert w.restarts == 3
    finally:
        w.close()


def vm_size(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def test_the_worker_cap_is_headroom_above_its_imports_on_every_cpu():
    # With every CPU of the machine visible: what the imports reserve grows
    # with the CPU count (2.35 GB after import velmora on 15 CPUs, 3 GB more
    # with PyTorch), so a total cap of 4 GiB refused valid calls there.
    headroom = 1 << 30
    w = pool.Worker(memory_headroom=headroom)
    try:
        limit, held = w.hello["address_space_limit"], vm_size(w.proc.pid)
        # The worker may release a little after it set the cap.
        assert abs(limit - headroom - held) < 64 << 20, (limit, held)
        entries = ["np_bcd", "np_splr"] + (["torch_bcd", "torch_splr"] if w.hello["torch"] else [])
        for entry in entries:
            api = "torch" if entry.startswith("torch") else "np"
            reply = w.call(solver_recipe(entry, api=api), 120)
            assert reply["outcome"] == "ok", (entry, reply)
        assert w.restarts == 0
    finally:
        w.close()


def test_report_groups_one_cause_with_its_shortest_reproducer():
    report = pool.Report({"target": "host", "file": "velmora"})
    long_recipe = solver_recipe()
    long_recipe["params"]["tol"] = py(1e-6)
    for recipe, n in ((long_recipe, 40), (solver_recipe(), 3)):
        report.add(recipe, {"outcome": "nonfinite-result", "detail": f"plan has {n} non-finite entries"})
    report.add(solver_recipe(), {"outcome": "ok", "detail": ""})
    [(key, count, text, _)] = report.groups()
    assert key == ("np_bcd", "nonfinite-result", "plan has # non-finite entries") and count == 2
    assert '"tol"' not in text
    assert report.counts["np_bcd"] == {"nonfinite-result": 2, "ok": 1}


# ----------------------------------------------------------------- claims of convergence


def far_from_marginals(out, *args, **kwargs):
    out["plan"] = out["plan"] * 1.5
    return out


def warns_and_far(out, *args, **kwargs):
    import warnings

    warnings.warn("gradient norm stopped falling at 1e-3", RuntimeWarning)
    return far_from_marginals(out)


def uses_every_iteration(out, *args, **kwargs):
    out["niter"] = kwargs.get("max_iter", args[5] if len(args) > 5 else 10)
    return far_from_marginals(out)


@pytest.mark.parametrize("entry", ["np_bcd", "np_splr"])
@pytest.mark.parametrize("change, expected", [
    (None, "ok"),
    (far_from_marginals, "false-convergence"),
    # A warned run, or one that used every iteration, claims nothing.
    (warns_and_far, "ok"),
    (uses_every_iteration, "ok"),
])
def test_silent_early_stops_must_meet_the_marginals(entry, change, expected):
    recipe = solver_recipe(entry)
    recipe["params"]["max_iter"] = py(500)
    recipe["params"]["b"] = np_array([0.25, 0.25, 0.5], [3])  # a's mass: the problem can be solved
    fn = resolve_entry(entry) if change is None else wrap(entry, change)
    reply = worker.run_call(recipe, fn)
    assert reply["outcome"] == expected, reply
    assert "marginals" in reply["checks"]
    if expected == "false-convergence":
        assert "without a warning" in reply["detail"]


def test_bcd_columns_must_be_exact_when_it_stops():
    # Rows within tol but columns off: not what sinkhorn_bcd's last update leaves.
    def columns_off(out, *args, **kwargs):
        out["plan"][:, 0] *= 1 + 1e-6
        return out

    recipe = solver_recipe("np_bcd")
    recipe["params"]["max_iter"] = py(500)
    recipe["params"]["tol"] = py(1e-3)
    recipe["params"]["b"] = np_array([0.25, 0.25, 0.5], [3])
    assert verdict(recipe, wrap("np_bcd", columns_off))[0] == "false-convergence"


def solve_recipe(entry="solve", api="np", **options):
    make = torch_array if api == "torch" else np_array
    params = {"M": make([0.0, 1.0, 2.0, 1.0, 0.0, 1.0], [2, 3]), "a": make([0.5, 0.5], [2]),
              "b": make([0.25, 0.25, 0.5], [3]), "reg": py(0.1), "max_iter": py(200)}
    params.update({k: py(v) for k, v in options.items()})
    return {"entry": entry, "params": params, "npos": 3, "clean": True}


def wrap_solve(change, name="solve"):
    import velmora

    real = getattr(velmora, name)

    def fake(*args, **kwargs):
        out = real(*args, **kwargs)
        change(out)
        return out

    return fake


def lies_about_error(res):
    res.error = res.error / 1000 + 1e-300


def claims_convergence(res):
    res.status = "converged"


def denies_convergence(res):
    res.status = "max_iter"


def plan_moved(res):
    res.plan = res.plan * 1.01
    res.marginals = (res.plan.sum(1), res.plan.sum(0))
    res.error = float(np.linalg.norm(res.marginals[0] - np.array([0.5, 0.5]))
                      + np.linalg.norm(res.marginals[1] - np.array([0.25, 0.25, 0.5])))


@pytest.mark.parametrize("options, change, expected, words", [
    ({}, None, "ok", ""),
    ({}, lies_about_error, "bad-result", "full marginal error"),
    ({"max_iter": 3, "tol": 1e-12}, claims_convergence, "false-convergence", "status converged"),
    ({"tol": 1e-3}, denies_convergence, "bad-result", "status max_iter"),
    # A plan that is not the solution, with its error told truthfully:
    # "converged" is the lie.
    ({}, plan_moved, "false-convergence", "status converged"),
])
def test_solve_results_must_agree_with_their_plan(options, change, expected, words):
    import velmora

    fn = velmora.solve if change is None else wrap_solve(change)
    reply = worker.run_call(solve_recipe(**options), fn)
    assert reply["outcome"] == expected and words in reply["detail"], reply


def test_solve_batch_results_are_judged_problem_by_problem():
    import velmora

    recipe = {"entry": "solve_batch", "npos": 1, "clean": True, "params": {
        "M": np_array([0.0, 1.0, 1.0, 0.0, 0.0, 2.0, 3.0, 0.0], [2, 2, 2]), "a": np_array([0.3, 0.7], [2]),
        "b": np_array([0.6, 0.4], [2]), "reg": py(0.5), "max_iter": py(200)}}
    assert verdict(recipe, velmora.solve_batch)[0] == "ok"

    def second_lies(res):
        res.error = res.error.copy()
        res.error[1] = 0.0
        res.status = [res.status[0], "converged"]

    outcome, detail = verdict(recipe | {"params": recipe["params"] | {"tol": py(1e-14), "max_iter": py(2)}},
                              wrap_solve(second_lies, "solve_batch"))
    assert outcome == "bad-result" and detail.startswith("problem 1: error = 0")


def test_tensor_solves_and_point_clouds_pass_every_check():
    pytest.importorskip("torch")
    pytest.importorskip("velmora._gpu_torch")
    import velmora

    assert verdict(solve_recipe("torch_solve", api="torch"), velmora.solve)[0] == "ok"
    recipe = {"entry": "torch_solve_sample", "npos": 2, "clean": True, "params": {
        "X_a": torch_array([0.0, 1.0, 2.0], [3, 1]), "X_b": torch_array([0.5, 1.5], [2, 1]), "reg": py(0.1),
        "max_iter": py(200)}}
    assert verdict(recipe, velmora.solve_sample)[0] == "ok"


def test_complex_costs_must_not_lose_their_imaginary_part_in_solve():
    recipe = solve_recipe()
    recipe.pop("clean")
    recipe["params"]["M"] = np_array([[v, 0.5] for v in [0.0, 1.0, 2.0, 1.0, 0.0, 1.0]], [2, 3], "complex128")

    def drops_imaginary_part(M, *args, **kwargs):
        import velmora

        return velmora.solve(np.asarray(M).real.copy(), *args, **kwargs)

    assert verdict(recipe, drops_imaginary_part) == ("accepted-invalid", "M is complex (complex128)")


# ----------------------------------------------------------------- the command line


def cli_recipe(*extra, clean=True):
    recipe = {"entry": "cli", "params": {}, "files": {
        "M.npy": np_array([0.0, 1.0, 2.0, 1.0, 0.0, 1.0], [2, 3]), "a.npy": np_array([0.5, 0.5], [2]),
        "b.npy": np_array([0.25, 0.25, 0.5], [3])},
        "argv": ["solve", "--cost", "{M.npy}", "--a", "{a.npy}", "--b", "{b.npy}", "--reg", "0.1", "--max-iter",
                 "300", *extra, "-o", "{out.npz}"]}
    if clean:
        recipe["clean"] = True
    return recipe


def cli_main():
    from velmora import cli

    return cli.main


def rewrites_output(change):
    """The real command line, with its output file then changed."""
    def fake(argv):
        status = cli_main()(argv)
        path = argv[argv.index("-o") + 1]
        with np.load(path) as f:
            out = dict(f)
        change(out)
        np.savez(path, **out)
        return status

    return fake


@pytest.mark.parametrize("method", ["auto", "bcd", "splr"])
def test_the_command_line_passes_every_check(method):
    reply = worker.run_call(cli_recipe("--method", method), cli_main())
    assert reply["outcome"] == "ok" and "marginals" in reply["checks"], reply


@pytest.mark.parametrize("method, change, expected", [
    ("auto", lambda out: out.update(error=out["error"] / 1000), "bad-result"),
    ("bcd", lambda out: out.update(error=out["error"] * 0 + 1.0), "bad-result"),
    ("auto", lambda out: out.update(plan=out["plan"] * 1.01, error=np.float64(0.01 * (np.sqrt(0.5) + np.sqrt(0.375)))),
     "false-convergence"),
    ("splr", lambda out: out.update(plan=out["plan"] * 1.5), "false-convergence"),
])
def test_planted_command_line_faults_are_reported(method, change, expected):
    assert verdict(cli_recipe("--method", method), rewrites_output(change))[0] == expected


def test_command_line_errors_are_one_line_and_status_two():
    import sys

    refused = cli_recipe("--tol", "nan", clean=False)
    outcome, detail = verdict(refused, cli_main())
    assert outcome == "expected-error" and detail.startswith("velmora: error: ")
    assert verdict(cli_recipe("--tol", "nan"), cli_main())[0] == "rejected-valid"

    def traceback_and_two(argv):
        print("Traceback (most recent call last):\n  ...\nValueError: x", file=sys.stderr)
        return 2

    def raises(argv):
        raise IndexError("tuple index out of range")

    assert verdict(refused, traceback_and_two)[0] == "bad-result"
    assert verdict(refused, raises) == ("unexpected-exception", "raised out of main: IndexError: tuple index out of range")

    def accepts(argv):
        return cli_main()([a for a in argv if a not in ("--tol", "nan")])

    assert verdict(refused, accepts) == ("accepted-invalid", "--tol 'nan' is not a number >= 0")
