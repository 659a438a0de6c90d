"""
The two regimes: Sinkhorn and SPLR
==================================

Velmora has two solvers. ``sinkhorn_bcd`` is log-domain Sinkhorn: cheap
iterations whose marginal error shrinks by a near-constant factor each
time, a factor that comes closer to 1 as ``reg`` falls. ``sinkhorn_splr`` is
a quasi-Newton method whose iterations cost a sparse Cholesky factorisation
each but are far fewer at small ``reg``. :func:`velmora.solve` picks between
them.

This example draws the full marginal error ``||P 1 - a|| + ||P^T 1 - b||``
against wall time for both solvers and for POT's ``ot.sinkhorn`` on the same
problem, at a large and at a small ``reg``, and marks where
:func:`velmora.solve` stopped. Every point is a solve from a cold start
capped at that many iterations (``tol=0``, so the cap stops it), timed as the
best of two calls.
"""

import time
import warnings

import matplotlib.pyplot as plt
import numpy as np
import ot

import velmora

warnings.filterwarnings("ignore", "Sinkhorn did not converge")

# %%
# The problem: two point clouds in the plane, squared Euclidean cost scaled
# to at most 1, uniform weights.

rng = np.random.default_rng(0)
n = m = 400
x = rng.normal(size=(n, 2))
y = rng.normal(size=(m, 2)) * [1.5, 0.5] + [1.0, 0.0]
M = velmora.cost_matrix(x, y)
M /= M.max()
a = np.full(n, 1 / n)
b = np.full(m, 1 / m)


def best_time(run, repeats=2):
    """The result of run() and its best wall time over `repeats` calls."""
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - start)
    return out, best


def curve(plan_after, caps):
    """(seconds, full marginal error) of a cold-start solve capped at each
    iteration count of `caps`; stops once the error is below 1e-11."""
    points = []
    for k in caps:
        plan, seconds = best_time(lambda: plan_after(k))
        error = velmora.marginal_error(plan, a, b).total
        points.append((seconds, error))
        if not error > 1e-11:
            break
    return np.array(points)


def grid(last, ratio=1.6):
    """1, 2, 4, ... up to `last`, growing by `ratio`."""
    caps = [1]
    while caps[-1] < last:
        caps.append(min(last, max(caps[-1] + 1, int(caps[-1] * ratio))))
    return caps


# %%
# Both regimes. At ``reg = 1e-2`` Sinkhorn converges in about a hundred
# iterations; at ``reg = 5e-4`` it needs thousands, while SPLR with a
# denser Hessian model (``density=0.3``, what ``solve`` gives it on such
# sharp plans) needs a few dozen. The curves of Sinkhorn and POT are cut at 6000
# and 4000 iterations.

fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
for ax, reg, last in [(axes[0], 1e-2, 400), (axes[1], 5e-4, 6000)]:
    bcd = curve(lambda k: velmora.sinkhorn_bcd(M, a, b, reg, tol=0, max_iter=k)["plan"],
                grid(last))
    splr = curve(lambda k: velmora.sinkhorn_splr(M, a, b, reg, tol=0, max_iter=k,
                                                 density=0.3)["plan"], grid(200))
    pot = curve(lambda k: ot.sinkhorn(a, b, M, reg, method="sinkhorn", numItermax=k,
                                      stopThr=0), grid(min(last, 4000)))
    res, seconds = best_time(lambda: velmora.solve(M, a, b, reg=reg, tol=1e-9))
    ax.loglog(*bcd.T, "o-", ms=3, label="velmora sinkhorn_bcd")
    ax.loglog(*splr.T, "s-", ms=3, label="velmora sinkhorn_splr (density 0.3)")
    ax.loglog(*pot.T, "^-", ms=3, color="0.5", label="POT ot.sinkhorn")
    ax.loglog([seconds], [res.error], "k*", ms=14, label="velmora.solve (tol 1e-9)")
    ax.set_title(f"reg = {reg:g}")
    ran = res.method.replace(" -> ", "\n-> ")
    ax.text(0.98, 0.97, f"solve ran:\n{ran}", transform=ax.transAxes,
            ha="right", va="top", fontsize=8, family="monospace")
    ax.xaxis.set_minor_formatter(plt.NullFormatter())
    ax.set_xlabel("wall time (s)")
    ax.grid(True, which="major", alpha=0.3)
    print(f"reg {reg:g}: velmora.solve ran {res.method} in {seconds:.3f} s, "
          f"error {res.error:.2e}")
axes[0].set_ylabel("full marginal error")
axes[1].legend(loc="lower left", fontsize=8)
fig.tight_layout()
plt.show()

# %%
# At the large ``reg`` Sinkhorn's cheap iterations win and ``solve`` runs
# it alone. At the small one Sinkhorn's error falls slowly, while SPLR, after
# a slow start from zero potentials, converges fast; ``solve`` probes with
# Sinkhorn, estimates from the decay of its error how many iterations it
# still needs, and hands its iterate over to SPLR (``method`` says what ran,
# with the iterations of each run). POT's plain Sinkhorn takes about the
# same time per iteration as ``sinkhorn_bcd`` at this size. The times are
# those of one machine on one day; :doc:`/guide/choosing` has the
# measurements the choice rests on.
