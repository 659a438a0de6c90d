// SPLR launchers on costs computed from two point clouds (PointClouds of
// online_cost_kernel.h): the evaluation at one iterate, the line-search trial
// and the sparse Hessian. Each is the launcher of the same name in
// sinkhorn_splr_kernel.h or line_search_kernel.h with c_ij formed from the
// points (common/point_cost.h) where M_ij is read there; n = pc.n, m = pc.m,
// and the layouts (gamma, T_scratch, grad, the pattern) are those described
// there. Nothing n x m is stored: there is no Tvalues, and a new pattern is
// found by passes of its own over the entries.
//
// Implemented in src/cuda/splr_online_kernel.cu (cuda, emulated) and
// src/host/splr_online_kernel.cpp (host).
#pragma once

#include <cstddef>

#include "online_cost_kernel.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

// launch_T_objfn_grad_for without store_T: the plan's sums into T_scratch,
// the objective, the gradient (the targets of a relaxed problem, its balance
// sums when terms.balance asks for them) and, with with_gnorm, its norm.
// host_partials as there. Synchronises the stream before returning.
void launch_T_objfn_grad_online_for(const double* gamma, const PointClouds& pc, const double* ab, double reg,
                                    bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                    double* host_partials, cudaStream_t stream, const SplrMarginalTerms& terms);

// launch_line_search_computation_with_gnorm_for without store_T: gamma =
// gamma_prev + step * direc over the free entries (a balanced problem's last
// entry 0), then the evaluation above at gamma, dg = grad . direc and gnorm.
void launch_line_search_online_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                              const PointClouds& pc, const double* ab, double reg, double* gamma,
                                              double* grad, double& objfn, double& dg, double& gnorm,
                                              double* T_scratch, double* host_partials, cudaStream_t stream,
                                              const SplrMarginalTerms& terms);

// launch_sphess_for at gamma, whose plan sums T_scratch holds (those of the
// last evaluation at gamma).
//  - A new pattern (reuse_pattern false): the Ks = kept_offdiagonal_count_of(
//    K, n, mk) largest plan entries of the first mk columns, among equal
//    values those of the smaller index i * mk + j, as launch_sphess_for
//    selects them from Tvalues. Found without Tvalues: a pass histograms the
//    entries' order keys (radix_order_key of platform/algorithms/topk.h) to
//    find the bin that holds the Ks-th largest; a second pass gathers the
//    entries of that bin and above (further histogram passes on the next
//    bits narrow a bin too full to gather), and the selection runs on the
//    gathered entries alone. Memory O(Ks + Hsize), never O(n * m).
//  - A kept pattern (reuse_pattern true, Hflatind built with the same K): the
//    values recomputed at its positions from the points alone, O((Ks + Hsize)
//    d) work; the CSR index arrays are left as they are.
// The values, positions, colind and rowptr are those launch_sphess_for
// gives on the matrix of these costs, up to the rounding of the entries.
// Returns after the stream has completed.
void launch_sphess_online_for(const double* gamma, const PointClouds& pc, const double* T_scratch, double reg,
                              double shift, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                              bool reuse_pattern, cudaStream_t stream, const SplrMarginalTerms& terms);

// Device bytes launch_sphess_online_for needs at most for K (what it borrows
// and what it allocates), for the memory check before a run.
size_t sparse_hessian_online_bytes_for(int n, int m, int K, const SplrMarginalTerms& terms);
