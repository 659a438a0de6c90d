// Host launchers of the Sinkhorn BCD solver.
//
// The alpha update walks rows of M, the beta update walks columns; on a CPU a
// column walk is a strided gather, so the beta update instead streams over the
// rows of a block of columns and keeps a running maximum and sum per column.
// Both updates take two passes (maximum, then the shifted exponential sum) and
// need no n x m scratch.
#include "sinkhorn_bcd_kernel.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/ot_math.h"
#include "host/vec_math.h"

using velmora::host::vexp;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Below this many matrix entries the work is too small to share out.
constexpr long long kParallelThreshold = 1 << 15;

// A comparison, not fmax: the compiler vectorises it, and a NaN term is still
// ignored (the comparison is false) as fmax ignores it.
VELMORA_SIMD_CLONES double row_max(const double* Mi, const double* other, int m, double reg) {
    double mx = kMinusInf;
#pragma omp simd reduction(max : mx)
    for (int j = 0; j < m; ++j) {
        const double t = velmora::update_exponent(other[j], Mi[j], reg);
        mx = t > mx ? t : mx;
    }
    return mx;
}

VELMORA_SIMD_CLONES double row_sum_exp(const double* Mi, const double* other, int m, double reg, double mx) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < m; ++j) sum += vexp(velmora::update_exponent(other[j], Mi[j], reg) - mx);
    return sum;
}

VELMORA_SIMD_CLONES void column_max_step(const double* Mi, double alpha_i, double* colmax, int w, double reg) {
#pragma omp simd
    for (int j = 0; j < w; ++j) {
        const double t = velmora::update_exponent(alpha_i, Mi[j], reg);
        colmax[j] = t > colmax[j] ? t : colmax[j];
    }
}

VELMORA_SIMD_CLONES void column_sum_step(const double* Mi, double alpha_i, const double* colmax, double* colsum, int w,
                                         double reg) {
#pragma omp simd
    for (int j = 0; j < w; ++j) colsum[j] += vexp(velmora::update_exponent(alpha_i, Mi[j], reg) - colmax[j]);
}

VELMORA_SIMD_CLONES void plan_row(const double* Mi, double alpha_i, const double* beta, double* Pi, int m, double reg) {
#pragma omp simd
    for (int j = 0; j < m; ++j) Pi[j] = vexp(velmora::plan_exponent(alpha_i, beta[j], Mi[j], reg));
}

VELMORA_SIMD_CLONES double plan_row_sum(const double* Mi, double alpha_i, const double* beta, int m, double reg) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < m; ++j) sum += vexp(velmora::plan_exponent(alpha_i, beta[j], Mi[j], reg));
    return sum;
}

bool worth_parallel(int n, int m) { return static_cast<long long>(n) * m >= kParallelThreshold; }

}  // namespace

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t) {
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) {
        const double* Mi = M + static_cast<long long>(i) * m;
        const double mx = row_max(Mi, beta, m, reg);
        const double sum = row_sum_exp(Mi, beta, m, reg, mx);
        alpha[i] = velmora::dual_from_logsumexp(log_a[i], mx, sum, reg);
    }
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t) {
    // Column blocks small enough for their running maxima and sums to stay in
    // L1, and at least one block per thread when m allows it.
    constexpr int kMaxBlock = 512;
    const int threads = worth_parallel(n, m) ? omp_get_max_threads() : 1;
    int block = (m + threads - 1) / threads;
    block = std::clamp((block + 7) / 8 * 8, 8, kMaxBlock);
    const int nblocks = (m + block - 1) / block;

#pragma omp parallel for schedule(static) if (threads > 1)
    for (int c = 0; c < nblocks; ++c) {
        const int j0 = c * block;
        const int w = std::min(block, m - j0);
        alignas(64) double colmax[kMaxBlock];
        alignas(64) double colsum[kMaxBlock];
        std::fill(colmax, colmax + w, kMinusInf);
        std::fill(colsum, colsum + w, 0.0);
        for (int i = 0; i < n; ++i) column_max_step(M + static_cast<long long>(i) * m + j0, alpha[i], colmax, w, reg);
        for (int i = 0; i < n; ++i)
            column_sum_step(M + static_cast<long long>(i) * m + j0, alpha[i], colmax, colsum, w, reg);
        for (int j = 0; j < w; ++j) beta[j0 + j] = velmora::dual_from_logsumexp(log_b[j0 + j], colmax[j], colsum[j], reg);
    }
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) {
        const long long row = static_cast<long long>(i) * m;
        plan_row(M + row, alpha[i], beta, P + row, m, reg);
    }
}

void compute_marginal_a(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                        int m) {
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) out[i] = plan_row_sum(M + static_cast<long long>(i) * m, alpha[i], beta, m, reg);
}

double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m) {
    double sa = 0.0, sap = 0.0, sb = 0.0, sbp = 0.0;
    for (int i = 0; i < n; ++i) {
        sa += alpha[i];
        sap += alpha_prev[i];
    }
    for (int j = 0; j < m; ++j) {
        sb += beta[j];
        sbp += beta_prev[j];
    }
    const double c = velmora::difference_shift(sa, sb, sap, sbp, n, m);
    const velmora::SquaredDiffWithShift shifted_alpha{c}, shifted_beta{-c};
    double da = 0.0, db = 0.0;
    for (int i = 0; i < n; ++i) da += shifted_alpha(alpha[i], alpha_prev[i]);
    for (int j = 0; j < m; ++j) db += shifted_beta(beta[j], beta_prev[j]);
    return std::sqrt(db + da);
}
