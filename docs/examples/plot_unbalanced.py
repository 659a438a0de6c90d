"""
Unbalanced transport: outliers left behind
==========================================

Two point clouds in the plane, the target a shifted and rotated copy of the
source's two clusters, and a third cluster of outliers on the source side
only. Balanced transport must move every unit of mass, so the outliers are
dragged onto the clusters, and they pull the plan's other couplings with
them. Relaxing the marginals (``unbalanced=lam``: a KL penalty of weight
``lam`` on each marginal's deviation) lets the plan leave mass behind where
moving it costs more than ``lam`` allows: the outliers send almost nothing,
the clusters are matched with each other.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora

rng = np.random.default_rng(0)


def clusters(centres, count, spread):
    return np.concatenate([c + spread * rng.standard_normal((count, 2)) for c in centres])


source = clusters([(-1.0, 0.0), (1.0, 0.0)], 150, 0.25)
outliers = clusters([(0.0, 3.0)], 60, 0.2)
X = np.concatenate([source, outliers])
angle = 0.4
rotation = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
Y = clusters([(-1.0, 0.0), (1.0, 0.0)], 150, 0.25) @ rotation.T + (0.3, -0.5)
a = np.full(len(X), 1.0 / len(X))
b = np.full(len(Y), 1.0 / len(Y))
M = velmora.cost_matrix(X, Y)
M /= M.max()  # reg and lam relative to the largest cost

# %%
# The balanced plan, and relaxed ones at two weights: the mass each source
# point sends (the plan's row sums, against its weight).

reg = 1e-3
results = {"balanced": velmora.solve(M, a, b, reg=reg)}
for lam in (0.1, 0.02):
    results[f"unbalanced, lam = {lam:g}"] = velmora.solve(M, a, b, reg=reg, unbalanced=lam)
outlier_rows = slice(len(source), None)
for name, res in results.items():
    sent = res.plan.sum(1)
    print(f"{name:<24} {res.method:<48} error {res.error:.1e}  mass {res.plan.sum():.3f}  "
          f"sent by the outliers {sent[outlier_rows].sum() / a[outlier_rows].sum():.1%} of theirs")

# %%
# Each source point coloured by the share of its mass it sends, with the
# plan's strongest couplings drawn.

fig, axes = plt.subplots(1, len(results), figsize=(4.2 * len(results), 4.2), sharex=True, sharey=True)
for ax, (name, res) in zip(axes, results.items()):
    P = res.plan
    strong = np.argwhere(P > 0.2 * P.max())
    for i, j in strong[:: max(1, len(strong) // 400)]:
        ax.plot([X[i, 0], Y[j, 0]], [X[i, 1], Y[j, 1]], color="0.7", lw=0.5, zorder=0)
    share = P.sum(1) / a
    dots = ax.scatter(X[:, 0], X[:, 1], c=share, cmap="viridis", vmin=0, vmax=1, s=10, label="source")
    ax.scatter(Y[:, 0], Y[:, 1], marker="x", color="tab:red", s=10, label="target")
    ax.set_title(name)
    ax.set_aspect("equal")
axes[0].legend(loc="lower left")
fig.colorbar(dots, ax=axes, shrink=0.8, label="share of its mass a source point sends")
plt.show()
