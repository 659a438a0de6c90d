// Docstrings of the Problem classes of both modules (numpydoc form; pybind11
// puts each method's signature above them).
#pragma once

namespace velmora::frontend {

// Adjacent literals join into one string, so the line breaks are the \n written in them, and \n\n
// separates the sections. inline constexpr lets several source files include the header without
// clashing definitions.
inline constexpr const char* kProblemDoc =
    "An entropic transport problem checked and staged once.\n\n"
    "Made by ``velmora.Problem(M, a, b, reg)``. Makes the checks of sinkhorn_bcd and sinkhorn_splr, in\n"
    "their order and with their errors, keeps M on the device (in place where host memory is device\n"
    "memory: M must then not change while the problem lives), shifts large costs once, and solves on\n"
    "the support of the weights: rows and columns of zero weight get zero plan entries and -inf\n"
    "potentials. Runs continue from the current dual and keep everything the problem holds; Ctrl-C\n"
    "interrupts a run and leaves the problem usable.\n\n"
    "Its arguments are velmora.Problem's: M (n x m), a (n), b (m) and reg, checked as sinkhorn_bcd checks\n"
    "them.";
// The defaults named in the text are set separately, by the py::arg values in
// bind_problem_methods; change both together.
inline constexpr const char* kRunBcdDoc =
    "Sinkhorn BCD iterations from the current dual.\n\n"
    "A run from the start of a new problem gives sinkhorn_bcd's iterates.\n\n"
    "Parameters\n"
    "----------\n"
    "max_iter : int\n"
    "    Largest number of iterations.\n"
    "tol : float, default 1e-6\n"
    "    Tolerance of sinkhorn_bcd's stopping test.\n"
    "full_tol : float, optional\n"
    "    Also stops the run once the full marginal error is below it (its row part from the next\n"
    "    alpha update, the columns being exact after a beta update).\n\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "    The iterate stays in the problem: see dual, plan() and info.";
// The options are read from the keyword arguments by read_run_options, not declared to pybind11,
// so the signature does not name them and this text has to.
inline constexpr const char* kRunSplrDoc =
    "SPLR iterations from the current dual.\n\n"
    "Parameters\n"
    "----------\n"
    "max_iter : int\n"
    "    Largest number of iterations.\n"
    "tol : float, default 1e-6\n"
    "    The run stops when the gradient norm is below it.\n"
    "full_tol : float, optional\n"
    "    Also stops the run once the full marginal error of the iterate is below it.\n"
    "**options\n"
    "    density, shift, sparsity_pattern_cycle, candidate_sinkhorn_iter, as sinkhorn_splr takes them.\n\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "    The iterate stays in the problem: see dual, plan() and info.\n\n"
    "Warns\n"
    "-----\n"
    "RuntimeWarning\n"
    "    As sinkhorn_splr does when the run stalls or meets a non-finite objective.";
// With a = (0.5, 0, 0.5) and b = (1), x has 4 entries and x[1] is ignored, because the core holds
// the rows and columns of positive weight alone.
inline constexpr const char* kSetDualDoc =
    "Make x the current dual.\n\n"
    "Parameters\n"
    "----------\n"
    "x : array_like or torch.Tensor\n"
    "    Length n + m: alpha, then beta, in the units of M. It must be finite where the weights are\n"
    "    positive; its entries elsewhere are not used.";
// The -inf entries are filled in around the core's shorter dual. They may go back into set_dual
// unchanged, since it does not use the entries at zero weights.
inline constexpr const char* kDualDoc =
    "The current dual (alpha, beta), length n + m, in the units of M; -inf where the weight is 0.";
// A new array each call means the caller may write into it without touching the problem's own
// buffer.
inline constexpr const char* kPlanDoc =
    "The transport plan at the current dual.\n\n"
    "It is formed once after each run, in the buffer the solvers work in; zero rows and columns where\n"
    "the weights are 0.\n\n"
    "Returns\n"
    "-------\n"
    "array or tensor\n"
    "    The plan, n x m (a new array each call).";
// Both conditions of the hand-over are needed: the array must be able to point at the buffer, and
// the buffer must already have the full n x m shape, with no zero rows or columns to add.
inline constexpr const char* kTakePlanDoc =
    "The transport plan at the current dual, in the buffer it was formed in.\n\n"
    "The problem hands that buffer over to the array returned (no copy) where device memory is host\n"
    "memory and every weight is positive; otherwise it is a copy, as plan() gives. A later run or plan\n"
    "of the problem takes a new buffer.\n\n"
    "Returns\n"
    "-------\n"
    "array or tensor\n"
    "    The plan, n x m.";
// error belongs to the current iterate and so follows a set_dual, while gnorm and stop describe a
// run that has ended.
inline constexpr const char* kInfoDoc =
    "dict: niter_bcd and niter_splr (iterations of all runs so far), error (the full marginal error\n"
    "||P 1 - a|| + ||P^T 1 - b|| of the current iterate), gnorm (SPLR's gradient norm after its last run,\n"
    "NaN before one), stop (why the last run ended: 'converged', 'max_iter', 'stalled',\n"
    "'nonfinite_objective' or 'interrupted'; None before any run).";

}  // namespace velmora::frontend
