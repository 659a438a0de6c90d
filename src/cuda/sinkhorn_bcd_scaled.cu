// Dual updates of the Sinkhorn BCD solver in scaling form, on the device
// (the run's update object of sinkhorn_bcd_kernel.h). The same form, guards
// and fall-back as the host's src/host/sinkhorn_bcd_scaled.cpp, which
// explains them: the run keeps K_ij = exp((s_i + t_j - M_ij)/reg) at
// reference potentials (s, t) in the plan's buffer, and an update is a
// product with K, one fma per entry:
//   alpha_i = s_i + reg * (log a_i - log sum_j K_ij v_j),  v_j = exp((beta_j - t_j)/reg)
//   beta_j  = t_j + reg * (log b_j - log sum_i K_ij u_i),  u_i = exp((alpha_i - s_i)/reg)
// An update whose factors leave e^+-30 or whose sums leave [2^-600, 2^600]
// is done by the log-domain kernels instead, and K is formed again at the
// new potentials when the last forming is more than `gap` updates old (gap
// doubling, up to 64, when formings come close together, halving when not).
//
// On a GPU the verdicts are read where they are made: every update numbers
// itself (its epoch); a kernel that finds a factor or a sum out of range
// writes the epoch into the device state, and the kernels that follow (the
// product, the log-domain update, the forming of K and the state's own
// update) read it to run or to return at once. The host queues the same
// kernels for every update and never waits for a verdict.
//
// Sums run in a fixed order (a warp per row, 8 row groups per column slab,
// long lines split into chunks added in order, as the log-domain kernels
// do), so a run gives the same bits every time.
#include <cmath>
#include <memory>
#include <vector>

#include "bcd_log_domain.cuh"
#include "block_reduce.cuh"
#include "core/device_memory.h"
#include "platform/check.h"
#include "online_cost_kernel.h"
#include "sinkhorn_bcd_kernel.h"
#include "workspace.cuh"

namespace {

using velmora::kernels::warp_sum;

// The host's guards (src/host/sinkhorn_bcd_scaled.cpp).
constexpr double kFlushExponent = -693.0;
constexpr double kClampExponent = -700.0;
constexpr double kMaxFactorExponent = 30.0;
constexpr double kSumMin = 0x1p-600;
constexpr double kSumMax = 0x1p600;
constexpr int kMaxGap = 64;
// An epoch long before the first: the first forming sees a long gap.
constexpr long long kLongAgo = -(1LL << 40);

constexpr unsigned int kThreads = 256;
constexpr unsigned int kSlabColumns = 32;
constexpr unsigned int kSlabRowGroups = kThreads / kSlabColumns;
constexpr long long kMinRowChunk = 512;
constexpr long long kMinColumnChunk = 64;

VELMORA_HD long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }
VELMORA_HD long long min_of(long long a, long long b) { return a < b ? a : b; }
VELMORA_HD long long max_of(long long a, long long b) { return a > b ? a : b; }

long long grid_multiprocessors() {
    const int S = velmora::multiprocessor_count();
    return S > 10 ? S : 10;
}

// Chunks per line, as the log-domain updates choose them; every line's
// chunk sums (one double each) in a workspace slot.
int line_chunks(long long lines, long long length, long long wanted, long long min_chunk, long long per_chunk) {
    if (lines <= 0 || lines >= wanted) return 1;
    long long c = ceil_div(wanted, lines);
    c = min_of(c, max_of(length / min_chunk, 1));
    c = min_of(c, velmora::kernels::kSlotDoubles / per_chunk);
    return static_cast<int>(max_of(c, 1));
}

// The run's state on the device. `failed` holds the epoch of the last update
// that left the ranges; `formed_at` the epoch of the last forming of K.
struct ScaledState {
    long long failed;
    long long formed_at;
    long long gap;
};

__device__ __forceinline__ bool sum_in_range(double s) { return s >= kSumMin && s <= kSumMax; }  // false for NaN

// x when finite, else 0 (x - x is NaN for infinities and NaN).
__device__ __forceinline__ double finite_or_zero(double x) { return x - x == 0.0 ? x : 0.0; }

// Whether update `epoch` forms K again after its fall-back.
__device__ __forceinline__ bool reform_due(const ScaledState* st, long long epoch) {
    return st->failed == epoch && epoch - st->formed_at > st->gap;
}

}  // namespace

VELMORA_DEFINE_WORKSPACE()

__global__ void scaled_state_init_kernel(ScaledState* st) {
    st->failed = 0;
    st->formed_at = kLongAgo;
    st->gap = 1;
}

// K at (alpha, beta) (a potential that is not finite counts as 0, which only
// affects the range), and s, t with it. `gated`: only when update `epoch`
// is due to form it again.
__global__ void scaled_form_kernel(const double* __restrict__ M, const double* __restrict__ alpha,
                                   const double* __restrict__ beta, double* __restrict__ s, double* __restrict__ t,
                                   double* __restrict__ K, double inv, int n, int m, const ScaledState* st,
                                   long long epoch, bool gated) {
    if (gated && !reform_due(st, epoch)) return;
    const long long row_step = static_cast<long long>(gridDim.y) * blockDim.y;
    const long long col_step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.y) * blockDim.y + threadIdx.y; i < n; i += row_step) {
        const double s_i = finite_or_zero(alpha[i]);
        const double* __restrict__ Mi = M + i * m;
        double* __restrict__ Ki = K + i * m;
        for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m; j += col_step) {
            const double t_j = finite_or_zero(beta[j]);
            const double x = ((s_i + t_j) - Mi[j]) * inv;
            Ki[j] = x < kFlushExponent ? 0.0 : exp(x < kClampExponent ? kClampExponent : x);
            if (i == 0) t[j] = t_j;
            if (j == 0) s[i] = s_i;
        }
    }
}

// The state after a forming at `epoch` (the host's gap rule); one thread.
__global__ void scaled_formed_kernel(ScaledState* st, long long epoch, bool gated) {
    if (gated && !reform_due(st, epoch)) return;
    const long long since = epoch - st->formed_at;
    st->gap = since <= 4 * st->gap ? min_of(2 * st->gap, kMaxGap) : max_of(st->gap / 2, 1);
    st->formed_at = epoch;
}

// f_k = exp((x_k - ref_k) / reg); a factor beyond e^+-30 (or NaN) fails the
// update.
__global__ void scaled_factors_kernel(const double* __restrict__ x, const double* __restrict__ ref,
                                      double* __restrict__ f, int count, double inv, ScaledState* st,
                                      long long epoch) {
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += step) {
        const double e = (x[k] - ref[k]) * inv;
        f[k] = exp(e);
        if (!(fabs(e) <= kMaxFactorExponent)) st->failed = epoch;
    }
}

// The new dual from a product sum; a sum out of range fails the update (its
// output is still written: the fall-back that follows recomputes it).
__device__ __forceinline__ void scaled_dual(double sum, double ref, double log_w, double reg, double* out,
                                            ScaledState* st, long long epoch) {
    if (!sum_in_range(sum)) st->failed = epoch;
    *out = ref + reg * (log_w - log(sum));
}

// alpha_i from row i of K: a warp per row (or per chunk of a row, whose sum
// goes to the workspace for scaled_combine_kernel), lanes strided over the
// columns in increasing order, then a shuffle tree.
__global__ void scaled_alpha_kernel(const double* __restrict__ K, const double* __restrict__ v,
                                    const double* __restrict__ s, const double* __restrict__ log_a,
                                    double* __restrict__ alpha, double reg, int n, int m, int chunks, int slot,
                                    ScaledState* st, long long epoch) {
    if (st->failed == epoch) return;
    const unsigned int lane = threadIdx.x % 32;
    const long long warp = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    const long long warps = static_cast<long long>(gridDim.x) * blockDim.x / 32;
    const long long length = ceil_div(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    double* part = workspace_slot(slot);
    for (long long item = warp; item < items; item += warps) {
        const long long i = item / chunks, c = item - i * chunks;
        const double* __restrict__ Ki = K + i * m;
        const long long begin = c * length, end = min_of(begin + length, m);
        double sum = 0.0;
        VELMORA_UNROLL4
        for (long long j = begin + lane; j < end; j += 32) sum = fma(Ki[j], v[j], sum);
        sum = warp_sum(sum);
        if (lane == 0) {
            if (chunks > 1)
                part[item] = sum;
            else
                scaled_dual(sum, s[i], log_a[i], reg, &alpha[i], st, epoch);
        }
    }
}

// beta_j from column j of K: blocks of 32 columns x 8 row groups over the
// rows of chunk blockIdx.y, the groups' sums meeting by halving.
__global__ void scaled_beta_kernel(const double* __restrict__ K, const double* __restrict__ u,
                                   const double* __restrict__ t, const double* __restrict__ log_b,
                                   double* __restrict__ beta, double reg, int n, int m, int chunks, int slot,
                                   ScaledState* st, long long epoch) {
    if (st->failed == epoch) return;
    __shared__ double slot_sum[kThreads];
    const unsigned int col = threadIdx.x, g = threadIdx.y, groups = blockDim.y, width = blockDim.x;
    double* mine = slot_sum + g * width + col;
    const long long slabs = ceil_div(m, width);
    const long long c = blockIdx.y;
    const long long length = ceil_div(n, chunks);
    const long long begin = c * length, end = min_of(begin + length, n);
    double* part = workspace_slot(slot);
    for (long long slab = blockIdx.x; slab < slabs; slab += gridDim.x) {
        const long long j = slab * width + col;
        const bool active = j < m;
        double sum = 0.0;
        if (active) {
            VELMORA_UNROLL4
            for (long long i = begin + g; i < end; i += groups) sum = fma(K[i * m + j], u[i], sum);
        }
        *mine = sum;
        __syncthreads();
        for (unsigned int h = groups / 2; h > 0; h >>= 1) {
            if (g < h) *mine += mine[h * width];
            __syncthreads();
        }
        if (g == 0 && active) {
            if (chunks > 1)
                part[j * chunks + c] = slot_sum[col];
            else
                scaled_dual(slot_sum[col], t[j], log_b[j], reg, &beta[j], st, epoch);
        }
        __syncthreads();
    }
}

// The chunk sums of each line added in chunk order into its dual.
__global__ void scaled_combine_kernel(const double* __restrict__ ref, const double* __restrict__ log_w,
                                      double* __restrict__ out, double reg, int lines, int chunks, int slot,
                                      ScaledState* st, long long epoch) {
    if (st->failed == epoch) return;
    const double* part = workspace_slot(slot);
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < lines; k += step) {
        double sum = 0.0;
        for (int c = 0; c < chunks; ++c) sum += part[k * chunks + c];
        scaled_dual(sum, ref[k], log_w[k], reg, &out[k], st, epoch);
    }
}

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
    bool formed = false;   // K has been formed once
    long long epoch = 0;   // updates so far
    velmora::DeviceArray<double> s, t, factor;
    velmora::DeviceArray<ScaledState> state;

    dim3 form_grid() const {
        const long long gx = min_of(ceil_div(m, 32), 64), gy = min_of(ceil_div(n, 8), 256);
        return dim3(static_cast<unsigned int>(gx), static_cast<unsigned int>(gy));
    }
    unsigned int vector_blocks(int count) const {
        return static_cast<unsigned int>(max_of(min_of(ceil_div(count, kThreads), 8 * grid_multiprocessors()), 1));
    }

    void form(const double* alpha, const double* beta, bool gated) {
        velmora::launch_kernel(scaled_form_kernel, form_grid(), dim3(32, 8), 0, stream, M, alpha, beta, s.get(),
                               t.get(), K, inv, n, m, state.get(), epoch, gated);
        velmora::launch_kernel(scaled_formed_kernel, 1, 1, 0, stream, state.get(), epoch, gated);
    }

    // The first update forms K at the potentials it starts from.
    void begin_update(const double* alpha, const double* beta) {
        ++epoch;
        if (!formed) {
            form(alpha, beta, false);
            formed = true;
        }
    }

    void alpha_update(const double* beta, double* alpha) {
        begin_update(alpha, beta);
        velmora::launch_kernel(scaled_factors_kernel, vector_blocks(m), kThreads, 0, stream, beta, t.get(),
                               factor.get(), m, inv, state.get(), epoch);
        const long long S = grid_multiprocessors();
        const int chunks = line_chunks(n, m, 64 * S, kMinRowChunk, n);
        const long long items = static_cast<long long>(n) * chunks;
        const unsigned int blocks = static_cast<unsigned int>(min_of(ceil_div(items, kThreads / 32), 64 * S));
        {
            const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
            velmora::launch_kernel(scaled_alpha_kernel, blocks, kThreads, 0, stream, K, factor.get(), s.get(), log_a,
                                   alpha, reg, n, m, chunks, lease.index(), state.get(), epoch);
            if (chunks > 1)
                velmora::launch_kernel(scaled_combine_kernel, static_cast<unsigned int>(ceil_div(n, kThreads)),
                                       kThreads, 0, stream, s.get(), log_a, alpha, reg, n, chunks, lease.index(),
                                       state.get(), epoch);
        }
        launch_optimal_alpha(M, beta, log_a, alpha, reg, n, m, stream, &state.get()->failed, epoch);
        form(alpha, beta, true);
    }

    void beta_update(const double* alpha, double* beta) {
        begin_update(alpha, beta);
        velmora::launch_kernel(scaled_factors_kernel, vector_blocks(n), kThreads, 0, stream, alpha, s.get(),
                               factor.get(), n, inv, state.get(), epoch);
        const long long S = grid_multiprocessors();
        const long long slabs = ceil_div(m, kSlabColumns);
        const int chunks = line_chunks(slabs, n, 8 * S, kMinColumnChunk, m);
        const dim3 grid(static_cast<unsigned int>(min_of(slabs, 32 * S)), static_cast<unsigned int>(chunks));
        {
            const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
            velmora::launch_kernel(scaled_beta_kernel, grid, dim3(kSlabColumns, kSlabRowGroups), 0, stream, K,
                                   factor.get(), t.get(), log_b, beta, reg, n, m, chunks, lease.index(), state.get(),
                                   epoch);
            if (chunks > 1)
                velmora::launch_kernel(scaled_combine_kernel, static_cast<unsigned int>(ceil_div(m, kThreads)),
                                       kThreads, 0, stream, t.get(), log_b, beta, reg, m, chunks, lease.index(),
                                       state.get(), epoch);
        }
        launch_optimal_beta(M, alpha, log_b, beta, reg, n, m, stream, &state.get()->failed, epoch);
        form(alpha, beta, true);
    }
};

// The scaling form is chosen as the host chooses it: a scratch buffer, a
// non-empty matrix, a reg whose reciprocal is in range and no zero weight
// (log = -inf). The weights are read once, before the run.
BcdUpdates* bcd_updates_begin(const double* M, const double* log_a, const double* log_b, double* scratch, double reg,
                              int n, int m, cudaStream_t stream) {
    // Owned until it is returned: a failing allocation below frees the rest.
    auto owned = std::make_unique<BcdUpdates>();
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
    bool finite = scratch != nullptr && n > 0 && m > 0 && velmora::kernels::reciprocal_in_range(reg);
    if (finite) {
        std::vector<double> w(static_cast<size_t>(n) + m);
        CUDA_CHECK(cudaStreamSynchronize(stream));
        CUDA_CHECK(cudaMemcpy(w.data(), log_a, static_cast<size_t>(n) * sizeof(double), cudaMemcpyDeviceToHost));
        CUDA_CHECK(cudaMemcpy(w.data() + n, log_b, static_cast<size_t>(m) * sizeof(double), cudaMemcpyDeviceToHost));
        for (const double x : w) finite = finite && std::isfinite(x);
    }
    u->enabled = finite;
    if (finite) {
        u->s = velmora::DeviceArray<double>(n);
        u->t = velmora::DeviceArray<double>(m);
        u->factor = velmora::DeviceArray<double>(n > m ? n : m);
        u->state = velmora::DeviceArray<ScaledState>(1);
        velmora::launch_kernel(scaled_state_init_kernel, 1, 1, 0, stream, u->state.get());
    }
    return owned.release();
}

void bcd_update_alpha(BcdUpdates* u, const double* beta, double* alpha) {
    if (u->online)
        compute_optimal_alpha_online(u->clouds, beta, u->log_a, alpha, u->reg, u->stream);
    else if (u->enabled)
        u->alpha_update(beta, alpha);
    else
        compute_optimal_alpha(u->M, beta, u->log_a, alpha, u->reg, u->n, u->m, u->stream);
}

void bcd_update_beta(BcdUpdates* u, const double* alpha, double* beta) {
    if (u->online)
        compute_optimal_alpha_online(u->clouds.swapped(), alpha, u->log_b, beta, u->reg, u->stream);
    else if (u->enabled)
        u->beta_update(alpha, beta);
    else
        compute_optimal_beta(u->M, alpha, u->log_b, beta, u->reg, u->n, u->m, u->stream);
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
    if (!u->enabled) return;
    u->formed = false;
    velmora::launch_kernel(scaled_state_init_kernel, 1, 1, 0, u->stream, u->state.get());
}

size_t bcd_updates_device_bytes(int n, int m) {
    const size_t N = n > 0 ? static_cast<size_t>(n) : 0, Mc = m > 0 ? static_cast<size_t>(m) : 0;
    return (N + Mc + (N > Mc ? N : Mc)) * sizeof(double) + sizeof(ScaledState);
}
