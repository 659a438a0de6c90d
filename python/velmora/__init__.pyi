from typing import TYPE_CHECKING, Any, TypedDict, overload

import numpy as np
import numpy.typing as npt

from velmora import _gpu_numpy as _gpu_numpy

if TYPE_CHECKING:
    import torch

TARGET: str

class Result(TypedDict):
    """What the solvers return for NumPy inputs."""

    niter: int
    plan: npt.NDArray[np.float64]
    dual: npt.NDArray[np.float64]

class TorchResult(TypedDict):
    """What the solvers return for a torch.Tensor M: tensors in the dtype,
    device and layout of M."""

    niter: int
    plan: torch.Tensor
    dual: torch.Tensor

# Options read from **kwargs: x0 (both solvers); density, shift,
# sparsity_pattern_cycle, candidate_sinkhorn_iter (sinkhorn_splr). Other
# keys are ignored.

@overload
def sinkhorn_bcd(
    M: torch.Tensor,
    a: torch.Tensor,
    b: torch.Tensor,
    reg: float,
    tol: float = 1e-6,
    max_iter: int = 1000,
    verbose: int = 0,
    **kwargs: Any,
) -> TorchResult: ...
@overload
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
@overload
def sinkhorn_splr(
    M: torch.Tensor,
    a: torch.Tensor,
    b: torch.Tensor,
    reg: float,
    tol: float = 1e-6,
    max_iter: int = 1000,
    verbose: int = 0,
    **kwargs: Any,
) -> TorchResult: ...
@overload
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
