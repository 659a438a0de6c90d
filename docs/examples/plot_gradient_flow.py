"""
Gradients: a flow of points descending the OT value
===================================================

With PyTorch tensors, :func:`velmora.solve_sample` returns a ``value`` that
carries gradients (``grad="envelope"``, the default): at the optimum the
gradient of the value with respect to the cost is the plan, and PyTorch
carries it on to the points the cost was built from. Here a cloud of points
follows the gradient of the entropic OT value towards a fixed target cloud:
each step is one solve and one ``backward()``.

The solve itself runs in float64 on the native solvers (on the host target,
on the CPU); the gradient needs no unrolling of their iterations.
"""

import matplotlib.pyplot as plt
import numpy as np
import torch

import velmora

torch.manual_seed(0)
torch.set_default_dtype(torch.float64)  # the solve is float64; so are the points
n, m = 200, 200
t = torch.rand(m) * 2 * np.pi
# The target: a figure of eight.
target = torch.stack([torch.cos(t), torch.sin(2 * t) / 2], dim=1)
target += 0.03 * torch.randn(m, 2)
x = (0.3 * torch.randn(n, 2) + torch.tensor([1.5, 1.0])).requires_grad_()

# %%
# Gradient descent on the value. With uniform weights ``1/n`` the gradient
# for point ``i`` is about ``(x_i - T(x_i)) * 2 / n``, ``T`` the barycentric
# map, so a step of ``n / 2`` times the learning rate moves each point a
# fraction ``lr`` of the way to where the plan sends it.

reg, lr, steps = 1e-2, 0.2, 40
snapshots, values = [x.detach().clone()], []
for step in range(steps):
    res = velmora.solve_sample(x, target, reg=reg)
    res.value.backward()
    with torch.no_grad():
        x -= lr * (n / 2) * x.grad
        x.grad = None
    values.append(res.value.item())
    if step in (4, 14, steps - 1):
        snapshots.append(x.detach().clone())
print(f"value {values[0]:.4f} at the start, {values[-1]:.4f} after {steps} steps")
print(f"last solve: {res.method}, {res.status}, error {res.error:.1e}")

fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), width_ratios=[1.6, 1])
ax = axes[0]
ax.scatter(*target.T, s=6, c="k", alpha=0.4, label="target")
labels = ["start", "5 steps", "15 steps", f"{steps} steps"]
for k, (points, label) in enumerate(zip(snapshots, labels)):
    ax.scatter(*points.T, s=8, color=plt.cm.plasma(k / len(snapshots)), label=label)
ax.set_aspect("equal")
ax.legend(fontsize=8, loc="lower right")
ax.set_title("the moving cloud")
axes[1].semilogy(values, "o-", ms=3)
axes[1].set_xlabel("step")
axes[1].set_ylabel("entropic OT value")
axes[1].set_title(f"value along the flow (reg {reg:g})")
fig.tight_layout()
plt.show()

# %%
# The value at the end is not zero: the regularisation ``reg * KL(P | a
# b^T)`` is part of it, and the flow stops where the moved cloud and the
# target are as close as the entropic blur lets them be.
