from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, TypedDict, overload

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
    device and layout of M (float64 for an integer or boolean M)."""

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

class SolveResult:
    """What solve, solve_sample and solve_batch return: NumPy arrays for
    NumPy inputs, tensors (M's dtype and device) for tensors; from
    solve_batch every field has a leading batch axis and method/status are
    lists."""

    plan: Any
    potentials: tuple[Any, Any]
    value: Any
    value_linear: Any
    marginals: tuple[Any, Any]
    niter: Any
    method: str | list[str]
    error: Any
    status: str | list[str]
    reg: float
    reg_type: str
    @property
    def potential_a(self) -> Any: ...
    @property
    def potential_b(self) -> Any: ...
    @property
    def marginal_a(self) -> Any: ...
    @property
    def marginal_b(self) -> Any: ...

_Method = Literal["sinkhorn_bcd", "sinkhorn_splr", "auto"] | None
_RegType = Literal["KL", "kl", "entropy"]
_Grad = Literal["envelope", "detach"]

def solve(
    M: npt.ArrayLike | torch.Tensor,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    reg: float | None = None,
    reg_type: _RegType = "KL",
    method: _Method = None,
    max_iter: int | None = None,
    tol: float | None = None,
    potentials_init: Sequence[Any] | None = None,
    verbose: bool = False,
    grad: _Grad = "envelope",
) -> SolveResult: ...
def solve_sample(
    X_a: npt.ArrayLike | torch.Tensor,
    X_b: npt.ArrayLike | torch.Tensor,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    metric: str = "sqeuclidean",
    reg: float | None = None,
    reg_type: _RegType = "KL",
    method: _Method = None,
    max_iter: int | None = None,
    tol: float | None = None,
    potentials_init: Sequence[Any] | None = None,
    verbose: bool = False,
    grad: _Grad = "envelope",
) -> SolveResult: ...
def solve_batch(
    M: npt.ArrayLike | torch.Tensor,
    reg: float | None = None,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    reg_type: _RegType = "KL",
    method: _Method = None,
    max_iter: int | None = None,
    tol: float | None = None,
    verbose: bool = False,
    grad: _Grad = "envelope",
    client: Any = None,
) -> SolveResult: ...

__all__ = ["sinkhorn_bcd", "sinkhorn_splr", "solve", "solve_sample", "solve_batch", "SolveResult", "TARGET"]
