from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Generic, Literal, NamedTuple, TypedDict, TypeVar, overload

import numpy as np
import numpy.typing as npt

from velmora import _gpu_numpy as _gpu_numpy

if TYPE_CHECKING:
    import torch

TARGET: str

_Array = TypeVar("_Array")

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

class LazyPlan:
    """The plan of an online result (solve_sample(lazy=True)): blocks by
    slicing, products by @, never formed whole."""

    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def T(self) -> LazyPlan: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: Any) -> Any: ...
    def __matmul__(self, v: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def __rmatmul__(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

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
    reg: float | None
    reg_type: str | None
    citation: str
    @property
    def potential_a(self) -> Any: ...
    @property
    def log(self) -> dict[str, Any] | None: ...
    @property
    def sparse_plan(self) -> Any: ...
    @property
    def lazy_plan(self) -> LazyPlan | None: ...
    @property
    def value_quad(self) -> None: ...
    @property
    def _backend(self) -> Any: ...
    @property
    def potential_b(self) -> Any: ...
    @property
    def marginal_a(self) -> Any: ...
    @property
    def marginal_b(self) -> Any: ...
    @classmethod
    def from_native(
        cls,
        out: Result,
        M: npt.ArrayLike,
        a: npt.ArrayLike | None = None,
        b: npt.ArrayLike | None = None,
        reg: float | None = None,
        *,
        method: str,
        tol: float,
        max_iter: int,
        reg_type: _RegType = "KL",
    ) -> SolveResult: ...

class Policy:
    """The automatic choice's constants (a frozen dataclass: change them
    with dataclasses.replace); see velmora._policy for each one's meaning."""

    measured_on: str
    probe_iters: int
    second_chunk: int
    broad_fraction: float
    very_sharp_fraction: float
    hand_over: float
    small_entries: int
    splr_budget_small: float
    splr_budget_medium: float
    sharp_fraction: float
    sharp_fraction_large: float
    sharp_factor: float
    sharp_sample_rows: int
    dense_density: float
    dense_max_entries: int
    splr_density: float | None
    direct_chunk: int
    max_chunk: int
    splr_tol_factor: float
    refine_factor: float
    max_refines: int
    bcd_max_iter: int
    splr_max_iter: int
    narrow_aim: float
    schedule_above: float
    schedule_min_entries: int
    schedule_start: float
    schedule_factor: float
    schedule_tol: float
    def __init__(self, **fields: Any) -> None: ...
    def caps(self) -> dict[str, int]: ...
    def native_tol(self, solver: str, tol: float) -> float: ...
    def splr_options(self, n: int, m: int, sharp: float | None = None) -> dict[str, float]: ...
    def schedule(self, n: int, m: int, scale: float, reg: float, forced: bool = False) -> tuple[float, ...]: ...
    def next_step(
        self, n: int, m: int, tol: float, kernel_sharpness: float, chunks: tuple[Any, ...], bcd_left: float
    ) -> Any: ...

def default_policy(target: Literal["host", "emulated", "cuda"] | None = None) -> Policy: ...

class MarginalError(NamedTuple):
    marginals: tuple[Any, Any]
    rows: float
    columns: float
    @property
    def total(self) -> float: ...

def marginal_error(plan: Any, a: Any, b: Any) -> MarginalError: ...
def cost_matrix(X_a: Any, X_b: Any, metric: str = "sqeuclidean") -> Any: ...

_Method = Literal["sinkhorn_bcd", "sinkhorn_splr", "schedule", "sinkhorn", "sinkhorn_log", "sinkhorn_epsilon_scaling",
                  "auto", "emd"] | None
_BatchMethod = Literal["auto", "sinkhorn", "log_sinkhorn", "sinkhorn_bcd", "sinkhorn_splr", "schedule",
                       "sinkhorn_epsilon_scaling", "proximal"] | None
_RegType = Literal["KL", "kl", "entropy"]
_Grad = Literal["autodiff", "envelope", "detach"]

def solve(
    M: npt.ArrayLike | torch.Tensor,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    reg: float | None = None,
    c: None = None,
    reg_type: _RegType = "KL",
    unbalanced: float | tuple[float, float] | None = None,
    unbalanced_type: str = "KL",
    method: _Method = None,
    n_threads: int = 1,
    max_iter: int | None = None,
    plan_init: None = None,
    potentials_init: Sequence[Any] | None = None,
    tol: float | None = None,
    verbose: bool = False,
    grad: _Grad = "autodiff",
    policy: Policy | None = None,
) -> SolveResult: ...
def solve_sample(
    X_a: npt.ArrayLike | torch.Tensor,
    X_b: npt.ArrayLike | torch.Tensor,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    metric: str = "sqeuclidean",
    reg: float | None = None,
    c: None = None,
    reg_type: _RegType = "KL",
    unbalanced: float | tuple[float, float] | None = None,
    unbalanced_type: str = "KL",
    lazy: bool | None = None,
    batch_size: int | None = None,
    method: _Method = None,
    n_threads: int = 1,
    max_iter: int | None = None,
    plan_init: None = None,
    rank: int = 100,
    scaling: float = 0.95,
    potentials_init: Sequence[Any] | None = None,
    X_init: Any = None,
    tol: float | None = None,
    verbose: bool = False,
    grad: _Grad = "autodiff",
    random_state: Any = None,
    debias: bool = False,
    n_projections: int = 50,
    projections: Any = None,
    scaler: None = None,
    policy: Policy | None = None,
) -> SolveResult: ...
def solve_batch(
    M: npt.ArrayLike | torch.Tensor,
    reg: float | None = None,
    a: npt.ArrayLike | torch.Tensor | None = None,
    b: npt.ArrayLike | torch.Tensor | None = None,
    max_iter: int | None = 1000,
    tol: float | None = 1e-5,
    method: _BatchMethod = "auto",
    inner_iter: int = 1,
    inner_reg: float = 1e-3,
    reg_type: _RegType = "entropy",
    grad: _Grad = "envelope",
    verbose: bool = False,
    client: Any = None,
    policy: Policy | None = None,
    *,
    unbalanced: float | tuple[float, float] | None = None,
    unbalanced_type: str = "KL",
) -> SolveResult: ...

__all__ = [
    "sinkhorn_bcd",
    "sinkhorn_splr",
    "Problem",
    "solve",
    "solve_sample",
    "solve_batch",
    "SolveResult",
    "LazyPlan",
    "Policy",
    "default_policy",
    "cost_matrix",
    "marginal_error",
    "TARGET",
]


class ProblemInfo(TypedDict):
    niter_bcd: int
    niter_splr: int
    error: float
    gnorm: float
    stop: Literal["converged", "max_iter", "stalled", "nonfinite_objective", "interrupted"] | None
    stored_plan_trials: int
    stored_candidate_updates: int

class _Problem(Generic[_Array]):
    """A transport problem checked and staged once; the solvers continue on its dual."""

    @property
    def shape(self) -> tuple[int, int]:
        """(n, m), the shape of M."""
    @property
    def unbalanced(self) -> tuple[float, float] | None:
        """(lambda_a, lambda_b) of the marginals' relaxation, or None (balanced)."""
    def run_bcd(self, max_iter: int, tol: float = 1e-6, full_tol: float | None = None) -> None:
        """Up to max_iter Sinkhorn BCD iterations from the current dual; full_tol also stops the run
        once ||P 1 - a|| + ||P^T 1 - b|| is below it."""
    def run_splr(
        self,
        max_iter: int,
        tol: float = 1e-6,
        full_tol: float | None = None,
        *,
        density: float = ...,
        shift: float = ...,
        sparsity_pattern_cycle: int = ...,
        candidate_sinkhorn_iter: int = ...,
        stored_plan_trials: bool = False,
    ) -> None:
        """Up to max_iter SPLR iterations from the current dual, with sinkhorn_splr's options; warns
        as sinkhorn_splr does when the run stalls or meets a non-finite objective. With
        stored_plan_trials the line-search trials near the last exact evaluation take their plan
        entries from the plan stored there, scaled, instead of an exp per entry, and so do the
        Sinkhorn candidate's sweeps and evaluation while they stay near it."""
    def set_dual(self, x: _Array | npt.ArrayLike) -> None:
        """Makes x (length n + m, in the units of M) the current dual."""
    @property
    def dual(self) -> _Array:
        """The current dual (alpha, beta) in the units of M; -inf where the weight is 0."""
    def plan(self) -> _Array:
        """The plan at the current dual, n x m (formed once per run; a new array each call)."""
    def take_plan(self) -> _Array:
        """The plan at the current dual in the buffer it was formed in, handed over to the array
        returned (no copy) where device memory is host memory and every weight is positive; a later
        run or plan takes a new buffer."""
    @property
    def info(self) -> ProblemInfo:
        """niter_bcd, niter_splr, error (full marginal error of the current iterate), gnorm, stop."""

@overload
def Problem(M: torch.Tensor, a: torch.Tensor, b: torch.Tensor, reg: float, *,
            unbalanced: float | tuple[float, float] | None = ...) -> _Problem[torch.Tensor]:
    """A problem on tensors (the PyTorch module's Problem)."""
@overload
def Problem(M: npt.ArrayLike, a: npt.ArrayLike, b: npt.ArrayLike, reg: float, *,
            unbalanced: float | tuple[float, float] | None = ...) -> _Problem[np.ndarray]:
    """A problem on arrays (the NumPy module's Problem)."""
