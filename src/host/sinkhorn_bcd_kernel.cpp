// Host launchers of the Sinkhorn BCD solver.
//
// The alpha update walks rows of M, the beta update walks columns; on a CPU a
// column walk is a strided gather, so the beta update instead streams over the
// rows of a block of columns and keeps a running maximum and sum per column.
// Each update makes one pass over M: the exponential sum is shifted by the
// previous potential's log-sum-exp (for row i, ln a_i - alpha_i / reg, read
// from the output before it is overwritten; 0 where that is not finite)
// instead of by the line's maximum, which would need a pass of its own. A
// line whose shifted sum leaves [2^-400, DBL_MAX] (the shift was far off) is
// redone in two passes, maximum then shifted sum. Either way the result is
// the same log-sum-exp to rounding. The exponents are the exact quotients of
// ot_math.h (by reciprocal and correction, see quotient() in vec_math.h);
// exp is the vectorised one of vec_math.h, on AVX-512 CPUs exp8().
#include "sinkhorn_bcd_kernel.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "common/ot_math.h"
#include "host/vec_math.h"

using velmora::host::Isa;
using velmora::host::quotient;
using velmora::host::vexp;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Below this many matrix entries the work is too small to share out.
constexpr long long kParallelThreshold = 1 << 15;

// A sum shifted by a bound rather than by the maximum is kept when it lies
// here: above, a term or the sum overflowed; below, terms that matter may
// have lost bits to gradual underflow.
bool shifted_sum_usable(double sum) { return sum >= 0x1p-400 && sum <= DBL_MAX; }

// ---- Two-pass form (maximum, then the shifted sum), the fallback.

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

// The shift of a one-pass sum: the previous log-sum-exp when it is finite,
// else 0 (any finite value is a valid shift; a poor one only sends the line
// to the two-pass form).
double shift_from(double log_w, double previous_dual, double reg) {
    const double s = log_w - previous_dual / reg;
    return std::isfinite(s) ? s : 0.0;
}

// ---- One-pass loops, one body per instruction set.
//
// row_shifted_sum:    sum_j exp((other_j - M_ij) / reg - shift)
// column_shifted_sums: colsum_j += exp((alpha_i - M_ij) / reg - shift_j) over rows [i0, i1)
// plan_row:           P_ij = exp(((alpha_i + beta_j) - M_ij) / reg)
//
// In the sums, the exponent is one fma, x * (1 / reg) - shift, where the
// fallback form divides: x / reg is itself rounded to within half an ulp of
// |x / reg|, and 1 / reg to half an ulp, so the two are equally accurate and
// differ by rounding. (Without hardware fma, the baseline divides.) The plan,
// an output compared entry by entry, keeps the exact quotient of ot_math.h.

template <bool kFma>
inline __attribute__((always_inline)) double shifted_exponent(double x, double reg, double inv, double shift) {
    if constexpr (kFma) {
        return __builtin_fma(x, inv, -shift);
    } else {
        return x / reg - shift;
    }
}

template <bool kFma>
inline __attribute__((always_inline)) double row_shifted_sum_portable(const double* Mi, const double* other, int m,
                                                                      double reg, double inv, double shift) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < m; ++j) sum += vexp(shifted_exponent<kFma>(other[j] - Mi[j], reg, inv, shift));
    return sum;
}

template <bool kFma>
inline __attribute__((always_inline)) void column_shifted_sums_portable(const double* M, long long m,
                                                                        const double* alpha, int i0, int i1,
                                                                        const double* shift, double* colsum, int w,
                                                                        double reg, double inv) {
    for (int i = i0; i < i1; ++i) {
        const double* Mi = M + i * m;
        const double alpha_i = alpha[i];
#pragma omp simd
        for (int j = 0; j < w; ++j) colsum[j] += vexp(shifted_exponent<kFma>(alpha_i - Mi[j], reg, inv, shift[j]));
    }
}

template <bool kFma>
inline __attribute__((always_inline)) void plan_row_portable(const double* Mi, double alpha_i, const double* beta,
                                                             double* Pi, int m, double reg, double inv) {
#pragma omp simd
    for (int j = 0; j < m; ++j) Pi[j] = vexp(quotient<kFma>((alpha_i + beta[j]) - Mi[j], reg, inv));
}

double row_shifted_sum_baseline(const double* Mi, const double* other, int m, double reg, double inv, double shift) {
    return row_shifted_sum_portable<false>(Mi, other, m, reg, inv, shift);
}
void column_shifted_sums_baseline(const double* M, long long m, const double* alpha, int i0, int i1,
                                  const double* shift, double* colsum, int w, double reg, double inv) {
    column_shifted_sums_portable<false>(M, m, alpha, i0, i1, shift, colsum, w, reg, inv);
}
void plan_row_baseline(const double* Mi, double alpha_i, const double* beta, double* Pi, int m, double reg,
                       double inv) {
    plan_row_portable<false>(Mi, alpha_i, beta, Pi, m, reg, inv);
}

#if VELMORA_X86_DISPATCH
VELMORA_TARGET_AVX2 double row_shifted_sum_avx2(const double* Mi, const double* other, int m, double reg, double inv,
                                                double shift) {
    return row_shifted_sum_portable<true>(Mi, other, m, reg, inv, shift);
}
VELMORA_TARGET_AVX2 void column_shifted_sums_avx2(const double* M, long long m, const double* alpha, int i0, int i1,
                                                  const double* shift, double* colsum, int w, double reg,
                                                  double inv) {
    column_shifted_sums_portable<true>(M, m, alpha, i0, i1, shift, colsum, w, reg, inv);
}
VELMORA_TARGET_AVX2 void plan_row_avx2(const double* Mi, double alpha_i, const double* beta, double* Pi, int m,
                                       double reg, double inv) {
    plan_row_portable<true>(Mi, alpha_i, beta, Pi, m, reg, inv);
}

using velmora::host::exp8;
using velmora::host::quot8;

// Software prefetch distance of the streaming loops, in doubles (2 KiB).
constexpr int kPrefetchAhead = 256;
using velmora::host::tail_mask;

VELMORA_TARGET_AVX512 double row_shifted_sum_avx512(const double* Mi, const double* other, int m, double reg,
                                                    double inv, double shift) {
    const __m512d vinv = _mm512_set1_pd(inv), vshift = _mm512_set1_pd(shift);
#define VELMORA_TERM(o, mij) exp8<false>(_mm512_fmsub_pd(_mm512_sub_pd(o, mij), vinv, vshift))
    __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
    int j = 0;
    for (; j + 16 <= m; j += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(Mi + j + kPrefetchAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(Mi + j + kPrefetchAhead + 8), _MM_HINT_T0);
        acc0 = _mm512_add_pd(acc0, VELMORA_TERM(_mm512_loadu_pd(other + j), _mm512_loadu_pd(Mi + j)));
        acc1 = _mm512_add_pd(acc1, VELMORA_TERM(_mm512_loadu_pd(other + j + 8), _mm512_loadu_pd(Mi + j + 8)));
    }
    for (; j < m; j += 8) {
        const __mmask8 k = m - j >= 8 ? 0xFF : tail_mask(m - j);
        const __m512d t = VELMORA_TERM(_mm512_maskz_loadu_pd(k, other + j), _mm512_maskz_loadu_pd(k, Mi + j));
        acc0 = _mm512_mask_add_pd(acc0, k, acc0, t);
    }
#undef VELMORA_TERM
    return _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1));
}

// Four rows at a time: each column's sum stays in a register across them
// (still added in row order).
VELMORA_TARGET_AVX512 void column_shifted_sums_avx512(const double* M, long long m, const double* alpha, int i0,
                                                      int i1, const double* shift, double* colsum, int w, double reg,
                                                      double inv) {
    const __m512d vinv = _mm512_set1_pd(inv);
#define VELMORA_TERM(a, mij) exp8<false>(_mm512_fmsub_pd(_mm512_sub_pd(a, mij), vinv, vs))
    int i = i0;
    for (; i + 4 <= i1; i += 4) {
        const double* M0 = M + i * m;
        const __m512d a0 = _mm512_set1_pd(alpha[i]), a1 = _mm512_set1_pd(alpha[i + 1]);
        const __m512d a2 = _mm512_set1_pd(alpha[i + 2]), a3 = _mm512_set1_pd(alpha[i + 3]);
        for (int j = 0; j < w; j += 8) {
            const __mmask8 k = w - j >= 8 ? 0xFF : tail_mask(w - j);
            const __m512d vs = _mm512_maskz_loadu_pd(k, shift + j);
            __m512d s = _mm512_maskz_loadu_pd(k, colsum + j);
            s = _mm512_add_pd(s, VELMORA_TERM(a0, _mm512_maskz_loadu_pd(k, M0 + j)));
            s = _mm512_add_pd(s, VELMORA_TERM(a1, _mm512_maskz_loadu_pd(k, M0 + m + j)));
            s = _mm512_add_pd(s, VELMORA_TERM(a2, _mm512_maskz_loadu_pd(k, M0 + 2 * m + j)));
            s = _mm512_add_pd(s, VELMORA_TERM(a3, _mm512_maskz_loadu_pd(k, M0 + 3 * m + j)));
            _mm512_mask_storeu_pd(colsum + j, k, s);
        }
    }
    for (; i < i1; ++i) {
        const double* Mi = M + i * m;
        const __m512d a0 = _mm512_set1_pd(alpha[i]);
        for (int j = 0; j < w; j += 8) {
            const __mmask8 k = w - j >= 8 ? 0xFF : tail_mask(w - j);
            const __m512d vs = _mm512_maskz_loadu_pd(k, shift + j);
            const __m512d s = _mm512_maskz_loadu_pd(k, colsum + j);
            _mm512_mask_storeu_pd(colsum + j, k, _mm512_add_pd(s, VELMORA_TERM(a0, _mm512_maskz_loadu_pd(k, Mi + j))));
        }
    }
#undef VELMORA_TERM
}

VELMORA_TARGET_AVX512 void plan_row_avx512(const double* Mi, double alpha_i, const double* beta, double* Pi, int m,
                                           double reg, double inv) {
    const __m512d vreg = _mm512_set1_pd(reg), vinv = _mm512_set1_pd(inv), va = _mm512_set1_pd(alpha_i);
    for (int j = 0; j < m; j += 8) {
        const __mmask8 k = m - j >= 8 ? 0xFF : tail_mask(m - j);
        const __m512d x = _mm512_sub_pd(_mm512_add_pd(va, _mm512_maskz_loadu_pd(k, beta + j)),
                                        _mm512_maskz_loadu_pd(k, Mi + j));
        _mm512_mask_storeu_pd(Pi + j, k, exp8(quot8(x, vreg, vinv)));
    }
}
#endif

// The instruction set of this call: the reciprocal forms need reg in range.
Isa level_for(double reg) {
    return velmora::host::quotient_by_reciprocal_ok(reg) ? velmora::host::isa() : Isa::kBaseline;
}

double row_shifted_sum(Isa level, const double* Mi, const double* other, int m, double reg, double inv,
                       double shift) {
#if VELMORA_X86_DISPATCH
    if (level == Isa::kAvx512) return row_shifted_sum_avx512(Mi, other, m, reg, inv, shift);
    if (level == Isa::kAvx2) return row_shifted_sum_avx2(Mi, other, m, reg, inv, shift);
#endif
    return row_shifted_sum_baseline(Mi, other, m, reg, inv, shift);
}

void column_shifted_sums(Isa level, const double* M, long long m, const double* alpha, int i0, int i1,
                         const double* shift, double* colsum, int w, double reg, double inv) {
#if VELMORA_X86_DISPATCH
    if (level == Isa::kAvx512) return column_shifted_sums_avx512(M, m, alpha, i0, i1, shift, colsum, w, reg, inv);
    if (level == Isa::kAvx2) return column_shifted_sums_avx2(M, m, alpha, i0, i1, shift, colsum, w, reg, inv);
#endif
    column_shifted_sums_baseline(M, m, alpha, i0, i1, shift, colsum, w, reg, inv);
}

void plan_row(Isa level, const double* Mi, double alpha_i, const double* beta, double* Pi, int m, double reg,
              double inv) {
#if VELMORA_X86_DISPATCH
    if (level == Isa::kAvx512) return plan_row_avx512(Mi, alpha_i, beta, Pi, m, reg, inv);
    if (level == Isa::kAvx2) return plan_row_avx2(Mi, alpha_i, beta, Pi, m, reg, inv);
#endif
    plan_row_baseline(Mi, alpha_i, beta, Pi, m, reg, inv);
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
    const Isa level = level_for(reg);
    const double inv = 1.0 / reg;
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) {
        const double* Mi = M + static_cast<long long>(i) * m;
        const double shift = shift_from(log_a[i], alpha[i], reg);
        double sum = row_shifted_sum(level, Mi, beta, m, reg, inv, shift);
        if (shifted_sum_usable(sum)) {
            alpha[i] = velmora::dual_from_logsumexp(log_a[i], shift, sum, reg);
        } else {
            const double mx = row_max(Mi, beta, m, reg);
            sum = row_sum_exp(Mi, beta, m, reg, mx);
            alpha[i] = velmora::dual_from_logsumexp(log_a[i], mx, sum, reg);
        }
    }
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t) {
    if (m <= 0) return;
    const Isa level = level_for(reg);
    const double inv = 1.0 / reg;
    const bool parallel = worth_parallel(n, m);
    // Column blocks small enough for their shifts and sums to stay in L2, and
    // at least one block per thread when m allows it. Many rows and few
    // columns (20000 x 50): one block, its rows split into 4 or 8 chunks
    // whose sums add (they share the shifts), so that the threads get even
    // shares. The chunk count depends on the shape only, so the result does
    // not depend on the number of threads.
    constexpr int kMaxBlock = 2048;
    const int threads = parallel ? omp_get_max_threads() : 1;
    const int row_chunks = m > kMaxBlock ? 1 : (n >= 8192 ? 8 : (n >= 2048 ? 4 : 1));
    int block = row_chunks > 1 ? m : (m + threads - 1) / threads;
    block = std::clamp((block + 7) / 8 * 8, 8, kMaxBlock);
    const int nblocks = (m + block - 1) / block;

    std::vector<double> shift(m), partial(static_cast<size_t>(row_chunks) * m, 0.0);
    std::vector<char> redo(m, 0);
    for (int j = 0; j < m; ++j) shift[j] = shift_from(log_b[j], beta[j], reg);

    const int tasks = nblocks * row_chunks;
#pragma omp parallel for schedule(static) if (parallel)
    for (int t = 0; t < tasks; ++t) {
        const int c = t / row_chunks, r = t % row_chunks;
        const int j0 = c * block;
        const int w = std::min(block, m - j0);
        const int i0 = static_cast<int>(static_cast<long long>(n) * r / row_chunks);
        const int i1 = static_cast<int>(static_cast<long long>(n) * (r + 1) / row_chunks);
        double* colsum = partial.data() + static_cast<size_t>(r) * m + j0;
        column_shifted_sums(level, M + j0, m, alpha, i0, i1, shift.data() + j0, colsum, w, reg, inv);
    }
    bool any_redo = false;
    for (int j = 0; j < m; ++j) {
        double sum = 0.0;
        for (int r = 0; r < row_chunks; ++r) sum += partial[static_cast<size_t>(r) * m + j];
        if (shifted_sum_usable(sum)) {
            beta[j] = velmora::dual_from_logsumexp(log_b[j], shift[j], sum, reg);
        } else {
            redo[j] = 1;
            any_redo = true;
        }
    }
    if (!any_redo) return;

    // The blocks holding columns with no usable one-pass sum: two passes
    // over their rows (maximum, then the shifted sum), for those columns.
#pragma omp parallel for schedule(static) if (parallel)
    for (int c = 0; c < nblocks; ++c) {
        const int j0 = c * block;
        const int w = std::min(block, m - j0);
        if (std::find(redo.begin() + j0, redo.begin() + j0 + w, 1) == redo.begin() + j0 + w) continue;
        alignas(64) double colmax[kMaxBlock];
        alignas(64) double colsum[kMaxBlock];
        std::fill(colmax, colmax + w, kMinusInf);
        std::fill(colsum, colsum + w, 0.0);
        for (int i = 0; i < n; ++i) column_max_step(M + static_cast<long long>(i) * m + j0, alpha[i], colmax, w, reg);
        for (int i = 0; i < n; ++i)
            column_sum_step(M + static_cast<long long>(i) * m + j0, alpha[i], colmax, colsum, w, reg);
        for (int j = 0; j < w; ++j)
            if (redo[j0 + j]) beta[j0 + j] = velmora::dual_from_logsumexp(log_b[j0 + j], colmax[j], colsum[j], reg);
    }
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
    const Isa level = level_for(reg);
    const double inv = 1.0 / reg;
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) {
        const long long row = static_cast<long long>(i) * m;
        plan_row(level, M + row, alpha[i], beta, P + row, m, reg, inv);
    }
}

void compute_marginal_a(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                        int m) {
#pragma omp parallel for schedule(static) if (worth_parallel(n, m))
    for (int i = 0; i < n; ++i) out[i] = plan_row_sum(M + static_cast<long long>(i) * m, alpha[i], beta, m, reg);
}

void compute_marginal_from_update(const double* a, const double* alpha, const double* alpha_next, double* out,
                                  double reg, int n) {
    for (int i = 0; i < n; ++i) out[i] = velmora::marginal_from_update(a[i], alpha[i], alpha_next[i], reg);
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
