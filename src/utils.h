// Vector primitives on device vectors: element-wise operations and two
// reduction schemes.
//   single-scalar: blocks atomically add into one device scalar that the
//                  launcher allocates, reads back and frees;
//   partials:      block k writes slot k of a caller-owned page-locked, mapped
//                  host buffer of at least 256 doubles; the host adds the
//                  slots after synchronising the stream.
// Implemented in src/cuda/utils.cu (cuda, emulated) and src/host/utils.cpp.
#pragma once

#include "platform/platform.h"

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream);
void compute_scaling_inplace_cuda(double s, double* x, int n, cudaStream_t stream);
void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n, cudaStream_t stream);
// The marginals of a relaxed side (core/problem.h, Marginals):
// out_i = w_i * exp((c_i - x_i) / lambda), the target the plan's sums are
// held to at the potentials x; w itself when lambda is infinite.
void compute_relaxed_targets(const double* w, const double* c, const double* x, double lambda, double* out, int n,
                             cudaStream_t stream);
// out_i = c_i + tau * (x_i - c_i): the exact update of a relaxed side from
// the balanced one x, with tau = lambda / (lambda + reg). out may be x.
void compute_damped_update(const double* x, const double* c, double tau, double* out, int n, cudaStream_t stream);

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream);
double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream);
double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream);
double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream);
double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream);

// The partials scheme without its wait, for a caller that synchronises the
// stream anyway: the *_async launch fills `partials` (at least 256 doubles)
// and returns; once the caller has synchronised the stream, *_from_partials
// gives exactly what compute_l2_norm_cuda / compute_dot_prod_cuda would have
// returned. No other reduction may use those partials in between.
void compute_l2_norm_async(const double* x, double* partials, int n, cudaStream_t stream);
double l2_norm_from_partials(const double* partials, int n);
void compute_dot_prod_async(const double* x, const double* y, double* partials, int n, cudaStream_t stream);
double dot_prod_from_partials(const double* partials, int n);
