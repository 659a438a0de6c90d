"""Fuzz velmora's Python entry points with Hypothesis.

    PYTHONPATH=build/host/stage python tests/fuzz/run.py --calls 10000 --seed 1
    python -m tests.fuzz --calls 500 --seed 2          (the same, from the repository root)
    python tests/fuzz/run.py --replay '<recipe JSON from a report>'

Each call runs in a persistent worker process (worker.py) under an
address-space cap, so a crash or a runaway allocation costs the worker, not
the run (the cap is a headroom above what the worker holds after its imports,
so that it means the same whatever the CPU count). A few calls (family "pressure") are made with only a little address
space to spare, so that the library's own allocations fail one after the
other: that must end in an exception, not in the end of the process. Entry points: NumPy sinkhorn_bcd / sinkhorn_splr (np_bcd, np_splr),
the test entries test_sparse_cholesky_solve (chol) and
test_T_computation_sparsify (sparsify), the PyTorch solvers (torch_bcd,
torch_splr) when the build has _gpu_torch, velmora.sinkhorn_* (top_*)
when those are Python wrappers rather than the extension's own functions,
velmora.solve, solve_sample and solve_batch (solve, solve_sample,
solve_batch; torch_solve, ... with tensors) and the command line
`velmora solve` (cli: velmora.cli.main on files written to a temporary
directory).

Outcome classes (everything but the first two is a failure):

  ok                    a result that passes the checks: for the solvers a finite,
                        non-negative plan, finite potentials where the weight is
                        positive, zero plan rows/columns and -inf potentials where it
                        is zero; inputs unchanged, no memory shared with them, and
                        the same result (bit for bit, unless the target itself is not
                        reproducible) when the arrays are passed as C-contiguous,
                        aligned float64 copies
  expected-error        TypeError, RuntimeError, ValueError, MemoryError or
                        OverflowError (or a subclass, e.g. NotImplementedError)
  nonfinite-result      NaN/inf in a returned solution (plan, dual on the support,
                        a Cholesky solution of a positive definite system, the
                        sparsification of finite moderate inputs)
  bad-result            a result of the wrong structure, type or shape, a malformed
                        CSR matrix or repeated positions, a wrong Cholesky solution,
                        modified inputs, memory shared with an input, a result
                        that depends on layout, alignment or dtype, a solve `error`
                        that is not its plan's marginal error, status "max_iter" with
                        error <= tol, or a command line whose error output is not
                        one "velmora: error:" line
  false-convergence     a plan far from its marginals returned as converged: a native
                        run that stopped before max_iter without a RuntimeWarning whose
                        marginals deny its stopping test (sinkhorn_bcd: rows within tol,
                        columns exact; sinkhorn_splr: full error within about
                        sqrt(n + m) tol), or a solve result with status "converged"
                        whose plan's marginal error exceeds tol
  accepted-invalid      a result for a call the README says must be refused: complex
                        data, non-integer index arrays, wrong shapes, NaN costs,
                        negative weights, a non-integral number for an integer
                        parameter, a malformed CSR matrix, ...
  rejected-valid        an error for a well-posed call (one the generator left
                        unmutated)
  wrong-error           an exception of another class than the only one that is
                        right: shape errors of broadcast arrays far beyond memory
                        must be refused by the shape check (RuntimeError) before any
                        copy, not by a failed allocation
  unexpected-exception  any other exception (IndexError, SystemError, KeyError,
                        KeyboardInterrupt, SystemExit, ...): none is a legitimate
                        answer of these bindings
  dead-interpreter      the worker died during the call (signal or exit status)
  timeout               no reply within the per-call timeout
  harness-error         the fuzz suite could not build or judge the call (its own bug)

Exit status: 0 without failures, 1 with failures, 2 if the worker cannot start.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pool  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Fuzz velmora's Python entry points.")
    p.add_argument("--calls", type=int, default=1000, help="number of calls (default 1000)")
    p.add_argument("--seed", type=int, default=0, help="Hypothesis seed (default 0)")
    p.add_argument("--timeout", type=float, default=None,
                   help="seconds per call before the worker is killed (default 30, 180 on emulated)")
    p.add_argument("--entries", default=None,
                   help="comma-separated subset of np_bcd,np_splr,chol,sparsify,torch_bcd,torch_splr,top_bcd,"
                        "top_splr,solve,solve_sample,solve_batch,torch_solve,torch_solve_sample,"
                        "torch_solve_batch,cli")
    p.add_argument("--memory-headroom-gib", type=float, default=4.0,
                   help="address space the worker may take beyond what its imports hold, in GiB "
                        "(default 4; 0 for no cap)")
    p.add_argument("--no-corpus", action="store_true", help="skip the fixed recipes run before the generated ones")
    p.add_argument("--save-failures", metavar="FILE", help="write every failing recipe and reply as JSON lines")
    p.add_argument("--max-groups", type=int, default=60, help="failure groups to list (default 60)")
    p.add_argument("--replay", metavar="JSON", help="run one recipe (as printed in a report) and show the verdict")
    p.add_argument("--replay-file", metavar="FILE", help="run every recipe of a JSON-lines file")
    p.add_argument("--quiet", action="store_true", help="no progress lines")
    return p.parse_args(argv)


def replay(recipes, worker, timeout):
    from recipes import describe

    failed = 0
    for recipe in recipes:
        reply = worker.call(recipe, timeout)
        failed += reply["outcome"] in pool.FAILURE_CLASSES
        print(f"{describe(recipe)}\n  -> {reply['outcome']}{': ' + reply['detail'] if reply['detail'] else ''}")
    return 1 if failed else 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        worker = pool.Worker(memory_headroom=int(args.memory_headroom_gib * (1 << 30)))
    except pool.WorkerStartError as e:
        print(e, file=sys.stderr)
        return 2
    timeout = args.timeout or pool.default_timeout(worker.hello["target"])
    try:
        if args.replay or args.replay_file:
            if args.replay:
                recipes = [json.loads(args.replay)]
            else:
                with open(args.replay_file, encoding="utf-8") as f:
                    recipes = [json.loads(line)["recipe"] if '"recipe"' in line else json.loads(line)
                               for line in f if line.strip()]
            return replay(recipes, worker, timeout)

        entries = pool.available_entries(worker.hello)
        if args.entries:
            wanted = args.entries.split(",")
            unknown = [e for e in wanted if e not in entries]
            if unknown:
                print(f"entries not available in this build: {', '.join(unknown)} (have {', '.join(entries)})",
                      file=sys.stderr)
                return 2
            entries = wanted

        def progress(report):
            if not args.quiet and report.calls % 500 == 0:
                print(f"  {report.calls} calls, {len(report.failures)} failures, {worker.restarts} restarts",
                      file=sys.stderr, flush=True)

        report = pool.campaign(args.calls, args.seed, worker=worker, timeout=timeout, entries=entries,
                               progress=progress, corpus=not args.no_corpus)
    finally:
        worker.close()
    print(report.format(max_groups=args.max_groups))
    print(f"worker restarts: {worker.restarts}")
    if args.save_failures:
        with open(args.save_failures, "w", encoding="utf-8") as f:
            for recipe, reply in report.failures:
                f.write(json.dumps({"recipe": recipe, "reply": reply}) + "\n")
    if report.failures:
        return 1
    return 130 if report.interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
