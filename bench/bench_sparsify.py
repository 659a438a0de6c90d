"""Cost of the plan evaluation and Hessian sparsification, through the test entry.

tests.test_T_computation_sparsify stages the problem (copies in, buffers,
copies out, CSR assembly) once and repeats the evaluation plus top-K
selection `nrun` times, so two calls separate the costs:

    repetition = (t(nrun = R) - t(nrun = 1)) / (R - 1)
    staging    = t(nrun = 1) - repetition

The duals come from a few Sinkhorn iterations, so the plan looks like the ones
the SPLR solver sparsifies; K follows the solver's default density
min(10 / min(n, m), 1). Each timing is the best of a few repeats (the machines
are shared). For launch_T_objfn_grad alone see bench_sparsify_launchers.cpp.

    python bench/bench_sparsify.py                        # 2000 x 2000 (host build)
    python bench/bench_sparsify.py --n 256 --m 256        # emulated build
"""

import argparse

import velmora
from common import best_time, problem
from velmora import _gpu_numpy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--m", type=int, default=2000)
    parser.add_argument("--reg", type=float, default=0.01)
    parser.add_argument("--density", type=float, default=None, help="default: min(10 / min(n, m), 1)")
    parser.add_argument("--runs", type=int, default=11, help="nrun of the long call")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    n, m = args.n, args.m
    density = args.density if args.density is not None else min(10.0 / min(n, m), 1.0)
    K = max(1, int(n * density * (m - 1)))
    M, a, b = problem(n, m)
    dual = velmora.sinkhorn_bcd(M, a, b, args.reg, tol=0.0, max_iter=10)["dual"]
    alpha, beta = dual[:n].copy(), dual[n:].copy()
    beta_last = beta[-1]
    alpha += beta_last  # the solver's normalisation: beta[m - 1] = 0
    beta -= beta_last

    def run(nrun):
        return _gpu_numpy.tests.test_T_computation_sparsify(alpha, beta, M, a, b, args.reg, 1e-3, K, nrun)

    run(1)  # warm-up: page faults, thread pool
    t_one = best_time(lambda: run(1), args.repeats)
    t_many = best_time(lambda: run(args.runs), args.repeats)
    repetition = (t_many - t_one) / (args.runs - 1)
    print(f"velmora target {velmora.TARGET}: n = {n}, m = {m}, K = {K} (density {density:g}), best of {args.repeats}")
    print(f"  nrun = 1:            {t_one * 1e3:9.2f} ms")
    print(f"  nrun = {args.runs:<3}          {t_many * 1e3:9.2f} ms")
    print(f"  per repetition:      {repetition * 1e3:9.2f} ms  (plan, objective, gradient + top-K and sort)")
    print(f"  staging + CSR:       {(t_one - repetition) * 1e3:9.2f} ms  (copies, buffers, CSR assembly)")


if __name__ == "__main__":
    main()
