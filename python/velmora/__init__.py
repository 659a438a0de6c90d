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

Both take NumPy arrays (or anything ``numpy.asarray`` accepts) or PyTorch
tensors, and pass the call on to the native function for that kind of input:
``velmora._gpu_numpy.numpy.<name>`` for arrays, ``velmora._gpu_torch.torch.<name>``
when ``M`` is a ``torch.Tensor`` (the other arguments follow ``M``). PyTorch
stays optional: ``import velmora`` never imports it, and ``_gpu_torch`` is
loaded on the first call with a tensor. ``velmora._gpu_numpy.tests`` holds
the test entries of the native module.

``TARGET`` names the build target of this copy of the package: "host",
"cuda" or "emulated".

``solve`` (and ``solve_sample`` for point clouds, ``solve_batch`` for a stack
of problems) is the one-call interface, with POT's ``ot.solve`` keywords: it
picks the solver, takes ``tol`` on the full marginal error and returns a
``SolveResult`` (plan, potentials, value, marginals, ...), with gradients for
PyTorch tensors. With ``reg=None`` (or 0) it solves the exact problem with
LEMON's network simplex on the host (``_gpu_numpy.numpy.exact_transport``).
Every keyword of POT's ``ot.solve``, ``ot.solve_sample`` and ``ot.solve_batch``
is accepted; what Velmora does not do raises ``NotImplementedError``.

The command line ``velmora solve`` (also ``python -m velmora solve``) solves
a problem stored in .npy/.npz files; see ``velmora solve --help``.
"""

import importlib as _importlib
import sys as _sys

from velmora._openmp import short_spin as _short_spin
from velmora._openmp import single_thread_blas_pool as _single_thread_blas_pool
from velmora._target import TARGET

with _short_spin(), _single_thread_blas_pool():
    from velmora import _gpu_numpy

__all__ = ["sinkhorn_bcd", "sinkhorn_splr", "Problem", "solve", "solve_sample", "solve_batch", "SolveResult", "LazyPlan",
           "Policy", "default_policy", "cost_matrix", "marginal_error", "TARGET"]


def _is_tensor(x):
    # A tensor exists only once torch has been imported, so looking in
    # sys.modules is enough and never imports torch itself.
    torch = _sys.modules.get("torch")
    tensor_type = getattr(torch, "Tensor", None)
    return isinstance(tensor_type, type) and isinstance(x, tensor_type)


def _native(name, M):
    """The native function `name` for the kind of `M`."""
    if not _is_tensor(M):
        return getattr(_gpu_numpy.numpy, name)
    try:
        with _short_spin():
            gpu_torch = _importlib.import_module("velmora._gpu_torch")
    except ModuleNotFoundError as exc:
        if exc.name != "velmora._gpu_torch":
            raise
        raise TypeError(
            f"{name}: M is a torch.Tensor, but this build of velmora has no PyTorch module "
            "(velmora._gpu_torch is built only when PyTorch is installed in the Python that builds "
            "the package); pass NumPy arrays instead, e.g. M.numpy(force=True)"
        ) from None
    return getattr(gpu_torch.torch, name)


def sinkhorn_bcd(M, a, b, reg, tol=1e-6, max_iter=1000, verbose=0, **kwargs):
    """Log-domain Sinkhorn (block coordinate descent on the dual).

    Exact updates of ``alpha`` for fixed ``beta``, then of ``beta`` for fixed
    ``alpha``, until the iterate stops moving (modulo the shift
    ``(alpha + k, beta - k)``, which leaves the plan unchanged) to within
    ``10 * tol`` and the row sums of the plan are within ``tol`` of ``a``
    (Euclidean norm), or until ``max_iter`` iterations.

    Parameters
    ----------
    M : array_like or torch.Tensor
        Cost matrix, n x m. ``+inf`` forbids a pair; NaN and ``-inf`` are
        errors. A ``torch.Tensor`` selects the PyTorch module
        (``velmora._gpu_torch.torch.sinkhorn_bcd``); anything else goes to
        the NumPy module (``velmora._gpu_numpy.numpy.sinkhorn_bcd``), which
        converts it with NumPy (lists, integer arrays, strided views).
    a : array_like or torch.Tensor
        Row weights, length n, finite and non-negative with a positive
        entry. Rows of zero weight get zero plan entries and ``-inf``
        potentials.
    b : array_like or torch.Tensor
        Column weights, length m, likewise.
    reg : float
        Regularisation, finite and greater than 0.
    tol : float, default 1e-6
        Tolerance of the stopping test.
    max_iter : int, default 1000
        Largest number of iterations; 0 or less returns the start.
    verbose : int, default 0
        0 (default) prints nothing; greater than 0 prints a short report when done,
        with a warning line when ``max_iter`` was reached.
    **kwargs
        Passed on unchanged. The one option read is ``x0``: the initial dual
        vector, length n + m (default: zeros; a tensor when ``M`` is one);
        entries of zero-weight rows and columns are ignored, so a result's
        own "dual" can be passed back. Other keys (``density``, ``shift``,
        ``sparsity_pattern_cycle``, ``candidate_sinkhorn_iter`` of
        ``sinkhorn_splr``, or any other) are ignored.

    Returns
    -------
    dict
        "niter" (int, iterations performed), "plan" (n x m,
        ``P_ij = exp((alpha_i + beta_j - M_ij) / reg)``) and "dual" (n + m:
        alpha, then beta). From NumPy inputs the arrays are new float64
        arrays; from a tensor ``M`` they are tensors of the dtype, device and
        layout of ``M`` (float64 for an integer or boolean ``M``).
        Computation is in float64. Costs far from zero against ``reg`` (row
        or column minima above 1e6 ``reg``) are solved shifted by their row
        and column minima, which leaves the plan unchanged; the dual is
        given in the units of ``M``.

    Raises
    ------
    RuntimeError
        Wrong dimensions or lengths, an empty ``M``, ``reg`` not finite or
        not positive, ``tol`` not finite or negative, negative or non-finite
        weights, a side without a positive weight, total masses of ``a`` and
        ``b`` that differ by more than 1e-6 (relative), NaN or ``-inf`` in
        ``M``, a non-finite ``x0`` entry where the weights are positive or
        ``x0`` of the wrong length, a row or column of positive weight whose
        every pair is forbidden, ``M / reg`` or ``x0 / reg`` overflowing a
        double, costs whose range once shifted exceeds 1e15 ``reg`` (not
        resolvable in double precision), a run whose plan or dual
        overflowed.
    TypeError
        Arguments that cannot be converted or are not real numbers (complex
        values and booleans are refused for ``reg``, ``tol`` and
        ``max_iter``, and the message names the argument); a
        ``torch.Tensor`` ``M`` when this build has no PyTorch module; with a
        tensor ``M``, ``a`` or ``b`` that are not tensors; sparse tensors.
    MemoryError
        The call needs more memory than the process can get (checked before
        any work).
    KeyboardInterrupt
        Ctrl-C during the run, which stops it.

    Warns
    -----
    RuntimeWarning
        The run stopped on its test but the full marginal error of the plan
        is far above ``tol`` ("stopped on its test, but ...").

    See Also
    --------
    solve : picks the solver and stops on the full marginal error.
    sinkhorn_splr : the quasi-Newton solver, for small ``reg``.
    """
    return _native("sinkhorn_bcd", M)(M, a, b, reg, tol, max_iter, verbose, **kwargs)


def sinkhorn_splr(M, a, b, reg, tol=1e-6, max_iter=1000, verbose=0, **kwargs):
    """Quasi-Newton method on the dual with a sparse-plus-low-rank Hessian.

    Each iteration factorises a sparse model of the Hessian (its diagonal plus
    the largest plan entries, with a small diagonal shift) by sparse Cholesky,
    corrects the solution with a rank-two update from the last step, and
    picks the step by a strong-Wolfe line search; every few iterations
    Sinkhorn sweeps run beside the factorisation and their iterate is taken
    when it is better. It stops when the Euclidean norm of the gradient of
    the dual (the plan's row sums minus ``a``, and its column sums minus ``b``
    without the last column) is below ``tol``, or after ``max_iter``
    iterations. At small ``reg`` it needs tens to hundreds of iterations where
    ``sinkhorn_bcd`` needs thousands; at larger ``reg`` ``sinkhorn_bcd`` is
    usually faster.

    Parameters
    ----------
    M : array_like or torch.Tensor
        Cost matrix, n x m. ``+inf`` forbids a pair; NaN and ``-inf`` are
        errors. A ``torch.Tensor`` selects the PyTorch module
        (``velmora._gpu_torch.torch.sinkhorn_splr``); anything else goes to
        the NumPy module (``velmora._gpu_numpy.numpy.sinkhorn_splr``), which
        converts it with NumPy.
    a : array_like or torch.Tensor
        Row weights, length n, finite and non-negative with a positive
        entry. Rows of zero weight get zero plan entries and ``-inf``
        potentials.
    b : array_like or torch.Tensor
        Column weights, length m, likewise.
    reg : float
        Regularisation, finite and greater than 0.
    tol : float, default 1e-6
        Bound on the reduced gradient norm: the row errors ``P.sum(1) - a``
        and the column errors ``P.sum(0) - b`` of every column but the last.
        The last column's error is minus the sum of the others (plus the
        total-mass error), so it can be larger, up to about
        ``sqrt(n + m)`` times ``tol``; the full error
        ``||P 1 - a|| + ||P^T 1 - b||`` is typically 5 to 50 times ``tol``.
        Near the optimum the line search judges steps by their derivatives
        once objective changes are lost in rounding, so tolerances down to
        about 1e-12 (costs of order 1) are reached. A run whose gradient
        norm stops falling above ``tol`` ends early with a
        ``RuntimeWarning`` giving the norm reached, and returns the iterate
        with the smallest gradient norm it met. A finite number >= 0.
    max_iter : int, default 1000
        Largest number of iterations; 0 or less returns the start.
    verbose : int, default 0
        0 (default) prints nothing; 1 prints one line per iteration
        (``iter = k, objval = ..., ||grad|| = ...``) and a short report when
        done; 2 adds blocks on the candidate, the low-rank update and phase
        timings; 3 also times the phases of the sparse solve (timed runs
        are slower).
    **kwargs
        Passed on unchanged; read are ``x0``, the initial dual vector,
        length n + m (default: zeros; a tensor when ``M`` is one), shifted
        so that its last entry is 0; ``density``, the largest fraction of
        the plan entries kept in the sparse Hessian (default
        ``min(10 / min(n, m), 1)``), clamped to [0, 1], NaN acts as 0;
        ``shift``, the cap of the diagonal shift (default 0.001), negative
        values and NaN act as 0; ``sparsity_pattern_cycle``, iterations
        between refreshes of the sparsity pattern (default 30), at least 1;
        ``candidate_sinkhorn_iter``, the Sinkhorn candidate (default 3): 0
        none, k > 0 sweeps per candidate, negative: sweep until the
        factorisation is due (at least 1, at most 1000). Other keys are ignored.

    Returns
    -------
    dict
        "niter" (int, iterations performed), "plan" (n x m,
        ``P_ij = exp((alpha_i + beta_j - M_ij) / reg)``) and "dual" (n + m:
        alpha, then beta, normalised so that the last entry on the support
        is 0). From NumPy inputs the arrays are new float64 arrays; from a
        tensor ``M`` they are tensors of the dtype, device and layout of
        ``M`` (float64 for an integer or boolean ``M``). A run that meets a
        non-finite objective returns the last iterate with a finite one,
        with a warning. Costs far from zero against ``reg`` are shifted as
        in ``sinkhorn_bcd``; the dual is in the units of ``M``.

    Raises
    ------
    RuntimeError
        The errors of ``sinkhorn_bcd`` (dimensions, lengths, empty ``M``,
        ``reg``, ``tol``, weights, unequal masses, NaN or ``-inf`` in ``M``,
        ``x0``, unreachable rows or columns, overflow, unresolvable costs),
        ``sparsity_pattern_cycle`` below 1, and option values that cannot
        be converted (a string for ``density``, a float for an integer
        option; the message names the option).
    TypeError
        Arguments that cannot be converted or are not real numbers (complex
        values are refused; booleans are refused for ``reg``, ``tol``,
        ``max_iter`` and the numeric options, naming them); a
        ``torch.Tensor`` ``M`` when this build has no PyTorch module; with a
        tensor ``M``, ``a`` or ``b`` that are not tensors; sparse tensors.
    MemoryError
        The call needs more memory than the process can get (checked before
        any work).
    KeyboardInterrupt
        Ctrl-C during the run, which stops it.

    Warns
    -----
    RuntimeWarning
        The run stopped at the precision limit of its problem (see
        ``tol``); the objective turned non-finite ("sinkhorn_splr: the
        objective is not finite at iteration k; ..."), with the gradient
        norm of the iterate returned; the run stopped on its test but the
        full marginal error is far above ``tol``.

    See Also
    --------
    solve : picks the solver and stops on the full marginal error.
    sinkhorn_bcd : log-domain Sinkhorn, for larger ``reg``.
    """
    return _native("sinkhorn_splr", M)(M, a, b, reg, tol, max_iter, verbose, **kwargs)


def Problem(M, a, b, reg, *, unbalanced=None):  # noqa: N802 (makes an object of the native class)
    """A transport problem checked and staged once, that the solvers continue on.

    ``velmora._gpu_numpy.numpy.Problem`` for arrays, ``velmora._gpu_torch.torch.Problem``
    when ``M`` is a ``torch.Tensor`` (results are then tensors on the working
    device, in ``M``'s floating dtype, float64 for an integer or boolean ``M``).

    The inputs get the checks of ``sinkhorn_bcd``, with its errors, once. The
    problem keeps the costs on the device (read in place where host memory is
    device memory: ``M`` must then not change while the problem lives),
    shifts large costs once, and solves on the support of the weights. Runs
    continue from the current dual and release nothing the problem holds.

    Parameters
    ----------
    M : array_like or torch.Tensor
        Cost matrix, n x m, as for ``sinkhorn_bcd``.
    a : array_like or torch.Tensor
        Row weights, length n.
    b : array_like or torch.Tensor
        Column weights, length m.
    reg : float
        Regularisation, finite and greater than 0.
    unbalanced : float or pair of floats, optional
        None (the default): the plan's marginals are exactly a and b.
        Otherwise the weights ``(lambda_a, lambda_b)`` (one number for both)
        of the KL relaxation of the marginals: the problem then minimises
        ``<P, M> + reg KL(P | a b^T) + lambda_a KL(P 1 | a) + lambda_b
        KL(P^T 1 | b)`` (generalised KL), and a and b may differ in mass.
        ``inf`` holds that marginal exactly. The runs' error is then the
        relaxed optimality conditions' ``||P 1 - a exp(-f / lambda_a)|| +
        ||P^T 1 - b exp(-g / lambda_b)||``, with ``f = alpha - reg log(a)``
        and ``g = beta - reg log(b)``.

    Returns
    -------
    velmora._gpu_numpy.numpy.Problem or velmora._gpu_torch.torch.Problem
        The problem, with the methods ``run_bcd(max_iter, tol=1e-6,
        full_tol=None)`` (Sinkhorn BCD iterations with ``sinkhorn_bcd``'s
        test; ``full_tol`` also stops once ``||P 1 - a|| + ||P^T 1 - b||``
        is below it), ``run_splr(max_iter, tol=1e-6, full_tol=None,
        **options)`` (SPLR iterations, with ``sinkhorn_splr``'s options
        and ``stored_plan_trials``, default False: line-search trials
        within 50 reg of the last exact evaluation take the plan stored
        there, scaled by the change of the potentials, instead of an exp
        per entry, and so do the Sinkhorn candidate's sweeps and
        evaluation; warns as it does when the run stalls or meets a
        non-finite objective), ``set_dual(x)`` and ``plan()``, and the properties
        ``dual`` (``-inf`` where the weight is 0) and ``info`` (a dict with
        ``niter_bcd``, ``niter_splr``, ``error``, ``gnorm``, ``stop``, and
        ``stored_plan_trials`` and ``stored_candidate_updates``: the last
        SPLR run's trials and candidate half-updates taken from the stored
        plan).

    Raises
    ------
    RuntimeError, TypeError, MemoryError
        The errors of ``sinkhorn_bcd`` for its inputs.
    KeyboardInterrupt
        From a run stopped by Ctrl-C (the problem stays usable).
    """
    return _native("Problem", M)(M, a, b, reg, unbalanced=unbalanced)


from velmora._policy import Policy, default_policy  # noqa: E402
from velmora._solve import (  # noqa: E402 (needs the solvers above)
    SolveResult, cost_matrix, marginal_error, solve, solve_batch, solve_sample)
from velmora._online import LazyPlan  # noqa: E402
