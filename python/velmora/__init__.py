"""Entropic-regularised optimal transport.

The solvers take a cost matrix ``M`` (n x m), weights ``a`` (n) and ``b`` (m)
and a regularisation ``reg`` and return a dictionary with the iteration count
("niter"), the transport plan ("plan", n x m) and the dual vector ("dual",
alpha then beta, n + m).

    >>> import numpy as np, velmora
    >>> M = np.array([[0.0, 1.0], [1.0, 0.0]])
    >>> out = velmora.sinkhorn_bcd(M, [0.5, 0.5], [0.5, 0.5], reg=0.1)
    >>> print(round(float(out["plan"].sum()), 6))
    1.0

``sinkhorn_bcd`` is log-domain Sinkhorn; ``sinkhorn_splr`` is a quasi-Newton
method with a sparse-plus-low-rank Hessian model, which needs far fewer
iterations at small ``reg``.

The extension module ``velmora._gpu_numpy`` holds the native functions
(``_gpu_numpy.numpy.sinkhorn_bcd``, ``_gpu_numpy.numpy.sinkhorn_splr``,
``_gpu_numpy.tests``); the names here are the same functions.
"""

from velmora import _gpu_numpy
from velmora._target import TARGET

sinkhorn_bcd = _gpu_numpy.numpy.sinkhorn_bcd
sinkhorn_splr = _gpu_numpy.numpy.sinkhorn_splr

__all__ = ["sinkhorn_bcd", "sinkhorn_splr", "TARGET"]
