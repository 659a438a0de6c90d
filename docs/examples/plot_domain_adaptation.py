"""
Domain adaptation by barycentric mapping
========================================

A classifier trained on one domain (the *source*, labelled) often fails on
another whose features are distorted (the *target*, unlabelled): here
scikit-learn's bundled wine data set, standardised, with the target's 13
features scaled and offset as a change of instrument would (a random gain
and offset per feature). Optimal transport between the two clouds gives a
plan; the *barycentric mapping* moves each target sample to the
plan-weighted mean of the source samples it is coupled with, into the source
domain, where the classifier is applied.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_wine
from sklearn.decomposition import PCA
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

import velmora

X, y = load_wine(return_X_y=True)
X = StandardScaler().fit_transform(X)
rng = np.random.default_rng(0)
order = rng.permutation(len(X))
source, target = order[:89], order[89:]
Xs, ys = X[source], y[source]
classifier = KNeighborsClassifier(n_neighbors=3).fit(Xs, ys)


def shifted(rng):
    """The target samples through a random gain and offset per feature."""
    gain = rng.uniform(0.6, 1.4, X.shape[1])
    offset = rng.normal(0.0, 1.5, X.shape[1])
    return X[target] * gain + offset


def mapped(Xt, reg):
    """The target samples moved into the source domain."""
    M = velmora.cost_matrix(Xt, Xs)
    M /= M.max()  # so that reg is relative to the largest cost
    plan = velmora.solve(M, reg=reg).plan
    return (plan @ Xs) / plan.sum(axis=1, keepdims=True)


# %%
# Accuracy on the target, against ``reg``, averaged over 20 random
# distortions: without adaptation, after the mapping, and on the undistorted
# target for reference.

regs = [1.0, 0.3, 0.1, 0.05, 0.03, 0.01, 0.005]
draws = [shifted(np.random.default_rng(seed)) for seed in range(20)]
plain = np.mean([classifier.score(Xt, y[target]) for Xt in draws])
adapted = [np.mean([classifier.score(mapped(Xt, reg), y[target]) for Xt in draws])
           for reg in regs]
reference = classifier.score(X[target], y[target])
for reg, accuracy in zip(regs, adapted):
    print(f"reg {reg:<6g} accuracy {accuracy:.3f}")
print(f"without adaptation {plain:.3f}, undistorted target {reference:.3f}")

# %%
# One of the distortions, seen in the first two principal axes of the
# source, and the accuracy curve.

Xt = draws[2]
pca = PCA(2).fit(Xs)
fig, axes = plt.subplots(1, 3, figsize=(13, 4))
panels = [(axes[0], Xt, "target, distorted"),
          (axes[1], mapped(Xt, 0.05), "target mapped, reg 0.05")]
for ax, points, title in panels:
    ax.scatter(*pca.transform(Xs).T, c=ys, s=14, alpha=0.35, label="source")
    ax.scatter(*pca.transform(points).T, c=y[target], marker="x", s=22, label="target")
    accuracy = classifier.score(points, y[target])
    ax.set_title(f"{title}: accuracy {accuracy:.2f}", fontsize=10)
    ax.set_xlabel("first principal axis of the source")
axes[0].legend(fontsize=8)
ax = axes[2]
ax.semilogx(regs, adapted, "o-", label="barycentric mapping")
ax.axhline(plain, color="0.5", ls="--", label="no adaptation")
ax.axhline(reference, color="k", ls=":", label="undistorted target")
ax.set_xlabel("reg (costs scaled to at most 1)")
ax.set_ylabel("accuracy, mean of 20 distortions")
ax.legend(fontsize=8)
fig.tight_layout()
plt.show()

# %%
# A large ``reg`` maps every target sample near the mean of the source and
# the classes merge; a small one keeps them apart. Colours show the true
# classes of the target, which the mapping never sees.
