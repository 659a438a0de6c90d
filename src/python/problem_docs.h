// Docstrings of the Problem classes of both modules.
#pragma once

namespace velmora::frontend {

inline constexpr const char* kProblemDoc =
    "Problem(M, a, b, reg): an entropic transport problem checked and staged once.\n\n"
    "Makes the checks of sinkhorn_bcd and sinkhorn_splr, in their order and with their errors, keeps M\n"
    "on the device (in place where host memory is device memory: M must then not change while the\n"
    "problem lives), shifts large costs once, and solves on the support of the weights: rows and\n"
    "columns of zero weight get zero plan entries and -inf potentials. Runs continue from the current\n"
    "dual and keep everything the problem holds; Ctrl-C interrupts a run and leaves the problem usable.";
inline constexpr const char* kRunBcdDoc =
    "run_bcd(max_iter, tol=1e-6, full_tol=None) -> None\n\n"
    "Up to max_iter Sinkhorn BCD iterations from the current dual, with sinkhorn_bcd's stopping test at\n"
    "tol; a run from the start of a new problem gives sinkhorn_bcd's iterates. full_tol also stops the\n"
    "run once the full marginal error is below it (its row part from the next alpha update, the\n"
    "columns being exact after a beta update).";
inline constexpr const char* kRunSplrDoc =
    "run_splr(max_iter, tol=1e-6, full_tol=None, **options) -> None\n\n"
    "Up to max_iter SPLR iterations from the current dual, stopping when the gradient norm is below tol\n"
    "or, with full_tol, when the full marginal error of the iterate is. options: density, shift,\n"
    "sparsity_pattern_cycle, candidate_sinkhorn_iter, as sinkhorn_splr takes them. Warns\n"
    "(RuntimeWarning) as sinkhorn_splr does when the run stalls or meets a non-finite objective.";
inline constexpr const char* kSetDualDoc =
    "set_dual(x) -> None\n\n"
    "Makes x (length n + m: alpha, then beta, in the units of M) the current dual. It must be finite\n"
    "where the weights are positive; its entries elsewhere are not used.";
inline constexpr const char* kDualDoc =
    "The current dual (alpha, beta), length n + m, in the units of M; -inf where the weight is 0.";
inline constexpr const char* kPlanDoc =
    "plan() -> the transport plan at the current dual, n x m (a new array each call).\n\n"
    "It is formed once after each run, in the buffer the solvers work in; zero rows and columns where\n"
    "the weights are 0.";
inline constexpr const char* kTakePlanDoc =
    "take_plan() -> the transport plan at the current dual, n x m, in the buffer it was formed in.\n\n"
    "The problem hands that buffer over to the array returned (no copy) where device memory is host\n"
    "memory and every weight is positive; otherwise it is a copy, as plan() gives. A later run or plan\n"
    "of the problem takes a new buffer.";
inline constexpr const char* kInfoDoc =
    "dict: niter_bcd and niter_splr (iterations of all runs so far), error (the full marginal error\n"
    "||P 1 - a|| + ||P^T 1 - b|| of the current iterate), gnorm (SPLR's gradient norm after its last run,\n"
    "NaN before one), stop (why the last run ended: 'converged', 'max_iter', 'stalled',\n"
    "'nonfinite_objective' or 'interrupted'; None before any run).";

}  // namespace velmora::frontend
