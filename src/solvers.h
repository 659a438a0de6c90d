// Core entries of the solvers. Shared by every front-end; the trailing two
// flags say whether the input and output pointers are device memory.
#pragma once

#include <cstddef>

// Why a run stopped.
enum class StopReason {
    kConverged,           // its stopping test passed
    kMaxIter,             // max_iter iterations (or none asked for)
    kStalled,             // SPLR: the gradient norm stopped falling above tol
    kNonFiniteObjective,  // SPLR: the objective turned infinite or NaN
    kInterrupted,         // the interrupt check fired
};

// Both drivers work with the costs shifted by their row and column minima
// when those are large against reg (core/cost_shift.h); the plan is the same
// and the dual is returned in the units of M. Costs whose range, once
// shifted, is beyond what double precision resolves at reg are refused with
// std::runtime_error. `stop`, when given, receives why the run ended.
void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device, StopReason* stop = nullptr);

// How a cuda_sinkhorn_splr run ended, besides its iteration count.
struct SplrRunInfo {
    StopReason reason = StopReason::kMaxIter;
    // With kNonFiniteObjective: the iteration whose objective was not finite;
    // the run returned the last iterate with a finite one (the start when
    // this is 0), and gnorm is that iterate's.
    int non_finite_iteration = 0;
    // The iterate could not improve any further: its objective changes were
    // lost in rounding and its gradient norm stopped falling, above tol. The
    // run returned the iterate with the smallest gradient norm it met.
    bool stalled = false;
    double gnorm = 0.0;  // reduced gradient norm of the returned iterate
    // Steps taken on the approximate Wolfe conditions or by a secant step on
    // the derivatives, where the objective change was lost in rounding; 0 for
    // a run that never came near there.
    int rounding_steps = 0;
    // Line-search trials placed by their derivative alone, and Sinkhorn
    // candidates ranked by gradient norm alone, for the same reason; 0 as
    // well for such a run.
    long long rounding_decisions = 0;
    // Evaluations of the objective and gradient by the line searches (trials,
    // and the evaluation of a step the search did not end on).
    long long evaluations = 0;
    // Of those, the trials evaluated from the stored plan (stored_plan_trials).
    long long stored_plan_trials = 0;
    // The Sinkhorn candidates' half-updates (alpha or beta) and evaluations
    // made from the stored plan.
    long long stored_candidate_updates = 0;
    long long stored_candidate_evaluations = 0;
};

// density_max: largest fraction of plan entries kept in the sparse Hessian;
// shift_max: cap of its diagonal shift; sparsity_pattern_cycle (>= 1):
// iterations between pattern refreshes; candidate_sinkhorn_iter: 0 none,
// k > 0 sweeps per candidate, < 0 sweep until the factorisation is due
// (at least once).
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device, SplrRunInfo* info = nullptr);

// Device memory a call allocates (on host and emulated, host memory), about:
// what the front-ends compare with what the process can get before a call.
// The plan returned to the caller is not included.
size_t sinkhorn_bcd_device_bytes(int n, int m, bool inputs_on_device, bool outputs_on_device);
size_t sinkhorn_splr_device_bytes(int n, int m, double density_max, bool inputs_on_device);
// What either call may allocate besides, for a problem whose largest |M| over
// the allowed pairs is `largest_cost`: a shifted copy of M (0 when no shift
// is possible).
size_t sinkhorn_cost_shift_bytes(int n, int m, double largest_cost, double reg, bool inputs_on_device);
