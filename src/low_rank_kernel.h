// Launchers of the low-rank (rank-two) correction of the SPLR search
// direction. Implemented in src/cuda/low_rank_kernel.cu (cuda, emulated) and
// src/host/low_rank_kernel.cpp (host). The driver is src/core/sinkhorn_splr.cpp.
//
// Both reduce over n entries (the driver passes n = Hsize) into per-block
// partial sums in host_partials, the host address of page-locked mapped
// memory: launch_low_rank uses slots [0, 512), launch_low_rank_search_direc
// slots [0, 768). No other reduction may use those slots during the call.
#pragma once

#include "platform/platform.h"

// y_out = grad - grad_prev, s_out = gamma - gamma_prev, ys = y.s, yy = y.y.
// Synchronises the stream before it reads the partials.
void launch_low_rank(const double* grad, const double* grad_prev, const double* gamma, const double* gamma_prev,
                     double* y_out, double* s_out, double& ys, double& yy, int n, double* host_partials,
                     cudaStream_t stream);

// direc += rho * ((1/reg + rho * y.sol_y) * s.grad - y.direc) * s - rho * s.grad * sol_y,
// rho = 1 / ys. Synchronises the stream once (for the three dot products);
// the update itself is queued on the stream and not waited for.
void launch_low_rank_search_direc(double* direc, const double* sol_y, const double* grad, const double* y_vec,
                                  const double* s_vec, double ys, double reg, int n, double* host_partials,
                                  cudaStream_t stream);

// launch_low_rank_search_direc in two halves, for a caller that waits for
// the stream anyway: the three dot products into host_partials (slots
// [0, 768)), not waited for; then, after the caller has synchronised the
// stream, the coefficients from those partials and the update, queued on the
// stream. Together they give exactly what launch_low_rank_search_direc does.
void launch_low_rank_search_direc_dots(const double* direc, const double* sol_y, const double* grad,
                                       const double* y_vec, const double* s_vec, int n, double* host_partials,
                                       cudaStream_t stream);
void finish_low_rank_search_direc(double* direc, const double* sol_y, const double* s_vec, double ys, double reg,
                                  int n, const double* host_partials, cudaStream_t stream);
