"""What a problem object saves: the set-up a native call makes on every call
(scanning M, its support, the weights, the cost shift, the kernel matrix and
a new plan) against one made once.

Timed in one process, interleaved, best of --repeats (the machines are shared
and noisy), as ratios to one BCD iteration on a problem whose kernel matrix is
formed (about one pass over M):

  native call, 0 iterations   sinkhorn_bcd(max_iter=0): today's set-up per call
  new problem + 0 iterations  Problem(M, a, b, reg).run_bcd(0)
  later run, 0 iterations     run_bcd(0) on a problem that ran before
  later run, 20 iterations    run_bcd(20) less 20 iterations' time: its set-up
  later SPLR run, 0 iter.     run_splr(0): the SPLR solver's own set-up and
                              its first evaluation (a pass with an exp per entry)

    taskset -c 0,1 python bench/bench_problem.py [--size 2000] [--reg 1e-2] [--repeats 7]
"""

import argparse
import time

import velmora
from common import problem


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=2000)
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    n = args.size
    M, a, b = problem(n, n)
    reg, k = args.reg, args.iters

    warm = velmora.Problem(M, a, b, reg)
    warm.run_bcd(k, tol=0.0)  # the kernel matrix is formed and in use

    cases = {
        "one BCD iteration": lambda: warm.run_bcd(1, tol=0.0),
        f"{k} BCD iterations": lambda: warm.run_bcd(k, tol=0.0),
        "native call, 0 iterations": lambda: velmora.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=0),
        "new problem + 0 iterations": lambda: velmora.Problem(M, a, b, reg).run_bcd(0),
        "later run, 0 iterations": lambda: warm.run_bcd(0),
    }
    times = {name: float("inf") for name in cases}
    for _ in range(args.repeats):  # interleaved, so that a busy spell hits all alike
        for name, fn in cases.items():
            times[name] = min(times[name], best(fn, 1))
    # SPLR last: it takes the buffer the BCD kernel matrix lives in.
    splr_first = best(lambda: warm.run_splr(0), 1)
    splr_later = best(lambda: warm.run_splr(0), args.repeats)

    one = times["one BCD iteration"]
    per_iter = times[f"{k} BCD iterations"] / k
    setup_later = max(times[f"{k} BCD iterations"] - k * one, 0.0)
    print(f"{n} x {n}, reg {reg}, best of {args.repeats}; unit: one BCD iteration = {one * 1e3:.2f} ms "
          f"({per_iter * 1e3:.2f} ms per iteration over {k})")
    rows = [
        ("native call, 0 iterations", times["native call, 0 iterations"]),
        ("new problem + 0 iterations", times["new problem + 0 iterations"]),
        ("later run, 0 iterations", times["later run, 0 iterations"]),
        (f"later run of {k}: set-up", setup_later),
        ("first SPLR run, 0 iterations", splr_first),
        ("later SPLR run, 0 iterations", splr_later),
    ]
    for name, t in rows:
        print(f"  {name:<32} {t * 1e3:9.3f} ms  {t / one:8.3f} x one iteration")


if __name__ == "__main__":
    main()
