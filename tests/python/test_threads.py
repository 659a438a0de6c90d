"""The GIL during a solve: the solvers and the Problem runs release it while
the core works, so another Python thread goes on meanwhile; the results are
those of a solve with no other thread; concurrent calls, on separate problems
or on one Problem object, give what the same calls one after another give.
(Ctrl-C, which takes the GIL back to poll, is tested in test_reliability.py.)"""

import threading
import time

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem
from velmora import _gpu_numpy

try:
    import torch
    from velmora import _gpu_torch
except ImportError:  # a build without PyTorch
    torch = None

MODULES = ["numpy"] + (["torch"] if torch is not None else [])


def convert(module, *arrays):
    return arrays if module == "numpy" else tuple(torch.as_tensor(x) for x in arrays)


def native(module):
    return _gpu_numpy.numpy if module == "numpy" else _gpu_torch.torch


class Ticker:
    """Another Python thread, busy in pure Python: the stamps of its progress
    show the longest time it was held up."""

    def __init__(self):
        self.stamps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.stamps.append(time.perf_counter())
            for _ in range(200):
                pass

    def __enter__(self):
        self._thread.start()
        while not self.stamps:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, start, end):
        inside = [t for t in self.stamps if start <= t <= end]
        edges = [start] + inside + [end]
        return max(b - a for a, b in zip(edges, edges[1:]))


def calls(module, emulated):
    """(name, call) pairs, each call a solve or a Problem run with tol 0 and
    a given iteration count, returning what identifies its result."""
    n = 40 if emulated else 200
    M, a, b = point_cloud_problem(n, n, seed=3)
    M, a, b = convert(module, M, a, b)
    front = native(module)

    def solver(name, reg):
        fn = getattr(front, name)
        return lambda k: np.asarray(fn(M, a, b, reg, tol=0.0, max_iter=k)["dual"], dtype=np.float64)

    def problem_run(solver_name, reg):
        def run(k):
            problem = velmora.Problem(M, a, b, reg)
            getattr(problem, "run_" + solver_name)(k, tol=0.0)
            return np.asarray(problem.dual, dtype=np.float64)
        return run

    return [("sinkhorn_bcd", solver("sinkhorn_bcd", 0.05)), ("sinkhorn_splr", solver("sinkhorn_splr", 0.05)),
            ("Problem.run_bcd", problem_run("bcd", 0.05)), ("Problem.run_splr", problem_run("splr", 0.05))]


def long_enough(call, seconds):
    """An iteration count for which `call` takes about `seconds`, or as long
    as a run gets (SPLR stops at its precision limit)."""
    k, took = 4, 0.0
    while True:
        start = time.perf_counter()
        call(k)
        before, took = took, time.perf_counter() - start
        if took >= seconds / 2:
            return max(k, int(k * seconds / took))
        if k >= 4**9 or (before > 0.02 and took < 1.5 * before):  # no longer grows with k
            return k
        k *= 4


@pytest.mark.filterwarnings("ignore:.*stopped falling:RuntimeWarning")
@pytest.mark.parametrize("module", MODULES)
def test_another_thread_runs_during_a_solve_and_the_results_do_not_change(module, emulated):
    for name, call in calls(module, emulated):
        # The count is calibrated from timings, which a loaded machine can
        # stretch: a solve that then runs too short to judge is calibrated
        # again (twice at most).
        for _ in range(3):
            k = long_enough(call, 0.5)
            alone = call(k)
            with Ticker() as ticker:
                start = time.perf_counter()
                beside = call(k)
                end = time.perf_counter()
            if end - start > 0.05:
                break
        # With the GIL held throughout, the ticker would stand still for the
        # whole solve; released, it waits at most for a poll for Ctrl-C.
        assert end - start > 0.05, (name, end - start)
        gap = ticker.longest_gap(start, end)
        assert gap < min(0.1, 0.3 * (end - start)), \
            f"{name}: the other thread stood still for {gap:.3f} s of a {end - start:.3f} s solve"
        np.testing.assert_array_equal(beside, alone, err_msg=name)


@pytest.mark.parametrize("module", MODULES)
def test_concurrent_solves_give_the_results_of_sequential_ones(module, emulated):
    n = 30 if emulated else 120
    problems = [point_cloud_problem(n, n + 7 * i, seed=10 + i) for i in range(3)]
    front = native(module)
    jobs = [(solver, convert(module, *p)) for p in problems for solver in ("sinkhorn_bcd", "sinkhorn_splr")]

    def solve(job):
        solver, (M, a, b) = job
        out = getattr(front, solver)(M, a, b, 0.05, tol=1e-9, max_iter=200)
        return out["niter"], np.asarray(out["dual"], dtype=np.float64)

    sequential = [solve(job) for job in jobs]
    concurrent = [None] * len(jobs)
    errors = []

    def worker(i):
        try:
            concurrent[i] = solve(jobs[i])
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for (name, _), seq, con in zip(jobs, sequential, concurrent):
        assert seq[0] == con[0], name
        np.testing.assert_array_equal(con[1], seq[1], err_msg=name)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("solver", ["bcd", "splr"])
def test_one_problem_used_from_several_threads_takes_one_call_at_a_time(module, solver, emulated):
    """Runs from two threads on one Problem add up as the same runs one after
    another would, while a third thread reads its dual and info: the runs
    proceed without the GIL, so only the problem's own lock keeps them apart.
    (plan() is read once the runs are done: forming the plan moves later
    iterates by rounding, so reads of it would change the comparison.)"""
    n = 30 if emulated else 150
    M, a, b = convert(module, *point_cloud_problem(n, n, seed=5))
    runs, k = 4, 3
    shared = velmora.Problem(M, a, b, 0.05)
    run = getattr(shared, "run_" + solver)
    errors, reads = [], []
    done = threading.Event()

    def runner():
        try:
            for _ in range(runs):
                run(k, tol=0.0)
        except BaseException as exc:
            errors.append(exc)

    def reader():
        try:
            while not done.is_set():
                dual = np.asarray(shared.dual, dtype=np.float64)
                reads.append(bool(np.isfinite(dual).all()) and shared.info["niter_" + solver] % k == 0)
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=runner) for _ in range(2)]
    watcher = threading.Thread(target=reader)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    assert not errors, errors
    assert reads and all(reads)
    assert shared.info["niter_" + solver] == 2 * runs * k

    alone = velmora.Problem(M, a, b, 0.05)
    for _ in range(2 * runs):
        getattr(alone, "run_" + solver)(k, tol=0.0)
    np.testing.assert_array_equal(np.asarray(shared.dual), np.asarray(alone.dual))
    np.testing.assert_array_equal(np.asarray(shared.plan()), np.asarray(alone.plan()))
