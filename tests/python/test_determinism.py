"""The same solve gives the same bits every time: ten runs in one process,
and on the emulated target under other schedules of the threads and blocks
(VELMORA_EMU_SCHEDULE), each in a child process. Sums whose terms meet in
whatever order the threads arrive (atomics) or a top-K selection whose
equal values at the boundary go either way would show here as runs that
differ in their last bits, or in their iteration counts.

The shapes cover the kernels' layouts on the emulated target: square, tall
(few columns: the column sums are split into row chunks) and wide (few rows:
the rows are split into column chunks), and a cost with many equal values,
whose plan has ties at the top-K boundary of SPLR's sparse Hessian."""

import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmora import _gpu_numpy

RUNS = 10

# name: (n, m, cost, solver options); host sizes, emulated sizes.
CASES = {
    "square": ((120, 100), (40, 36)),
    "tall": ((3000, 4), (400, 3)),
    "wide": ((4, 3000), (3, 1100)),
    "ties": ((60, 60), (24, 24)),
}

SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]


def problem(case, emulated):
    n, m = CASES[case][1 if emulated else 0]
    rng = np.random.default_rng(11)
    if case == "ties":
        # Points on a grid: many equal distances, so many equal plan entries.
        x = np.stack(np.divmod(np.arange(n), 6), axis=1).astype(float)
        y = np.stack(np.divmod(np.arange(m), 6), axis=1).astype(float) + 0.5
        a, b = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
    else:
        x, y = rng.random((n, 2)), rng.random((m, 2))
        a, b = rng.random(n) + 0.5, rng.random(m) + 0.5
        a, b = a / a.sum(), b / b.sum()
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    return M / M.max(), a, b


def fingerprint(out):
    h = hashlib.sha256()
    h.update(np.int64(out["niter"]).tobytes())
    h.update(np.ascontiguousarray(out["dual"]).tobytes())
    h.update(np.ascontiguousarray(out["plan"]).tobytes())
    return h.hexdigest()


def solve(solver, case, emulated):
    M, a, b = problem(case, emulated)
    fn = getattr(_gpu_numpy.numpy, solver)
    # A candidate in every iteration and a new pattern every other one: the
    # candidate thread's sweeps and the top-K selection run often.
    kwargs = {"sparsity_pattern_cycle": 2, "candidate_sinkhorn_iter": 2} if solver == "sinkhorn_splr" else {}
    return fn(M, a, b, 0.02, tol=1e-8, max_iter=40 if emulated else 300, **kwargs)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("solver", SOLVERS)
def test_repeated_solves_are_bit_identical(emulated, solver, case):
    first = solve(solver, case, emulated)
    assert np.isfinite(first["plan"]).all()
    assert first["niter"] > 2, "a run of two iterations would show little"
    reference = fingerprint(first)
    for run in range(1, RUNS):
        again = solve(solver, case, emulated)
        assert fingerprint(again) == reference, (
            f"run {run} differs: niter {again['niter']} vs {first['niter']}, largest dual change "
            f"{np.abs(again['dual'] - first['dual']).max():.3e}")


CHILD = """
    import sys
    sys.path.insert(0, {tests!r})
    from velmora import _gpu_numpy
    import test_determinism as t
    for solver in t.SOLVERS:
        for case in t.CASES:
            print(solver, case, t.fingerprint(t.solve(solver, case, True)), flush=True)
"""


def run_child(schedule):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["VELMORA_EMU_SCHEDULE"] = schedule
    code = textwrap.dedent(CHILD.format(tests=os.path.dirname(os.path.abspath(__file__))))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=900, env=env)
    assert child.returncode == 0, child.stderr
    lines = [line.split() for line in child.stdout.splitlines() if line.strip()]
    return {(s, c): h for s, c, h in lines}


def test_schedules_do_not_change_the_bits(emulated):
    if not emulated:
        pytest.skip("thread and block schedules are an instrument of the emulated target")
    results = {schedule: run_child(schedule) for schedule in ["forward", "reverse", "shuffle:3", "shuffle:20260101"]}
    forward = results["forward"]
    assert len(forward) == len(SOLVERS) * len(CASES)
    for schedule, got in results.items():
        differing = sorted(key for key in forward if got.get(key) != forward[key])
        assert not differing, f"under {schedule}: {differing}"
