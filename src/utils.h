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
