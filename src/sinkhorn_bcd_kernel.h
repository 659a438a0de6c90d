// Launchers of the Sinkhorn block-coordinate-descent solver: exact log-domain
// dual updates, the transport plan and the shift-invariant iterate difference.
// Implemented in src/cuda/sinkhorn_bcd_kernel.cu (cuda, emulated) and
// src/host/sinkhorn_bcd_kernel.cpp (host). The driver is src/core/sinkhorn_bcd.cpp.
#pragma once

#include "platform/platform.h"

// alpha_i = reg*log a_i - reg*log sum_j exp((beta_j - M_ij)/reg), max-shifted.
// The host launchers read the output's previous content as a hint (the
// previous potential gives the shift of a one-pass sum): any content gives
// the update to rounding, but the last bits follow it, so callers that want
// reproducible runs give it defined content.
void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t stream);
// beta_j = reg*log b_j - reg*log sum_i exp((alpha_i - M_ij)/reg), max-shifted.
void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t stream);
// P_ij = exp(((alpha_i + beta_j) - M_ij)/reg), on the legacy default stream.
void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m);
// Change of (alpha, beta) against the previous iterate, modulo the shift
// (alpha + k, beta - k) that leaves the plan unchanged. Synchronous.
double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m);
// The same difference in two kernels on `stream`, read back through the
// first (at most 256) slots of the caller's page-locked, mapped
// `host_partials` after one synchronisation of the stream: no allocation,
// one wait. The sums are associated in another order than
// compute_iter_difference's, a fixed one.
double compute_iter_difference_fused(const double* alpha, const double* beta, const double* alpha_prev,
                                     const double* beta_prev, int n, int m, double* host_partials,
                                     cudaStream_t stream);
// out_i = sum_j exp(((alpha_i + beta_j) - M_ij)/reg), on the legacy default stream.
void compute_marginal_a(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                        int m);
// out_i = a_i * exp((alpha_i - alpha_next_i)/reg): the row marginal at
// (alpha, beta) when alpha_next is the alpha update at beta. On the legacy
// default stream.
void compute_marginal_from_update(const double* a, const double* alpha, const double* alpha_next, double* out,
                                  double reg, int n);

// The alternating dual updates of one run, through one object that may keep
// state between them: bcd_update_alpha gives compute_optimal_alpha's update,
// bcd_update_beta compute_optimal_beta's, to rounding. Every target keeps
// the kernel matrix K_ij = exp((s_i + t_j - M_ij)/reg) at reference
// potentials (s, t) in `scratch` (n*m doubles, overwritten; the driver lends
// the plan's buffer) and updates by products with it, falling back to the
// log-domain update where the numbers would leave their range: see
// src/host/sinkhorn_bcd_scaled.cpp and src/cuda/sinkhorn_bcd_scaled.cu.
// Without scratch, with a zero weight or with a reg whose reciprocal is out
// of range the calls go to the launchers. The output's previous content is
// read as a hint, as by the launchers. bcd_updates_begin reads the
// log-weights (a wait for `stream` on the device targets); the updates are
// queued on `stream` and wait for nothing.
struct BcdUpdates;
BcdUpdates* bcd_updates_begin(const double* M, const double* log_a, const double* log_b, double* scratch, double reg,
                              int n, int m, cudaStream_t stream);
void bcd_update_alpha(BcdUpdates* updates, const double* beta, double* alpha);
void bcd_update_beta(BcdUpdates* updates, const double* alpha, double* beta);
void bcd_updates_end(BcdUpdates* updates);
// Updates on costs computed from point clouds (online_cost_kernel.h): the
// online launchers' log-domain passes, with no scratch and no device state.
// bcd_updates_restart does nothing to them.
struct PointClouds;
BcdUpdates* bcd_updates_begin_online(const PointClouds& clouds, const double* log_a, const double* log_b, double reg,
                                     cudaStream_t stream);
// The scratch was overwritten (by a plan, or an SPLR run's entries): the next
// update forms the kernel matrix again, as the first update of a new object
// would. Allocates nothing.
void bcd_updates_restart(BcdUpdates* updates);
// Device memory an update object holds besides the scratch (the reference
// potentials, one side's factors and its state on the device; none on host).
size_t bcd_updates_device_bytes(int n, int m);
