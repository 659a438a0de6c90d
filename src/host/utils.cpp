// Host launchers of the vector primitives. Both reduction schemes of the CUDA
// launchers reduce to the same thing on the host: one pass, summed in
// OpenMP-thread partials, combined in thread order.
#include "utils.h"

#include <algorithm>
#include <cmath>

#include "host/vec_math.h"

namespace {

// Sum over i of f(i), split statically over the OpenMP threads so the result
// does not depend on scheduling.
template <typename Term>
double parallel_sum(int n, Term term) {
    double total = 0.0;
#pragma omp parallel for simd schedule(static) reduction(+ : total) if (n > 32768)
    for (int i = 0; i < n; ++i) total += term(i);
    return total;
}

}  // namespace

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t) {
#pragma omp parallel for schedule(static) if (n > 32768)
    for (int i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void compute_scaling_inplace_cuda(double s, double* x, int n, cudaStream_t) {
#pragma omp parallel for simd schedule(static) if (n > 32768)
    for (int i = 0; i < n; ++i) x[i] = x[i] * s;
}

void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n, cudaStream_t) {
#pragma omp parallel for simd schedule(static) if (n > 32768)
    for (int i = 0; i < n; ++i) out[i] = std::fma(x[i], alpha, y[i]);
}

void compute_relaxed_targets(const double* w, const double* c, const double* x, double lambda, double* out, int n,
                             cudaStream_t) {
    if (std::isinf(lambda)) {
        std::copy(w, w + (n > 0 ? n : 0), out);
        return;
    }
#pragma omp parallel for schedule(static) if (n > 32768)
    for (int i = 0; i < n; ++i) out[i] = w[i] * std::exp((c[i] - x[i]) / lambda);
}

void compute_damped_update(const double* x, const double* c, double tau, double* out, int n, cudaStream_t) {
#pragma omp parallel for simd schedule(static) if (n > 32768)
    for (int i = 0; i < n; ++i) out[i] = std::fma(tau, x[i] - c[i], c[i]);
}

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t) {
    return std::sqrt(parallel_sum(n, [=](int i) {
        const double d = x[i] - y[i];
        return d * d;
    }));
}

double compute_l2_norm_cuda(const double* x, double* /*partials*/, int n, cudaStream_t stream) {
    return compute_l2_norm_cuda(x, n, stream);
}

double compute_dot_prod_cuda(const double* x, const double* y, double* /*partials*/, int n, cudaStream_t stream) {
    return compute_dot_prod_cuda(x, y, n, stream);
}

double compute_l2_norm_cuda(const double* x, int n, cudaStream_t) {
    return std::sqrt(parallel_sum(n, [=](int i) { return x[i] * x[i]; }));
}

double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t) {
    return parallel_sum(n, [=](int i) { return x[i] * y[i]; });
}

// The host runs each launch as it is called: the value itself is kept in the
// first slot.
void compute_l2_norm_async(const double* x, double* partials, int n, cudaStream_t stream) {
    partials[0] = compute_l2_norm_cuda(x, n, stream);
}

double l2_norm_from_partials(const double* partials, int /*n*/) { return partials[0]; }

void compute_dot_prod_async(const double* x, const double* y, double* partials, int n, cudaStream_t stream) {
    partials[0] = compute_dot_prod_cuda(x, y, n, stream);
}

double dot_prod_from_partials(const double* partials, int /*n*/) { return partials[0]; }
