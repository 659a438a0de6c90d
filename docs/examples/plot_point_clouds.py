"""
Point clouds in 2-D, the plan drawn as lines
============================================

Two small clouds in the plane and the plans :func:`velmora.solve_sample`
finds between them at three values of ``reg``. Each pair ``(i, j)`` is drawn
as a segment whose opacity is proportional to its plan entry ``P_ij``.
A large ``reg`` spreads the mass of every point over many others; as ``reg``
falls the plan approaches a matching.
"""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection

import velmora

rng = np.random.default_rng(3)
n, m = 60, 50
angle = rng.uniform(0, np.pi, n)
x = np.c_[np.cos(angle), np.sin(angle)] + 0.05 * rng.normal(size=(n, 2))  # an arc
y = rng.normal(size=(m, 2)) * 0.25 + [0.0, -0.4]  # a blob below it
a = np.full(n, 1 / n)
b = rng.uniform(0.5, 1.5, m)
b /= b.sum()  # unequal target weights, drawn as marker sizes

# %%
# The cost is the squared distance (``metric="sqeuclidean"``, the default),
# not rescaled: its largest entry here is about 6.

fig, axes = plt.subplots(1, 3, figsize=(12, 4.2), sharex=True, sharey=True)
for ax, reg in zip(axes, [0.5, 0.05, 0.002]):
    res = velmora.solve_sample(x, y, a, b, reg=reg)
    share = res.plan / res.plan.max()
    i, j = np.nonzero(share > 0.01)
    segments = np.stack([x[i], y[j]], axis=1)
    colours = np.zeros((len(i), 4))
    colours[:, 3] = 0.5 * share[i, j]
    ax.add_collection(LineCollection(segments, colors=colours, linewidths=0.6))
    ax.scatter(*x.T, s=12, c="tab:blue", zorder=3, label="source (uniform)")
    ax.scatter(*y.T, s=2000 * b, c="tab:orange", zorder=3, label="target (size: b)")
    ax.set_title(f"reg = {reg:g}\n{res.method}\n"
                 f"value {float(res.value):.4f}, error {res.error:.1e}", fontsize=8)
    ax.set_aspect("equal")
    print(f"reg {reg:g}: {res.method}, {res.niter} iterations, {res.status}")
axes[0].legend(loc="upper left", fontsize=8)
fig.tight_layout()
plt.show()

# %%
# ``res.value`` is the entropic objective ``<P, M> + reg * KL(P | a b^T)``
# at the plan, ``res.value_linear`` the transport cost ``<P, M>`` alone;
# ``res.error`` is the full marginal error of the plan returned, which
# ``tol`` (default 1e-9) bounds.
