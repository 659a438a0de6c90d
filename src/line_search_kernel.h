// Launcher of one trial evaluation of the SPLR line search. Implemented in
// src/cuda/line_search_kernel.cu (cuda, emulated) and
// src/host/line_search_kernel.cpp (host).
#pragma once

#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

// gamma = gamma_prev + step * direc over the Hsize = n + m - 1 free entries,
// gamma[n + m - 1] = 0; then, at that gamma, exactly what launch_T_objfn_grad
// leaves (row and column sums in T_scratch, the reduced gradient in grad, with
// store_T the plan entries of the first m - 1 columns in Tvalues), the objective objfn = reg * sum(T) - <gamma, ab> and the
// directional derivative dg = grad . direc. host_partials: host address of at
// least 512 doubles of page-locked mapped memory (slots [0, 512) are used).
// Synchronises the stream before returning.
void launch_line_search_computation(const double* gamma_prev, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                    double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                    double* host_partials, bool store_T, cudaStream_t stream);

// The same trial that also gives gnorm, the norm of the new grad (as
// compute_l2_norm_cuda over its Hsize entries), read with the same wait.
// host_partials: at least 768 doubles (slots [0, 768) are used).
void launch_line_search_computation_with_gnorm(const double* gamma_prev, const double* direc, double step,
                                               const double* M, const double* ab, double reg, int n, int m,
                                               double* gamma, double* grad, double& objfn, double& dg, double& gnorm,
                                               double* T_scratch, double* Tvalues, double* host_partials,
                                               bool store_T, cudaStream_t stream);

// Both trials for either kind of problem: with relaxed terms every entry of
// gamma moves (Hsize = n + m), the evaluation is launch_T_objfn_grad's with
// the same terms (targets written), and dg and gnorm run over n + m entries.
// Balanced terms give exactly the launchers above.
void launch_line_search_computation_for(const double* gamma_prev, const double* direc, double step, const double* M,
                                        const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                        double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                        double* host_partials, bool store_T, cudaStream_t stream,
                                        const SplrMarginalTerms& terms);
void launch_line_search_computation_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, double* Tvalues,
                                                   double* host_partials, bool store_T, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms);

// launch_line_search_computation_with_gnorm_for with the plan's entries from
// a stored plan (never stored again). Returns false when the trial iterate
// (written to gamma) lies beyond kStoredPlanReach of the reference, or is not
// finite; nothing else is then computed, and the caller evaluates the trial
// exactly.
bool launch_line_search_from_stored_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, const StoredPlan& stored,
                                                   double* host_partials, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms);
