// Host dual updates of the Sinkhorn BCD solver in scaling form.
//
// A log-domain update (compute_optimal_alpha/beta) takes an exp per entry of
// M. Here the run keeps the kernel matrix K_ij = exp((s_i + t_j - M_ij)/reg)
// at reference potentials (s, t), and an update is a product with K, with no
// exp per entry:
//   alpha_i = s_i + reg * (log a_i - log sum_j K_ij v_j),  v_j = exp((beta_j - t_j)/reg)
//   beta_j  = t_j + reg * (log b_j - log sum_i K_ij u_i),  u_i = exp((alpha_i - s_i)/reg)
// It is the same log-sum-exp with its terms grouped otherwise, so it agrees
// with the log-domain update to rounding as long as no term that matters is
// lost. That holds by keeping every number in range:
//  - entries of K below about 2^-1000 are stored as 0 (a subnormal operand
//    would cost a microcode assist in every product);
//  - the factors u, v stay within e^+-30 of 1 and the sums within
//    [2^-600, 2^600], so what the flushed entries could have added is below
//    m * 2^-950, far under the last bit of the sum.
// An update that would leave these ranges is done in the log domain by the
// launcher, and K is formed again at the new potentials (absorbed). Forming
// K costs a pass with an exp per entry and a store. While the potentials
// still move by many reg per update (the first iterations; small reg) every
// update would need it, so absorptions are spaced: when one comes soon after
// the last, the gap before the next doubles (to at most 64 updates) and the
// updates in between go to the launchers; once updates stay in range, the
// gap shrinks again.
//
// The work is split over threads by shape only (rows for alpha; for beta a
// fixed number of row chunks, or of column blocks when there are few rows,
// whose column sums are added in order), so the results do not depend on the
// number of threads.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "host/vec_math.h"
#include "online_cost_kernel.h"
#include "sinkhorn_bcd_kernel.h"

using velmora::host::vexp;

namespace {

// Exponents below this give entries under about 2^-1000: stored as 0.
constexpr double kFlushExponent = -693.0;
// Exponents are clamped here before the exp, so that it never forms a
// subnormal (the clamped lanes are flushed anyway).
constexpr double kClampExponent = -700.0;
constexpr double kMaxFactorExponent = 30.0;
constexpr double kSumMin = 0x1p-600;
constexpr double kSumMax = 0x1p600;
constexpr int kMaxGap = 64;
// Row chunks of the column sums (each holds m partial sums).
constexpr int kColumnSumChunks = 8;
// Below this many entries an update runs on one thread: a product takes
// about 0.3 ns per entry, and waking a sleeping thread about 100 us.
constexpr long long kParallelThreshold = 1 << 18;

bool sum_in_range(double s) { return s >= kSumMin && s <= kSumMax; }  // false for NaN

// K_ij for j in [0, w) of row i, flushed; returns their sum.
VELMORA_SIMD_CLONES double kernel_row(const double* Mi, double s_i, const double* t, double* Ki, int w, double inv) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < w; ++j) {
        const double x = ((s_i + t[j]) - Mi[j]) * inv;
        const double k = x < kFlushExponent ? 0.0 : vexp(x < kClampExponent ? kClampExponent : x);
        Ki[j] = k;
        sum += k;
    }
    return sum;
}

VELMORA_SIMD_CLONES double row_dot(const double* Ki, const double* v, int m) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < m; ++j) sum += Ki[j] * v[j];
    return sum;
}

// acc_j += sum over rows [i0, i1) of K_ij u_i, for j in [0, w) (K points at
// the first column of a block); four rows per load of acc, still added in
// row order.
VELMORA_SIMD_CLONES void column_dots(const double* K, long long m, const double* u, int i0, int i1, double* acc,
                                     int w) {
    int i = i0;
    for (; i + 4 <= i1; i += 4) {
        const double* K0 = K + i * m;
        const double* K1 = K0 + m;
        const double* K2 = K1 + m;
        const double* K3 = K2 + m;
        const double u0 = u[i], u1 = u[i + 1], u2 = u[i + 2], u3 = u[i + 3];
#pragma omp simd
        for (int j = 0; j < w; ++j) acc[j] = (((acc[j] + K0[j] * u0) + K1[j] * u1) + K2[j] * u2) + K3[j] * u3;
    }
    for (; i < i1; ++i) {
        const double* Ki = K + i * m;
        const double ui = u[i];
#pragma omp simd
        for (int j = 0; j < w; ++j) acc[j] += Ki[j] * ui;
    }
}

}  // namespace

struct BcdUpdates {
    const double* M;
    // Costs computed from point clouds instead of read from M: every update
    // is then a log-domain pass of the online launchers.
    bool online = false;
    PointClouds clouds;
    const double* log_a;
    const double* log_b;
    double* K;
    double reg, inv;
    int n, m;
    cudaStream_t stream;
    bool enabled = false;  // the scaling form applies to this problem
    bool formed = false;   // K holds the kernel at (s, t)
    int since_formed = INT_MAX / 2;
    int gap = 1;
    std::vector<double> s, t, factor, partial;

    bool parallel() const { return static_cast<long long>(n) * m >= kParallelThreshold; }

    // K at (alpha, beta); a potential that is not finite (an output buffer's
    // undefined content) is replaced by 0, which only affects the range.
    void form_kernel(const double* alpha, const double* beta) {
        for (int i = 0; i < n; ++i) s[i] = std::isfinite(alpha[i]) ? alpha[i] : 0.0;
        for (int j = 0; j < m; ++j) t[j] = std::isfinite(beta[j]) ? beta[j] : 0.0;
        const long long mm = m;
#pragma omp parallel for schedule(static) if (parallel())
        for (int i = 0; i < n; ++i) kernel_row(M + i * mm, s[i], t.data(), K + i * mm, m, inv);
        formed = true;
        // Absorptions that come soon after each other are spaced further.
        gap = since_formed <= 4 * gap ? std::min(2 * gap, kMaxGap) : std::max(gap / 2, 1);
        since_formed = 0;
    }

    // Each update is one parallel region with as few barriers as the data
    // allow: a thread waiting at a barrier for longer than the runtime's
    // short spin goes to sleep, and waking it costs more than a product with
    // K at 1000 x 1000. So every thread computes the factors it needs itself
    // (O(n + m) work, redone per thread) instead of sharing them out behind a
    // barrier, and a failed update leaves its output written: the launcher
    // that then redoes it reads that only as a hint.
    static bool thread_factors(const double* x, const double* ref, double* f, int count, double inv) {
        bool ok = true;
#pragma omp simd reduction(&& : ok)
        for (int k = 0; k < count; ++k) {
            const double e = (x[k] - ref[k]) * inv;
            ok = ok && std::fabs(e) <= kMaxFactorExponent;
            f[k] = vexp(e);
        }
        return ok;
    }

    double* thread_factor_buffer(int count) {
        return factor.data() + static_cast<size_t>(omp_get_thread_num()) * static_cast<size_t>(count);
    }

    bool scaled_alpha(const double* beta, double* alpha) {
        const int threads = parallel() ? omp_get_max_threads() : 1;
        // Up to 16 rows per take, at least 4 takes per thread.
        const int row_block = std::clamp(n / (4 * threads), 1, 16);
        factor.resize(static_cast<size_t>(threads) * m);
        bool factors_ok = true, sums_ok = true;
        const long long mm = m;
#pragma omp parallel num_threads(threads) if (threads > 1) reduction(&& : sums_ok)
        {
            double* f = thread_factor_buffer(m);
            // Every thread reaches the same verdict on the same data.
            const bool ok = thread_factors(beta, t.data(), f, m, inv);
            if (omp_get_thread_num() == 0) factors_ok = ok;
            if (ok) {
#pragma omp for schedule(dynamic, row_block) nowait
                for (int i = 0; i < n; ++i) {
                    const double sum = row_dot(K + i * mm, f, m);
                    sums_ok = sums_ok && sum_in_range(sum);
                    alpha[i] = s[i] + reg * (log_a[i] - std::log(sum));
                }
            }
        }
        return factors_ok && sums_ok;
    }

    bool scaled_beta(const double* alpha, double* beta) {
        // Rows in a fixed number of chunks (by shape only, so the result does
        // not depend on the threads), each summed over whole rows into its
        // own vector of column sums; the vectors are added in chunk order.
        // Chunks are taken as threads come free: a thread woken late takes
        // fewer.
        const int threads = parallel() ? omp_get_max_threads() : 1;
        const int row_chunks = std::clamp(n / 32, 1, kColumnSumChunks);
        // Few rows (50 x 20000): column blocks share the work out instead;
        // each column is still summed in row order within its chunk.
        const int column_blocks = row_chunks >= 4 ? 1 : std::clamp((m + 255) / 256, 1, kColumnSumChunks);
        const int tasks = row_chunks * column_blocks;
        partial.resize(static_cast<size_t>(row_chunks) * m);
        factor.resize(static_cast<size_t>(threads) * n);
        bool factors_ok = true, sums_ok = true;
        double* acc = partial.data();
#pragma omp parallel num_threads(threads) if (threads > 1) reduction(&& : sums_ok)
        {
            double* f = thread_factor_buffer(n);
            const bool ok = thread_factors(alpha, s.data(), f, n, inv);
            if (omp_get_thread_num() == 0) factors_ok = ok;
            if (ok) {
                // Every thread holds all the factors; the chunks' sums are
                // added up after this loop's barrier.
#pragma omp for schedule(dynamic, 1)
                for (int task = 0; task < tasks; ++task) {
                    const int r = task / column_blocks, c = task % column_blocks;
                    const int i0 = static_cast<int>(static_cast<long long>(n) * r / row_chunks);
                    const int i1 = static_cast<int>(static_cast<long long>(n) * (r + 1) / row_chunks);
                    const int j0 = static_cast<int>(static_cast<long long>(m) * c / column_blocks);
                    const int j1 = static_cast<int>(static_cast<long long>(m) * (c + 1) / column_blocks);
                    double* chunk_sums = acc + static_cast<size_t>(r) * m + j0;
                    std::fill(chunk_sums, chunk_sums + (j1 - j0), 0.0);
                    column_dots(K + j0, m, f, i0, i1, chunk_sums, j1 - j0);
                }
#pragma omp for schedule(static) nowait
                for (int j = 0; j < m; ++j) {
                    double sum = 0.0;
                    for (int r = 0; r < row_chunks; ++r) sum += acc[static_cast<size_t>(r) * m + j];
                    sums_ok = sums_ok && sum_in_range(sum);
                    beta[j] = t[j] + reg * (log_b[j] - std::log(sum));
                }
            }
        }
        return factors_ok && sums_ok;
    }
};

BcdUpdates* bcd_updates_begin(const double* M, const double* log_a, const double* log_b, double* scratch, double reg,
                              int n, int m, cudaStream_t stream) {
    auto owned = std::make_unique<BcdUpdates>();  // freed if a resize below throws
    BcdUpdates* u = owned.get();
    u->M = M;
    u->log_a = log_a;
    u->log_b = log_b;
    u->K = scratch;
    u->reg = reg;
    u->inv = 1.0 / reg;
    u->n = n;
    u->m = m;
    u->stream = stream;
    // Zero weights (log = -inf) and a reg whose reciprocal is out of range
    // keep to the launchers.
    bool finite = scratch != nullptr && n > 0 && m > 0 && velmora::host::quotient_by_reciprocal_ok(reg);
    for (int i = 0; finite && i < n; ++i) finite = std::isfinite(log_a[i]);
    for (int j = 0; finite && j < m; ++j) finite = std::isfinite(log_b[j]);
    u->enabled = finite;
    if (finite) {
        u->s.resize(n);
        u->t.resize(m);
    }
    return owned.release();
}

// The first update of a run forms K at the potentials it starts from (the
// output's content and the other side): from a good start, or at moderate
// reg from zero, its product is in range and the log-domain pass is saved.
void bcd_update_alpha(BcdUpdates* u, const double* beta, double* alpha) {
    if (u->online) {
        compute_optimal_alpha_online(u->clouds, beta, u->log_a, alpha, u->reg, u->stream);
        return;
    }
    if (u->enabled) {
        ++u->since_formed;
        if (!u->formed) u->form_kernel(alpha, beta);
        if (u->scaled_alpha(beta, alpha)) return;
    }
    compute_optimal_alpha(u->M, beta, u->log_a, alpha, u->reg, u->n, u->m, u->stream);
    if (u->enabled && u->since_formed > u->gap) u->form_kernel(alpha, beta);
}

void bcd_update_beta(BcdUpdates* u, const double* alpha, double* beta) {
    if (u->online) {
        compute_optimal_alpha_online(u->clouds.swapped(), alpha, u->log_b, beta, u->reg, u->stream);
        return;
    }
    if (u->enabled) {
        ++u->since_formed;
        if (!u->formed) u->form_kernel(alpha, beta);
        if (u->scaled_beta(alpha, beta)) return;
    }
    compute_optimal_beta(u->M, alpha, u->log_b, beta, u->reg, u->n, u->m, u->stream);
    if (u->enabled && u->since_formed > u->gap) u->form_kernel(alpha, beta);
}

BcdUpdates* bcd_updates_begin_online(const PointClouds& clouds, const double* log_a, const double* log_b, double reg,
                                     cudaStream_t stream) {
    auto* u = new BcdUpdates();
    u->M = nullptr;
    u->K = nullptr;
    u->online = true;
    u->clouds = clouds;
    u->log_a = log_a;
    u->log_b = log_b;
    u->reg = reg;
    u->inv = 1.0 / reg;
    u->n = clouds.n;
    u->m = clouds.m;
    u->stream = stream;
    return u;
}

void bcd_updates_end(BcdUpdates* u) { delete u; }

void bcd_updates_restart(BcdUpdates* u) {
    u->formed = false;
    u->since_formed = INT_MAX / 2;
    u->gap = 1;
}

size_t bcd_updates_device_bytes(int, int) { return 0; }  // the host's state is host memory
