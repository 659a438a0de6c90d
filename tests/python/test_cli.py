"""The command line, run as a user runs it (`python -m velmora solve ...` in
a subprocess, on files in a temporary folder): both solvers and the automatic
choice, every input form,
the output file against the library called directly, the options, and every
error path (one line on stderr, status 2, no traceback), and Ctrl-C."""

import io
import os
import re
import signal
import stat
import subprocess
import sys

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import velmora
from problems import point_cloud_problem
from velmora import cli

TIMEOUT = 600
SOLVERS = {"bcd": velmora.sinkhorn_bcd, "splr": velmora.sinkhorn_splr}
REG = 0.05
TOL = 1e-7


def child_env():
    """This process's environment, with the build under test importable from
    any folder (make test gives PYTHONPATH relative to the checkout)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return env


def sigint_by_default():
    """For a child's preexec_fn: SIGINT at its default disposition, so that
    the child's Python raises KeyboardInterrupt on it even when this process
    was started with SIGINT ignored (as a shell's background job is)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(*args, cwd):
    """`python -m velmora *args` in `cwd`, with this process's environment."""
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=TIMEOUT)


def read_output(path):
    with np.load(path, allow_pickle=False) as f:
        return {key: f[key] for key in f.files}


def identical(x, y):
    return (
        x["niter"] == y["niter"]
        and np.array_equal(x["plan"], y["plan"])
        and np.array_equal(x["dual"], y["dual"], equal_nan=True)
    )


def reference_run(fn, *args, **kwargs):
    """The library's result, and whether a repeat gives the same bits (the
    emulated target sums atomically in an order that varies between runs)."""
    first = fn(*args, **kwargs)
    return first, identical(first, fn(*args, **kwargs))


def assert_output_matches(saved, ref, reproducible, solver, reg, rtol=1e-12):
    assert sorted(saved) == ["dual", "error", "method", "niter", "plan", "reg", "solver", "value"]
    assert saved["solver"].shape == () and str(saved["solver"]) == solver
    if solver in SOLVERS:
        assert str(saved["method"]) == SOLVERS[solver].__name__
    assert np.isfinite(float(saved["value"])) and float(saved["error"]) >= 0
    assert saved["reg"].shape == () and float(saved["reg"]) == reg
    assert saved["niter"].shape == () and saved["niter"].dtype == np.int64
    if reproducible and rtol == 1e-12:
        assert identical({k: saved[k] for k in ("plan", "dual")} | {"niter": int(saved["niter"])}, ref)
    else:
        np.testing.assert_allclose(saved["plan"], ref["plan"], rtol=rtol, atol=1e-9)
        np.testing.assert_allclose(saved["dual"], ref["dual"], rtol=rtol, atol=1e-6)


def assert_summary(result, solver, niter, output, method=None):
    """The run's last line on stdout is the summary: the method that ran, the
    iterations, the value and the error."""
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    last = result.stdout.splitlines()[-1]
    assert last.startswith(f"velmora: {solver}, ")
    method = method or SOLVERS[solver].__name__
    assert f": method {method}, {niter} iterations" in last
    assert ", value " in last and " s, value " in last
    assert ", marginal error " in last and " rows, " in last and " columns)" in last
    assert last.endswith(f"wrote {output}")
    return last


@pytest.fixture
def sizes(emulated):
    return (12, 10) if emulated else (40, 30)


@pytest.fixture
def files(tmp_path, sizes):
    """A problem with random weights, saved as M.npy, a.npy, b.npy."""
    M, a, b = point_cloud_problem(*sizes, seed=3, weights="random")
    for name, value in (("M", M), ("a", a), ("b", b)):
        np.save(tmp_path / f"{name}.npy", value)
    return M, a, b


# ------------------------------------------------------------ the solves


@pytest.mark.parametrize("solver", sorted(SOLVERS))
def test_cost_and_weights(solver, files, tmp_path):
    M, a, b = files
    result = run("solve", "--solver", solver, "--cost", "M.npy", "--a", "a.npy", "--b", "b.npy",
                 "--reg", REG, "--tol", TOL, "--max-iter", 3000, "-o", "out.npz", cwd=tmp_path)
    ref, reproducible = reference_run(SOLVERS[solver], M, a, b, REG, tol=TOL, max_iter=3000)
    assert_summary(result, solver, ref["niter"], "out.npz")
    assert result.stdout.count("\n") == 1  # verbose 0: the summary only
    saved = read_output(tmp_path / "out.npz")
    assert_output_matches(saved, ref, reproducible, solver, REG)
    # value and error are those of the plan written, as velmora.solve defines them.
    P = saved["plan"]
    rows, cols = np.linalg.norm(P.sum(1) - a), np.linalg.norm(P.sum(0) - b)
    assert float(saved["error"]) == pytest.approx(rows + cols, rel=1e-9, abs=1e-16)
    support = P > 0
    kl = float((P[support] * np.log(P[support] / np.outer(a, b)[support])).sum())
    assert float(saved["value"]) == pytest.approx(float((P * M).sum()) + REG * kl, rel=1e-9)


def test_default_method_is_auto_and_weights_default_to_uniform(files, tmp_path):
    M, _, _ = files
    result = run("solve", "--cost", "M.npy", "--reg", REG, "-o", "out.npz", cwd=tmp_path)
    ref = velmora.solve(M, reg=REG)  # tol 1e-9 on the full error, as the command line's default
    last = assert_summary(result, "auto", ref.niter, "out.npz", method=ref.method)
    saved = read_output(tmp_path / "out.npz")
    assert_output_matches(saved, {"plan": ref.plan, "dual": np.concatenate(ref.potentials)}, False, "auto", REG,
                          rtol=1e-9)
    assert str(saved["method"]) == ref.method
    assert float(saved["value"]) == pytest.approx(ref.value, rel=1e-10)
    assert float(saved["error"]) == pytest.approx(ref.error, rel=1e-3, abs=1e-15) and ref.error <= 1e-9
    assert f"value {ref.value:.10g}" in last


def test_auto_with_weights_tol_max_iter_and_x0(files, tmp_path):
    M, a, b = files
    x0 = np.linspace(-0.02, 0.02, sum(M.shape))
    np.save(tmp_path / "x0.npy", x0)
    n = M.shape[0]
    result = run("solve", "--method", "auto", "--cost", "M.npy", "--a", "a.npy", "--b", "b.npy", "--reg", REG,
                 "--tol", 1e-11, "--x0", "x0.npy", "-o", "out.npz", cwd=tmp_path)
    ref = velmora.solve(M, a, b, reg=REG, tol=1e-11, potentials_init=(x0[:n], x0[n:]))
    assert_summary(result, "auto", ref.niter, "out.npz", method=ref.method)
    assert float(read_output(tmp_path / "out.npz")["error"]) <= 1e-11
    capped = run("solve", "--cost", "M.npy", "--reg", 0.001, "--max-iter", 2, "-o", "out2.npz", cwd=tmp_path)
    assert_summary(capped, "auto", 2, "out2.npz", method="sinkhorn_bcd")
    assert "2 iterations (max-iter reached)" in capped.stdout


@pytest.mark.parametrize("solver", sorted(SOLVERS))
def test_npz_problem(solver, files, tmp_path):
    M, a, b = files
    np.savez(tmp_path / "problem.npz", M=M, a=a, b=b)
    result = run("solve", "--solver", solver, "--problem", "problem.npz", "--reg", REG, "--tol", TOL,
                 "--max-iter", 3000, "-o", "out.npz", cwd=tmp_path)
    ref, reproducible = reference_run(SOLVERS[solver], M, a, b, REG, tol=TOL, max_iter=3000)
    assert_summary(result, solver, ref["niter"], "out.npz")
    assert_output_matches(read_output(tmp_path / "out.npz"), ref, reproducible, solver, REG)


def test_npz_problem_without_weights_and_weights_from_files(files, tmp_path):
    M, a, b = files
    np.savez(tmp_path / "problem.npz", M=M)
    result = run("solve", "--problem", "problem.npz", "--a", "a.npy", "--b", "b.npy", "--reg", REG,
                 "-o", "out.npz", cwd=tmp_path)
    ref = velmora.solve(M, a, b, reg=REG)
    assert_summary(result, "auto", ref.niter, "out.npz", method=ref.method)
    saved = read_output(tmp_path / "out.npz")
    np.testing.assert_allclose(saved["plan"], ref.plan, rtol=1e-9, atol=1e-15)


@pytest.mark.parametrize("metric", ["sqeuclidean", "euclidean"])
@pytest.mark.parametrize("solver", sorted(SOLVERS))
def test_point_clouds(metric, solver, tmp_path, sizes):
    rng = np.random.default_rng(7)
    X, Y = rng.random((sizes[0], 3)), rng.random((sizes[1], 3)) + 0.2
    np.save(tmp_path / "X.npy", X)
    np.save(tmp_path / "Y.npy", Y)
    result = run("solve", "--solver", solver, "--source", "X.npy", "--target", "Y.npy", "--metric", metric,
                 "--reg", REG, "--tol", TOL, "--max-iter", 3000, "-o", "out.npz", cwd=tmp_path)
    M = cdist(X, Y, metric)
    n, m = M.shape
    ref, _ = reference_run(SOLVERS[solver], M, np.full(n, 1 / n), np.full(m, 1 / m), REG, tol=TOL, max_iter=3000)
    assert result.returncode == 0, result.stderr
    # The CLI's cost agrees with cdist to rounding, so the solutions agree
    # to within what that rounding moves them.
    assert_output_matches(read_output(tmp_path / "out.npz"), ref, False, solver, REG, rtol=1e-8)


def test_point_clouds_default_metric_and_given_weights(tmp_path, sizes):
    rng = np.random.default_rng(8)
    X, Y = rng.random((sizes[0], 2)), rng.random((sizes[1], 2))
    a, b = rng.random(sizes[0]) + 0.1, rng.random(sizes[1]) + 0.1
    a, b = a / a.sum(), b / b.sum()
    for name, value in (("X", X), ("Y", Y), ("a", a), ("b", b)):
        np.save(tmp_path / f"{name}.npy", value)
    result = run("solve", "--source", "X.npy", "--target", "Y.npy", "--a", "a.npy", "--b", "b.npy",
                 "--reg", REG, "-o", "out.npz", cwd=tmp_path)
    ref = velmora.solve(cdist(X, Y, "sqeuclidean"), a, b, reg=REG)
    assert result.returncode == 0, result.stderr
    np.testing.assert_allclose(read_output(tmp_path / "out.npz")["plan"], ref.plan, rtol=1e-7, atol=1e-12)


@pytest.mark.parametrize("metric", ["sqeuclidean", "euclidean"])
def test_lazy_point_clouds_write_the_dual_and_no_plan(metric, tmp_path, sizes):
    rng = np.random.default_rng(9)
    X, Y = rng.random((sizes[0], 2)), rng.random((sizes[1], 2)) + 0.1
    np.save(tmp_path / "X.npy", X)
    np.save(tmp_path / "Y.npy", Y)
    result = run("solve", "--source", "X.npy", "--target", "Y.npy", "--metric", metric, "--lazy", "--reg", REG,
                 "-o", "out.npz", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "sinkhorn_bcd(online)" in result.stdout
    out = read_output(tmp_path / "out.npz")
    assert "plan" not in out
    ref = velmora.solve_sample(X, Y, metric=metric, reg=REG, lazy=False, method="sinkhorn_bcd")
    np.testing.assert_allclose(out["dual"], np.concatenate(ref.potentials), rtol=0, atol=1e-8)
    assert float(out["value"]) == pytest.approx(ref.value, rel=1e-9)
    assert float(out["error"]) <= 1e-9


def test_solver_options_reach_the_solver(files, tmp_path):
    M, a, b = files
    n, m = M.shape
    x0 = np.linspace(-0.02, 0.02, n + m)
    np.save(tmp_path / "x0.npy", x0)
    options = {"density": 0.5, "shift": 0.01, "sparsity_pattern_cycle": 4, "candidate_sinkhorn_iter": 0}
    result = run("solve", "--method", "splr", "--cost", "M.npy", "--a", "a.npy", "--b", "b.npy", "--reg", REG,
                 "--tol", TOL, "--max-iter", 500, "--x0", "x0.npy", "--density", 0.5, "--shift", 0.01,
                 "--sparsity-pattern-cycle", 4, "--candidate-sinkhorn-iter", 0, "-o", "out.npz", cwd=tmp_path)
    ref, reproducible = reference_run(velmora.sinkhorn_splr, M, a, b, REG, tol=TOL, max_iter=500, x0=x0,
                                      **options)
    assert_summary(result, "splr", ref["niter"], "out.npz")
    assert_output_matches(read_output(tmp_path / "out.npz"), ref, reproducible, "splr", REG)


def test_max_iter_and_x0_for_bcd(files, tmp_path):
    M, a, b = files
    x0 = np.linspace(-0.02, 0.02, sum(M.shape))
    np.save(tmp_path / "x0.npy", x0)
    result = run("solve", "--solver", "bcd", "--cost", "M.npy", "--a", "a.npy", "--b", "b.npy", "--reg", REG,
                 "--max-iter", 3, "--x0", "x0.npy", "-o", "out.npz", cwd=tmp_path)
    ref, reproducible = reference_run(velmora.sinkhorn_bcd, M, a, b, REG, max_iter=3, x0=x0)
    assert_summary(result, "bcd", 3, "out.npz")
    assert "3 iterations (max-iter reached)" in result.stdout
    assert_output_matches(read_output(tmp_path / "out.npz"), ref, reproducible, "bcd", REG)


def test_verbose_shows_the_solver_output_before_the_summary(files, tmp_path):
    result = run("solve", "--solver", "splr", "--cost", "M.npy", "--reg", REG, "--verbose", 1, "-o", "out.npz",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("iter = 0, objval = ")
    assert "sinkhorn_splr (CUDA implementation) completed" in lines
    assert lines[-1].startswith("velmora: splr, ")
    # auto: one line per solver run, then the summary.
    result = run("solve", "--cost", "M.npy", "--reg", REG, "--verbose", 1, "-o", "out.npz", cwd=tmp_path)
    lines = result.stdout.splitlines()
    assert re.match(r"velmora.solve: sinkhorn_bcd \d+ iterations", lines[0]), lines[0]
    assert lines[-1].startswith("velmora: auto, ")


def test_output_path_is_taken_as_given(files, tmp_path):
    (tmp_path / "sub").mkdir()
    result = run("solve", "--cost", "M.npy", "--reg", REG, "--output", "sub/result", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("wrote sub/result")
    assert sorted(os.listdir(tmp_path / "sub")) == ["result"]  # no ".npz" added, no temporary left
    assert read_output(tmp_path / "sub" / "result")["plan"].shape == files[0].shape


def _read_fifo(fd):
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("through_link", [False, True], ids=["fifo", "link-to-fifo"])
def test_output_onto_a_fifo_is_written_in_place(files, tmp_path, through_link):
    # As for /dev/null or /dev/stdout: the bytes go to the FIFO, which stays
    # (a rename would put a file in its place), and so does the link.
    os.mkfifo(tmp_path / "fifo")
    if through_link:
        os.symlink("fifo", tmp_path / "out.npz")
    name = "out.npz" if through_link else "fifo"
    before = sorted(os.listdir(tmp_path))
    reader = os.open(tmp_path / "fifo", os.O_RDONLY | os.O_NONBLOCK)  # the plan fits in the pipe's buffer
    try:
        result = run("solve", "--cost", "M.npy", "--reg", REG, "-o", name, cwd=tmp_path)
        data = _read_fifo(reader)
    finally:
        os.close(reader)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith(f"wrote {name}")
    assert sorted(os.listdir(tmp_path)) == before  # no temporary file left
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)
    if through_link:
        assert os.readlink(tmp_path / "out.npz") == "fifo"
    with np.load(io.BytesIO(data), allow_pickle=False) as saved:
        assert saved["plan"].shape == files[0].shape and str(saved["solver"]) == "auto"


def test_output_through_a_link_replaces_the_file_it_points_to(files, tmp_path):
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "old.npz").write_bytes(b"old")
    os.symlink(os.path.join("results", "old.npz"), tmp_path / "out.npz")
    result = run("solve", "--cost", "M.npy", "--reg", REG, "-o", "out.npz", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.readlink(tmp_path / "out.npz") == os.path.join("results", "old.npz")
    assert os.listdir(tmp_path / "results") == ["old.npz"]
    assert read_output(tmp_path / "results" / "old.npz")["plan"].shape == files[0].shape


def test_output_on_standard_output_streams_the_archive(files, tmp_path):
    # /proc/self/fd/1 (what /dev/stdout links to) is this process's pipe: the
    # archive is written to it, and the summary goes to standard error.
    result = subprocess.run([sys.executable, "-m", "velmora", "solve", "--cost", "M.npy", "--reg", str(REG), "-o",
                             "/proc/self/fd/1"], cwd=tmp_path, env=child_env(), capture_output=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    with np.load(io.BytesIO(result.stdout), allow_pickle=False) as saved:
        assert saved["plan"].shape == files[0].shape
    assert result.stderr.decode().startswith("velmora: auto, ")


def test_sigterm_removes_the_temporary_output(tmp_path, emulated):
    # SIGTERM while the solve runs (the temporary output file exists from
    # the start): it is removed, as for Ctrl-C.
    M, _, _ = point_cloud_problem(20, 20, seed=1)
    np.save(tmp_path / "M.npy", M)
    max_iter = 2000 if emulated else 40000
    proc = subprocess.Popen(
        [sys.executable, "-m", "velmora", "solve", "--method", "splr", "--cost", "M.npy", "--reg", "0.01", "--tol", "0",
         "--max-iter", str(max_iter), "--verbose", "1", "-o", "out.npz"],
        cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("iter = 0"), first + proc.stderr.read()
        assert any(name.startswith(".velmora-") for name in os.listdir(tmp_path))
        proc.terminate()
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == cli.EXIT_TERMINATED == 143, stderr
    assert stderr == "velmora: terminated\n"
    assert sorted(os.listdir(tmp_path)) == ["M.npy"]


def test_help(tmp_path):
    top = run("--help", cwd=tmp_path)
    assert top.returncode == 0 and "solve" in top.stdout
    version = run("--version", cwd=tmp_path)
    assert version.returncode == 0 and f"(target {velmora.TARGET})" in version.stdout
    solve = run("solve", "--help", cwd=tmp_path)
    assert solve.returncode == 0
    for option in ["--cost", "--problem", "--source", "--target", "--metric", "--a", "--b", "--method", "--solver",
                   "--reg",
                   "--tol", "--max-iter", "--density", "--shift", "--sparsity-pattern-cycle",
                   "--candidate-sinkhorn-iter", "--x0", "--verbose", "--output"]:
        assert option in solve.stdout


def test_main_returns_the_exit_status(files, tmp_path, capsys):
    # The console script calls main() and exits with what it returns.
    assert cli.main(["solve", "--cost", str(tmp_path / "M.npy"), "--reg", "0.1",
                     "-o", str(tmp_path / "out.npz")]) == 0
    assert cli.main(["solve", "--cost", str(tmp_path / "none.npy"), "--reg", "0.1",
                     "-o", str(tmp_path / "out2.npz")]) == 2
    assert capsys.readouterr().err.startswith("velmora: error: cannot read --cost")


# ------------------------------------------------------------ the errors


def prepare_error_files(tmp_path, sizes):
    n, m = sizes
    M, a, b = point_cloud_problem(n, m, seed=4)
    np.save(tmp_path / "M.npy", M)
    np.save(tmp_path / "a.npy", a)
    np.save(tmp_path / "b.npy", b)
    bad = M.copy()
    bad[1, 2] = np.nan
    np.save(tmp_path / "M_nan.npy", bad)
    np.save(tmp_path / "M_1d.npy", M[0])
    np.save(tmp_path / "M_complex.npy", M + 1j)
    np.save(tmp_path / "objects.npy", np.array([1, "x"], dtype=object), allow_pickle=True)
    np.savez(tmp_path / "problem.npz", M=M, a=a, b=b)
    np.savez(tmp_path / "no_M.npz", cost=M)
    np.save(tmp_path / "X.npy", np.ones((n, 2)))
    np.save(tmp_path / "Y3.npy", np.ones((m, 3)))
    X_nan = np.ones((n, 2))
    X_nan[0, 0] = np.nan
    np.save(tmp_path / "X_nan.npy", X_nan)
    (tmp_path / "text.npy").write_text("1 2 3\n")
    negative = a.copy()
    negative[1] = -0.5 * a[1]  # the masses differ too: the sign is what to report
    np.save(tmp_path / "a_negative.npy", negative)
    np.savez(tmp_path / "problem_negative.npz", M=M, a=negative, b=b)
    not_finite = a.copy()
    not_finite[2] = np.nan
    np.save(tmp_path / "a_nan.npy", not_finite)
    np.save(tmp_path / "X_huge.npy", np.random.default_rng(0).random((n, 2)) * 1e200)


BASE = ["solve", "--cost", "M.npy", "--reg", "0.1", "-o", "out.npz"]

# (arguments, a piece of the message)
ERRORS = {
    "missing file": (["solve", "--cost", "missing.npy", "--reg", "0.1", "-o", "out.npz"],
                     "cannot read --cost 'missing.npy': No such file or directory"),
    "missing weights file": (BASE + ["--a", "missing.npy"], "cannot read --a 'missing.npy'"),
    "not a numpy file": (["solve", "--cost", "text.npy", "--reg", "0.1", "-o", "out.npz"],
                         "is not a .npy or .npz file"),
    "pickled objects": (["solve", "--cost", "objects.npy", "--reg", "0.1", "-o", "out.npz"],
                        "allow_pickle=False"),
    "complex costs": (["solve", "--cost", "M_complex.npy", "--reg", "0.1", "-o", "out.npz"], "real numbers"),
    "npz given as --cost": (["solve", "--cost", "problem.npz", "--reg", "0.1", "-o", "out.npz"],
                            "use --problem"),
    "npz without M": (["solve", "--problem", "no_M.npz", "--reg", "0.1", "-o", "out.npz"],
                      "has no array named M (found: cost)"),
    "weights given twice": (["solve", "--problem", "problem.npz", "--a", "a.npy", "--reg", "0.1", "-o", "out.npz"],
                            "a is given twice"),
    "wrong weight length": (BASE + ["--a", "b.npy"], "Shape mismatch"),
    "M not 2D": (["solve", "--cost", "M_1d.npy", "--reg", "0.1", "-o", "out.npz"], "M must be a 2D array"),
    "NaN in M": (["solve", "--cost", "M_nan.npy", "--reg", "0.1", "-o", "out.npz"], "M must not contain NaN"),
    "negative reg": (["solve", "--cost", "M.npy", "--reg", "-1", "-o", "out.npz"],
                     "reg must be a finite number greater than 0"),
    "zero reg": (["solve", "--cost", "M.npy", "--reg", "0", "-o", "out.npz"],
                 "reg must be a finite number greater than 0"),
    "nan reg": (["solve", "--cost", "M.npy", "--reg", "nan", "-o", "out.npz"],
                "reg must be a finite number greater than 0"),
    "non-numeric reg": (["solve", "--cost", "M.npy", "--reg", "small", "-o", "out.npz"],
                        "argument --reg: invalid number: 'small'"),
    "non-numeric tol": (BASE + ["--tol", "abc"], "argument --tol: invalid number: 'abc'"),
    "negative tol": (BASE + ["--tol", "-1"], "argument --tol"),
    "float max-iter": (BASE + ["--max-iter", "1.5"], "argument --max-iter: invalid integer: '1.5'"),
    "huge max-iter": (BASE + ["--max-iter", str(2**31)], "argument --max-iter"),
    "density out of range": (BASE + ["--density", "2"], "argument --density"),
    "pattern cycle below 1": (BASE + ["--sparsity-pattern-cycle", "0"], "argument --sparsity-pattern-cycle"),
    "splr option with bcd": (BASE + ["--solver", "bcd", "--shift", "0.1"], "--shift applies to --method splr only"),
    "splr option with auto": (BASE + ["--density", "0.1"], "--density applies to --method splr only"),
    "unknown solver": (BASE + ["--solver", "newton"], "argument --method/--solver: invalid choice: 'newton'"),
    "unknown option": (BASE + ["--speed", "3"], "unrecognized arguments: --speed 3"),
    "missing reg": (["solve", "--cost", "M.npy", "-o", "out.npz"], "the following arguments are required: --reg"),
    "missing output": (["solve", "--cost", "M.npy", "--reg", "0.1"], "required: -o/--output"),
    "no command": ([], "the following arguments are required: COMMAND"),
    "no problem": (["solve", "--reg", "0.1", "-o", "out.npz"], "no problem given"),
    "two problems": (BASE + ["--problem", "problem.npz"], "give only one problem form"),
    "lazy without points": (BASE + ["--lazy"], "--lazy applies to point clouds"),
    "lazy with bcd": (["solve", "--source", "X.npy", "--target", "X.npy", "--lazy", "--solver", "bcd", "--reg",
                       "0.1", "-o", "out.npz"], "--lazy runs --method auto"),
    "source without target": (["solve", "--source", "X.npy", "--reg", "0.1", "-o", "out.npz"],
                              "--source and --target go together"),
    "metric without points": (BASE + ["--metric", "euclidean"], "--metric applies to point clouds"),
    "unknown metric": (["solve", "--source", "X.npy", "--target", "X.npy", "--metric", "cosine", "--reg", "0.1",
                        "-o", "out.npz"], "argument --metric: invalid choice: 'cosine'"),
    "point dimensions differ": (["solve", "--source", "X.npy", "--target", "Y3.npy", "--reg", "0.1",
                                 "-o", "out.npz"], "--source points have 2 coordinates, --target points 3"),
    "NaN in points": (["solve", "--source", "X_nan.npy", "--target", "X.npy", "--reg", "0.1", "-o", "out.npz"],
                      "must contain only finite coordinates"),
    "point weights wrong length": (["solve", "--source", "X.npy", "--target", "X.npy", "--a", "b.npy",
                                    "--reg", "0.1", "-o", "out.npz"], "--a must have one weight per source point"),
    "negative weight": (BASE + ["--a", "a_negative.npy"],
                        "--a 'a_negative.npy' must not contain negative weights, found -"),
    "negative weight in the archive": (["solve", "--problem", "problem_negative.npz", "--reg", "0.1", "-o", "out.npz"],
                                       "--problem 'problem_negative.npz': a must not contain negative weights"),
    "NaN weight": (BASE + ["--a", "a_nan.npy"], "--a 'a_nan.npy' must contain only finite weights, found nan"),
    "cost of points overflows": (["solve", "--source", "X_huge.npy", "--target", "X.npy", "--reg", "0.1",
                                  "-o", "out.npz"], "the cost overflowed"),
    "x0 wrong length": (BASE + ["--x0", "a.npy"], "x0 must be a 1D array of length n + m"),
    # An IndexError out of main before: n + m of a 1-D M.
    "x0 with M not 2D": (["solve", "--cost", "M_1d.npy", "--a", "a.npy", "--b", "b.npy", "--x0", "a.npy",
                          "--reg", "0.1", "-o", "out.npz"], "M must be a 2D array"),
    "output folder missing": (["solve", "--cost", "M.npy", "--reg", "0.1", "-o", "nowhere/out.npz"],
                              "cannot write --output 'nowhere/out.npz': No such file or directory"),
    "output is a folder": (["solve", "--cost", "M.npy", "--reg", "0.1", "-o", "."], "is a directory"),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_errors_are_one_line_with_status_2(case, tmp_path, sizes):
    prepare_error_files(tmp_path, sizes)
    before = sorted(os.listdir(tmp_path))
    args, message = ERRORS[case]
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("velmora: error: ")
    assert message in lines[0]
    assert result.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before  # no output, no temporary file left


def test_ctrl_c_exits_130_with_one_line(tmp_path, emulated):
    # A run long enough to be interrupted: no tolerance to meet, many
    # iterations, one line per iteration to know it has started. SPLR may
    # still reach its precision limit before the signal comes on a loaded
    # machine: such a run (exit 0, its output written) starts again.
    M, _, _ = point_cloud_problem(20, 20, seed=1)
    np.save(tmp_path / "M.npy", M)
    max_iter = 2000 if emulated else 40000
    for _ in range(5):
        (tmp_path / "out.npz").unlink(missing_ok=True)
        proc = subprocess.Popen(
            [sys.executable, "-m", "velmora", "solve", "--method", "splr", "--cost", "M.npy", "--reg", "0.01", "--tol",
             "0", "--max-iter", str(max_iter), "--verbose", "1", "-o", "out.npz"],
            cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True, preexec_fn=sigint_by_default)
        try:
            first = proc.stdout.readline()
            assert first.startswith("iter = 0"), first + proc.stderr.read()
            os.killpg(proc.pid, signal.SIGINT)  # as a terminal does: the whole process group
            stdout, stderr = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        if proc.returncode != 0:
            break
    assert proc.returncode == 130, stderr
    assert stderr == "velmora: interrupted\n"
    assert "velmora: splr" not in stdout  # no summary
    assert sorted(os.listdir(tmp_path)) == ["M.npy"]  # no output, no temporary file left
