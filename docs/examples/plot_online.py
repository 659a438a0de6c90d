"""
Point clouds without the cost matrix
====================================

Two clouds of 10,000 points in the plane: their cost matrix would take
800 MB, and the plan as much again. With ``lazy=True``,
:func:`velmora.solve_sample` computes every cost inside every Sinkhorn pass
and stores neither: the problem holds its points, weights and potentials,
a few megabytes. The plan comes back as a :class:`velmora.LazyPlan`, read
in rows and blocks, or applied to vectors in one pass each. Here it gives
each source point's barycentric image (where the plan sends its mass on
average), a product ``P @ Y`` scaled by the row sums.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora

rng = np.random.default_rng(0)
n = 10_000
# A ring of points, sent onto a shifted and squeezed copy of itself.
t = rng.uniform(0.0, 2.0 * np.pi, n)
X = np.stack([np.cos(t), np.sin(t)], 1) * (1.0 + 0.1 * rng.standard_normal((n, 1)))
s = rng.uniform(0.0, 2.0 * np.pi, n)
Y = np.stack([1.4 * np.cos(s) + 0.5, 0.6 * np.sin(s)], 1) * (1.0 + 0.1 * rng.standard_normal((n, 1)))
scale = 1.0 / velmora.cost_matrix(np.vstack([X.min(0), X.max(0)]), np.vstack([Y.min(0), Y.max(0)])).max()
X, Y = X * np.sqrt(scale), Y * np.sqrt(scale)  # squared distances at most about 1

res = velmora.solve_sample(X, Y, reg=1e-2, lazy=True, tol=1e-6)
print(f"{res.method}: {res.niter} iterations, {res.status}, marginal error {res.error:.1e}, value {res.value:.6f}")

# %%
# Rows of the plan on demand, and its products: the barycentric images of
# the source points, ``(P Y)_i / (P 1)_i``.

P = res.lazy_plan
print("plan", P.shape, "row 0 sums to", P[0].sum(), "=", res.marginal_a[0])
images = (P @ Y) / (P @ np.ones(n))[:, None]

fig, ax = plt.subplots(figsize=(6.5, 4.5))
show = rng.choice(n, 600, replace=False)
ax.scatter(*Y[show].T, s=4, c="tab:orange", label="target points")
ax.scatter(*X[show].T, s=4, c="tab:blue", label="source points")
for i in show[:150]:
    ax.plot(*np.stack([X[i], images[i]]).T, c="0.6", lw=0.5)
ax.scatter(*images[show].T, s=4, c="tab:green", label="barycentric images")
ax.set_aspect("equal")
ax.legend(loc="upper right", fontsize=8)
ax.set_title(f"{n:,} x {n:,} points, online costs")
plt.show()
