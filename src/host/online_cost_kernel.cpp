// Host launchers on costs computed from point clouds (online_cost_kernel.h).
//
// A row walks the other cloud in tiles of kTile points: the tile's costs are
// formed coordinate by coordinate along the transposed cloud (contiguous, so
// the loops vectorise), kept in an L1-sized buffer with their exponents, and
// folded into the row's running (maximum, sum). Rows are shared out among the
// OpenMP threads; a row's result does not depend on how many there are. The
// exponents are the exact quotients of ot_math.h (by reciprocal and
// correction, quotient() in vec_math.h); exp is the vectorised one.
#include "online_cost_kernel.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

#include "common/ot_math.h"
#include "host/point_costs.h"
#include "host/vec_math.h"

using velmora::host::Isa;
using velmora::host::quotient;
using velmora::host::tile_costs;
using velmora::host::vexp;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr int kTile = 256;
// Below this many (entries x coordinates) the work is too small to share out.
constexpr long long kParallelWork = 1 << 16;

bool worth_parallel(const PointClouds& pc) {
    return static_cast<long long>(pc.n) * pc.m * (pc.d + 8) >= kParallelWork && pc.n > 1;
}

// The plan entries of row i against the tile, into p (c holds the costs).
template <bool kFma>
inline __attribute__((always_inline)) void tile_plan(double alpha_i, const double* beta, const double* c, int w,
                                                     double reg, double inv, double* p) {
#pragma omp simd
    for (int j = 0; j < w; ++j) p[j] = vexp(quotient<kFma>((alpha_i + beta[j]) - c[j], reg, inv));
}

// Sums and maxima over a tile by lanes: lane l takes the terms l, l + 8,
// ... and the lanes are combined in order at the end (a fixed order). GCC
// does not vectorise `omp simd reduction` loops nested in the tile loop.
constexpr int kLanes = 8;

inline __attribute__((always_inline)) double lanes_total(const double* acc) {
    double s = 0.0;
    for (int l = 0; l < kLanes; ++l) s += acc[l];
    return s;
}

// exp(x) for the terms of a max-shifted sum (x <= 0, x = -inf allowed): vexp
// without its overflow, NaN and subnormal handling. Arguments below -708 give
// about exp(-708) instead of less: against the sum's largest term, 1, such
// terms add nothing whatever their number below 2^500. Within one unit in
// the last place elsewhere, as vexp (the same polynomial).
#pragma omp declare simd notinbranch
inline __attribute__((always_inline)) double exp_of_shifted_term(double x) {
    constexpr double kLog2e = 1.4426950408889634074;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kShifter = 6755399441055744.0;
    constexpr std::uint64_t kShifterBits = 0x4338000000000000ULL;
    const double xc = x < -708.0 ? -708.0 : x;
    const double t = xc * kLog2e + kShifter;
    const double kd = t - kShifter;
    const double r = (xc - kd * kLn2Hi) - kd * kLn2Lo;
    const double p = velmora::host::exp_of_reduced(r);
    const std::uint64_t k = std::bit_cast<std::uint64_t>(t) - kShifterBits;
    return p * std::bit_cast<double>((k + 1023) << 52);
}

// sum_j exp(e_j - mx), one function per instruction set (not inlined: the
// reduction vectorises in a function of its own, not nested in the tile
// loop).
#define VELMORA_SUM_EXP(suffix, attribute)                                          \
    attribute __attribute__((noinline)) double sum_exp_##suffix(const double* e, int w, double mx) { \
        double s = 0.0;                                                              \
        _Pragma("omp simd reduction(+ : s)") for (int j = 0; j < w; ++j) s += exp_of_shifted_term(e[j] - mx); \
        return s;                                                                    \
    }
VELMORA_SUM_EXP(baseline, )
#if VELMORA_X86_DISPATCH
VELMORA_SUM_EXP(fma, VELMORA_TARGET_AVX2)
#endif
#undef VELMORA_SUM_EXP

template <bool kFma>
inline __attribute__((always_inline)) double tile_sum_exp(const double* e, int w, double mx) {
#if VELMORA_X86_DISPATCH
    if constexpr (kFma) return sum_exp_fma(e, w, mx);
#endif
    return sum_exp_baseline(e, w, mx);
}

// sum_j p_j v_j
inline __attribute__((always_inline)) double tile_dot(const double* p, const double* v, int w) {
    alignas(64) double acc[kLanes] = {};
    int j = 0;
    for (; j + kLanes <= w; j += kLanes) {
#pragma omp simd
        for (int l = 0; l < kLanes; ++l) acc[l] += p[j + l] * v[j + l];
    }
    double s = lanes_total(acc);
    for (; j < w; ++j) s += p[j] * v[j];
    return s;
}

// The largest of w values, one function per instruction set (as sum_exp).
#define VELMORA_MAX_OF(suffix, attribute)                                                         \
    attribute __attribute__((noinline)) double max_of_##suffix(const double* e, int w) {          \
        double t = kMinusInf;                                                                     \
        _Pragma("omp simd reduction(max : t)") for (int j = 0; j < w; ++j) t = e[j] > t ? e[j] : t; \
        return t;                                                                                 \
    }
VELMORA_MAX_OF(baseline, )
#if VELMORA_X86_DISPATCH
VELMORA_MAX_OF(fma, VELMORA_TARGET_AVX2)
#endif
#undef VELMORA_MAX_OF

// e_j = (b_j - c_j) / reg, and their maximum. The sums' exponents are taken
// by the reciprocal (within an ulp of the quotient, as the dense launchers'
// one-pass sums take them); the plan entries keep the exact quotient.
template <bool kFma>
inline __attribute__((always_inline)) double tile_exponents(const double* b, const double* c, int w, double reg,
                                                            double inv, double* e) {
#pragma omp simd
    for (int j = 0; j < w; ++j) e[j] = kFma ? (b[j] - c[j]) * inv : (b[j] - c[j]) / reg;
#if VELMORA_X86_DISPATCH
    if constexpr (kFma) return max_of_fma(e, w);
#endif
    return max_of_baseline(e, w);
}

// A tile's terms folded into a row's running log-sum-exp (mx, sum): c holds
// the tile's costs on entry and its exponents (b_j - c_j) / reg after.
template <bool kFma>
inline __attribute__((always_inline)) void fold_tile(const double* b, double* c, int w, double reg, double inv,
                                                     double& mx, double& sum) {
    const double tmax = tile_exponents<kFma>(b, c, w, reg, inv, c);
    if (tmax > mx) {
        sum = mx == kMinusInf ? 0.0 : sum * std::exp(mx - tmax);
        mx = tmax;
    }
    if (mx != kMinusInf) sum += tile_sum_exp<kFma>(c, w, mx);
}

// Columns per tile of the alpha update: the tile's coordinates (width x d
// doubles) stay within about 32 KiB, so that they are read from L1 by every
// row that passes over them; a multiple of 8, at most kTile.
inline int alpha_tile_width(int d) {
    const int w = 4096 / (d > 0 ? d : 1);
    return std::max(8, std::min(kTile, w - w % 8));
}

// One row of each launcher. The rows are shared out by the callers below:
// a parallel region's body is outlined into a function of its own, which
// would not inherit an instruction-set attribute, so the attribute goes on
// the per-row functions.
template <bool kFma>
inline __attribute__((always_inline)) double alpha_row(const PointClouds& pc, int i, const double* beta,
                                                       double log_a, double reg, double inv) {
    alignas(64) double e[kTile];
    const double* xi = pc.X + static_cast<long long>(i) * pc.d;
    double mx = kMinusInf, sum = 0.0;
    const int width = alpha_tile_width(pc.d);
    for (int j0 = 0; j0 < pc.m; j0 += width) {
        const int w = std::min(width, pc.m - j0);
        tile_costs<kFma>(xi, pc, j0, w, e);
        fold_tile<kFma>(beta + j0, e, w, reg, inv, mx, sum);
    }
    return velmora::dual_from_logsumexp(log_a, mx, sum, reg);
}

template <bool kFma>
inline __attribute__((always_inline)) void apply_row(const PointClouds& pc, int i, double alpha_i, const double* beta,
                                                     double reg, double inv, const double* V, int k, double* acc) {
    alignas(64) double c[kTile];
    alignas(64) double p[kTile];
    for (int q = 0; q < k; ++q) acc[q] = 0.0;
    const double* xi = pc.X + static_cast<long long>(i) * pc.d;
    for (int j0 = 0; j0 < pc.m; j0 += kTile) {
        const int w = std::min(kTile, pc.m - j0);
        tile_costs<kFma>(xi, pc, j0, w, c);
        tile_plan<kFma>(alpha_i, beta + j0, c, w, reg, inv, p);
        if (k == 1) {
            acc[0] += tile_dot(p, V + j0, w);
        } else {
            for (int j = 0; j < w; ++j) {
                const double* vj = V + static_cast<long long>(j0 + j) * k;
                const double pj = p[j];
#pragma omp simd
                for (int q = 0; q < k; ++q) acc[q] += pj * vj[q];
            }
        }
    }
}

template <bool kFma>
inline __attribute__((always_inline)) void block_row(const PointClouds& pc, int i, double alpha_i, const double* beta,
                                                     double reg, double inv, int j0, int j1, double* row) {
    alignas(64) double c[kTile];
    const double* xi = pc.X + static_cast<long long>(i) * pc.d;
    for (int t0 = j0; t0 < j1; t0 += kTile) {
        const int w = std::min(kTile, j1 - t0);
        tile_costs<kFma>(xi, pc, t0, w, c);
        tile_plan<kFma>(alpha_i, beta + t0, c, w, reg, inv, row + (t0 - j0));
    }
}

template <bool kFma>
inline __attribute__((always_inline)) double cost_row(const PointClouds& pc, int i, double alpha_i, const double* beta,
                                                      double reg, double inv) {
    alignas(64) double c[kTile];
    alignas(64) double p[kTile];
    const double* xi = pc.X + static_cast<long long>(i) * pc.d;
    double total = 0.0;
    for (int j0 = 0; j0 < pc.m; j0 += kTile) {
        const int w = std::min(kTile, pc.m - j0);
        tile_costs<kFma>(xi, pc, j0, w, c);
        tile_plan<kFma>(alpha_i, beta + j0, c, w, reg, inv, p);
        total += tile_dot(p, c, w);
    }
    return total;
}

// One body per instruction set: AVX2 with FMA, and the baseline. CPUs with
// AVX-512 take the AVX2 form.
#define VELMORA_ONLINE_ROWS(suffix, attribute, fma)                                                                 \
    attribute double alpha_row_##suffix(const PointClouds& pc, int i, const double* beta, double log_a, double reg, \
                                        double inv) {                                                               \
        return alpha_row<fma>(pc, i, beta, log_a, reg, inv);                                                        \
    }                                                                                                               \
    attribute void apply_row_##suffix(const PointClouds& pc, int i, double alpha_i, const double* beta, double reg, \
                                      double inv, const double* V, int k, double* acc) {                            \
        apply_row<fma>(pc, i, alpha_i, beta, reg, inv, V, k, acc);                                                  \
    }                                                                                                               \
    attribute void block_row_##suffix(const PointClouds& pc, int i, double alpha_i, const double* beta, double reg, \
                                      double inv, int j0, int j1, double* row) {                                    \
        block_row<fma>(pc, i, alpha_i, beta, reg, inv, j0, j1, row);                                                \
    }                                                                                                               \
    attribute double cost_row_##suffix(const PointClouds& pc, int i, double alpha_i, const double* beta, double reg, \
                                       double inv) {                                                                \
        return cost_row<fma>(pc, i, alpha_i, beta, reg, inv);                                                       \
    }

VELMORA_ONLINE_ROWS(baseline, , false)
#if VELMORA_X86_DISPATCH
VELMORA_ONLINE_ROWS(fma, VELMORA_TARGET_AVX2, true)
#endif
#undef VELMORA_ONLINE_ROWS

#if VELMORA_X86_DISPATCH
// Four rows at a time (AVX2): the costs of a tile are accumulated in
// registers over the coordinates, 4 rows x 8 columns at once, so that each
// coordinate of the other cloud is loaded once for four rows and no partial
// sum goes through memory. Each row's own arithmetic (the order of its
// coordinates, its tiles and its sums) is that of alpha_row.
constexpr int kRowBlock = 4;

VELMORA_TARGET_AVX2 void tile_costs_rows4(const double* X0, const PointClouds& pc, int j0, int w,
                                          double (*c)[kTile]) {
    const long long m = pc.m;
    const int d = pc.d;
    const __m256d scale = _mm256_set1_pd(pc.scale);
    const bool euclidean = pc.metric == velmora::kEuclidean;
    int j = 0;
    for (; j + 8 <= w; j += 8) {
        __m256d acc[kRowBlock][2];
        for (int r = 0; r < kRowBlock; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_pd();
        const double* y = pc.Yt + j0 + j;
        for (int k = 0; k < d; ++k) {
            const __m256d y0 = _mm256_loadu_pd(y + k * m), y1 = _mm256_loadu_pd(y + k * m + 4);
            for (int r = 0; r < kRowBlock; ++r) {
                const __m256d x = _mm256_broadcast_sd(X0 + static_cast<long long>(r) * d + k);
                const __m256d t0 = _mm256_sub_pd(x, y0), t1 = _mm256_sub_pd(x, y1);
                acc[r][0] = _mm256_fmadd_pd(t0, t0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_pd(t1, t1, acc[r][1]);
            }
        }
        for (int r = 0; r < kRowBlock; ++r) {
            __m256d s0 = acc[r][0], s1 = acc[r][1];
            if (euclidean) {
                s0 = _mm256_sqrt_pd(s0);
                s1 = _mm256_sqrt_pd(s1);
            }
            _mm256_storeu_pd(c[r] + j, _mm256_mul_pd(scale, s0));
            _mm256_storeu_pd(c[r] + j + 4, _mm256_mul_pd(scale, s1));
        }
    }
    for (; j < w; ++j)
        for (int r = 0; r < kRowBlock; ++r) {
            double sq = 0.0;
            for (int k = 0; k < d; ++k) {
                const double t = X0[static_cast<long long>(r) * d + k] - pc.Yt[k * m + j0 + j];
                sq = __builtin_fma(t, t, sq);
            }
            c[r][j] = pc.scale * (euclidean ? __builtin_sqrt(sq) : sq);
        }
}

// The alpha update of the row blocks [q0, q1) (rows 4 q0 .. 4 q1 - 1), tile
// by tile: a tile's coordinates are read by every block of the range before
// the next tile, from L1. Each row's state (maximum, sum) is kept between
// tiles in mx and sum (4 (q1 - q0) entries).
VELMORA_TARGET_AVX2 void alpha_blocks_fma(const PointClouds& pc, int q0, int q1, const double* beta,
                                          const double* log_a, double reg, double inv, double* alpha, double* mx,
                                          double* sum) {
    alignas(64) double e[kRowBlock][kTile];
    const int rows = (q1 - q0) * kRowBlock;
    for (int r = 0; r < rows; ++r) {
        mx[r] = kMinusInf;
        sum[r] = 0.0;
    }
    const int width = alpha_tile_width(pc.d);
    for (int j0 = 0; j0 < pc.m; j0 += width) {
        const int w = std::min(width, pc.m - j0);
        for (int q = q0; q < q1; ++q) {
            tile_costs_rows4(pc.X + static_cast<long long>(q) * kRowBlock * pc.d, pc, j0, w, e);
            for (int r = 0; r < kRowBlock; ++r) {
                const int k = (q - q0) * kRowBlock + r;
                fold_tile<true>(beta + j0, e[r], w, reg, inv, mx[k], sum[k]);
            }
        }
    }
    for (int r = 0; r < rows; ++r) {
        const int i = q0 * kRowBlock + r;
        alpha[i] = velmora::dual_from_logsumexp(log_a[i], mx[r], sum[r], reg);
    }
}
#endif

// The fused forms need the reciprocal's correction to be exact (vec_math.h).
bool fused(double reg) {
    return VELMORA_X86_DISPATCH && velmora::host::quotient_by_reciprocal_ok(reg) &&
           velmora::host::isa() != Isa::kBaseline;
}

#if VELMORA_X86_DISPATCH
#define VELMORA_ONLINE_CALL(fused, name, ...) ((fused) ? name##_fma(__VA_ARGS__) : name##_baseline(__VA_ARGS__))
#else
#define VELMORA_ONLINE_CALL(fused, name, ...) name##_baseline(__VA_ARGS__)
#endif

}  // namespace

void compute_optimal_alpha_online(const PointClouds& pc, const double* beta, const double* log_a, double* alpha,
                                  double reg, cudaStream_t) {
    if (pc.n <= 0 || pc.m <= 0) return;
    const bool f = fused(reg);
    const double inv = 1.0 / reg;
#if VELMORA_X86_DISPATCH
    if (f) {
        // Blocks of four rows, the last rows one at a time (the same
        // arithmetic per row either way).
        // Each chunk of blocks walks the tiles once; how the blocks are
        // chunked changes no row's arithmetic.
        const int blocks = pc.n / kRowBlock;
        const int chunks = worth_parallel(pc) ? std::min(omp_get_max_threads(), std::max(blocks, 1)) : 1;
#pragma omp parallel for schedule(static) num_threads(chunks) if (chunks > 1)
        for (int t = 0; t < chunks; ++t) {
            const int q0 = static_cast<int>(static_cast<long long>(blocks) * t / chunks);
            const int q1 = static_cast<int>(static_cast<long long>(blocks) * (t + 1) / chunks);
            if (q1 <= q0) continue;
            std::vector<double> state(2 * static_cast<size_t>(q1 - q0) * kRowBlock);
            alpha_blocks_fma(pc, q0, q1, beta, log_a, reg, inv, alpha, state.data(),
                             state.data() + static_cast<size_t>(q1 - q0) * kRowBlock);
        }
        for (int i = blocks * kRowBlock; i < pc.n; ++i) alpha[i] = alpha_row_fma(pc, i, beta, log_a[i], reg, inv);
        return;
    }
#endif
#pragma omp parallel for schedule(static) if (worth_parallel(pc))
    for (int i = 0; i < pc.n; ++i) alpha[i] = VELMORA_ONLINE_CALL(f, alpha_row, pc, i, beta, log_a[i], reg, inv);
}

void compute_plan_apply_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                               const double* V, int k, double* out, cudaStream_t) {
    if (pc.n <= 0 || k <= 0) return;
    if (pc.m <= 0) {
        std::fill(out, out + static_cast<long long>(pc.n) * k, 0.0);
        return;
    }
    const bool f = fused(reg);
    const double inv = 1.0 / reg;
#pragma omp parallel for schedule(static) if (worth_parallel(pc))
    for (int i = 0; i < pc.n; ++i)
        VELMORA_ONLINE_CALL(f, apply_row, pc, i, alpha[i], beta, reg, inv, V, k, out + static_cast<long long>(i) * k);
}

void compute_plan_block_online(const PointClouds& pc, const double* alpha, const double* beta, double reg, int i0,
                               int i1, int j0, int j1, double* out, cudaStream_t) {
    if (i1 <= i0 || j1 <= j0) return;
    const bool f = fused(reg);
    const double inv = 1.0 / reg;
    const long long width = j1 - j0;
    const PointClouds sub{pc.X, pc.Y, pc.Xt, pc.Yt, i1 - i0, j1 - j0, pc.d, pc.metric, pc.scale};
#pragma omp parallel for schedule(static) if (worth_parallel(sub))
    for (int i = i0; i < i1; ++i)
        VELMORA_ONLINE_CALL(f, block_row, pc, i, alpha[i], beta, reg, inv, j0, j1, out + (i - i0) * width);
}

void compute_plan_cost_rows_online(const PointClouds& pc, const double* alpha, const double* beta, double reg,
                                   double* out, cudaStream_t) {
    if (pc.n <= 0) return;
    if (pc.m <= 0) {
        std::fill(out, out + pc.n, 0.0);
        return;
    }
    const bool f = fused(reg);
    const double inv = 1.0 / reg;
#pragma omp parallel for schedule(static) if (worth_parallel(pc))
    for (int i = 0; i < pc.n; ++i) out[i] = VELMORA_ONLINE_CALL(f, cost_row, pc, i, alpha[i], beta, reg, inv);
}
