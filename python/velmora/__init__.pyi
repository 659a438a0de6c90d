from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

from velmora import _gpu_numpy as _gpu_numpy

TARGET: str

class Result(TypedDict):
    niter: int
    plan: npt.NDArray[np.float64]
    dual: npt.NDArray[np.float64]

def sinkhorn_bcd(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    tol: float = 1e-6,
    max_iter: int = 1000,
    verbose: int = 0,
    **kwargs: Any,
) -> Result: ...

def sinkhorn_splr(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    tol: float = 1e-6,
    max_iter: int = 1000,
    verbose: int = 0,
    **kwargs: Any,
) -> Result: ...

__all__ = ["sinkhorn_bcd", "sinkhorn_splr", "TARGET"]
