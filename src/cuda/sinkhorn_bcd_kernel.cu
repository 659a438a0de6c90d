// CUDA kernels and launchers of the Sinkhorn BCD solver (declared in
// sinkhorn_bcd_kernel.h). The per-entry arithmetic comes from ot_math.h so
// that every implementation rounds the same way.
#include "sinkhorn_bcd_kernel.h"

#include <cmath>

#include "block_reduce.cuh"
#include "common/ot_math.h"
#include "platform/algorithms/reduce.h"
#include "bcd_log_domain.cuh"
#include "workspace.cuh"

namespace {

using velmora::kernels::exact_quotient;
using velmora::kernels::fast_quotient;
using velmora::kernels::LsePair;
using velmora::kernels::lse_empty;
using velmora::kernels::lse_merge;
using velmora::kernels::lse_push;
using velmora::kernels::reciprocal_in_range;
using velmora::kernels::warp_lse;

constexpr unsigned int kUpdateThreads = 256;
constexpr unsigned int kWarpsPerBlock = kUpdateThreads / 32;
// Shape of a beta-update block: a slab of columns (a warp wide) times row
// groups (a power of two: the slots are combined by halving).
constexpr unsigned int kSlabColumns = 32;
constexpr unsigned int kSlabRowGroups = kUpdateThreads / kSlabColumns;
constexpr size_t kBetaSharedBytes = 2 * kUpdateThreads * sizeof(double);
// Shortest chunk of a split line: 16 terms a lane for the alpha update's
// warps, 8 rows a row group for the beta update's blocks.
constexpr long long kMinRowChunk = 512;
constexpr long long kMinColumnChunk = 64;
constexpr unsigned int kPlanTile = 16;
constexpr unsigned int kPlanMaxGrid = 64;
constexpr unsigned int kMarginalThreads = 256;
constexpr unsigned int kMarginalMaxBlocks = 256;
constexpr unsigned int kDifferenceThreads = 256;
constexpr unsigned int kMaxDifferenceBlocks = 256;

// Multiprocessors the grids are sized for: the device's, counting at least 10.
long long grid_multiprocessors() {
    const int S = velmora::multiprocessor_count();
    return S > 10 ? S : 10;
}

VELMORA_HD long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }
VELMORA_HD long long min_of(long long a, long long b) { return a < b ? a : b; }
VELMORA_HD long long max_of(long long a, long long b) { return a > b ? a : b; }

// Chunks per line of a split update: enough work items for every
// multiprocessor (`wanted` of them, `lines` lines), chunks no shorter than
// `min_chunk` of the line's `length` terms, and every line's pairs in a
// workspace slot. 1: lines are not split.
int line_chunks(long long lines, long long length, long long wanted, long long min_chunk) {
    if (lines <= 0 || lines >= wanted) return 1;
    long long c = ceil_div(wanted, lines);
    c = min_of(c, max_of(length / min_chunk, 1));
    c = min_of(c, velmora::kernels::kSlotDoubles / (2 * lines));
    return static_cast<int>(max_of(c, 1));
}

// Terms [begin, end) of a chunk of a line of chunks of `chunk_length`.
__device__ __forceinline__ long long chunk_begin(long long c, long long chunk_length) { return c * chunk_length; }
__device__ __forceinline__ long long chunk_end(long long c, long long chunk_length, long long length) {
    const long long e = (c + 1) * chunk_length;
    return e < length ? e : length;
}

}  // namespace

VELMORA_DEFINE_WORKSPACE()

// alpha_i = reg * (log a_i - LSE_j (beta_j - M_ij) / reg). A warp per work
// item: row i whole (chunks = 1), or chunk c of row i (item i * chunks + c),
// whose (max, sum) pair goes to pairs[2 * item], to be merged in chunk order
// by optimal_alpha_combine_kernel. Lane l takes the terms l, l + 32, ... of
// its range in one pass; the lanes' pairs merge by a shuffle tree.
__global__ void optimal_alpha_kernel(const double* __restrict__ M, const double* __restrict__ beta,
                                     const double* __restrict__ log_a, double* __restrict__ alpha, double reg,
                                     double inv, bool by_reciprocal, int n, int m, int chunks, int slot,
                                     const long long* gate, long long epoch) {
    if (gate != nullptr && *gate != epoch) return;
    const unsigned int lane = threadIdx.x % 32;
    const long long warp = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    const long long warps = static_cast<long long>(gridDim.x) * blockDim.x / 32;
    const long long chunk_length = ceil_div(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    double* pairs = chunks > 1 ? workspace_slot(slot) : nullptr;
    for (long long item = warp; item < items; item += warps) {
        const long long i = item / chunks, c = item - i * chunks;
        const double* __restrict__ Mi = M + i * static_cast<long long>(m);
        const long long end = chunk_end(c, chunk_length, m);
        LsePair p = lse_empty();
VELMORA_UNROLL4
        for (long long j = chunk_begin(c, chunk_length) + lane; j < end; j += 32)
            lse_push(p, fast_quotient(beta[j] - Mi[j], reg, inv, by_reciprocal));
        p = warp_lse(p);
        if (lane == 0) {
            if (chunks > 1) {
                pairs[2 * item] = p.max;
                pairs[2 * item + 1] = p.sum;
            } else {
                alpha[i] = velmora::dual_from_logsumexp(log_a[i], p.max, p.sum, reg);
            }
        }
    }
}

// The chunks' pairs of each line (pairs[2 * (line * chunks + c)]) merged in
// chunk order into its dual: out_k = reg * (log w_k - (max + log sum)).
__device__ __forceinline__ void combine_lines(const double* pairs, const double* log_w, double* out, double reg,
                                              long long lines, int chunks) {
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < lines; k += step) {
        LsePair acc = lse_empty();
        for (int c = 0; c < chunks; ++c) {
            const long long at = 2 * (k * chunks + c);
            acc = lse_merge(acc, LsePair{pairs[at], pairs[at + 1]});
        }
        out[k] = velmora::dual_from_logsumexp(log_w[k], acc.max, acc.sum, reg);
    }
}

__global__ void optimal_alpha_combine_kernel(const double* __restrict__ log_a, double* __restrict__ alpha, double reg,
                                             int n, int chunks, int slot, const long long* gate, long long epoch) {
    if (gate != nullptr && *gate != epoch) return;
    combine_lines(workspace_slot(slot), log_a, alpha, reg, n, chunks);
}

__global__ void optimal_beta_combine_kernel(const double* __restrict__ log_b, double* __restrict__ beta, double reg,
                                            int m, int chunks, int slot, const long long* gate, long long epoch) {
    if (gate != nullptr && *gate != epoch) return;
    combine_lines(workspace_slot(slot), log_b, beta, reg, m, chunks);
}

// beta_j for a slab of kSlabColumns consecutive columns per block (slabs
// blockIdx.x, blockIdx.x + gridDim.x, ...) and the rows of chunk blockIdx.y
// (all rows when chunks = 1). The block is kSlabColumns x kSlabRowGroups
// threads: threadIdx.x picks the column in the slab, so the 32 threads of a
// warp read 32 consecutive entries of a row of M (one coalesced request)
// where walking down a column would read 32 rows apart; threadIdx.y picks
// every kSlabRowGroups-th row of the chunk, in one pass (lse_push). The row
// groups' pairs of a column merge through shared slots by halving; a split
// column's pair goes to pairs[2 * (j * chunks + c)] for
// optimal_beta_combine_kernel.
__global__ void optimal_beta_kernel(const double* __restrict__ M, const double* __restrict__ alpha,
                                    const double* __restrict__ log_b, double* __restrict__ beta, double reg,
                                    double inv, bool by_reciprocal, int n, int m, int chunks, int slot,
                                    const long long* gate, long long epoch) {
    if (gate != nullptr && *gate != epoch) return;
    double* slot_max = velmora::dynamic_shared_memory<double>();  // [row group][column in slab]
    double* slot_sum = slot_max + blockDim.x * blockDim.y;
    const unsigned int col = threadIdx.x, g = threadIdx.y, groups = blockDim.y, width = blockDim.x;
    double* my_max = slot_max + g * width + col;
    double* my_sum = slot_sum + g * width + col;
    const long long slabs = ceil_div(m, width);
    const long long c = blockIdx.y;
    const long long chunk_rows = ceil_div(n, chunks);
    const long long i_end = chunk_end(c, chunk_rows, n);
    double* pairs = chunks > 1 ? workspace_slot(slot) : nullptr;
    for (long long slab = blockIdx.x; slab < slabs; slab += gridDim.x) {
        const long long j = slab * width + col;
        const bool active = j < m;
        LsePair p = lse_empty();
        if (active) {
VELMORA_UNROLL4
            for (long long i = chunk_begin(c, chunk_rows) + g; i < i_end; i += groups)
                lse_push(p, fast_quotient(alpha[i] - M[i * static_cast<long long>(m) + j], reg, inv, by_reciprocal));
        }
        *my_max = p.max;
        *my_sum = p.sum;
        __syncthreads();
        for (unsigned int s = groups / 2; s > 0; s >>= 1) {
            if (g < s) {
                const LsePair merged = lse_merge(LsePair{*my_max, *my_sum}, LsePair{my_max[s * width], my_sum[s * width]});
                *my_max = merged.max;
                *my_sum = merged.sum;
            }
            __syncthreads();
        }
        if (g == 0 && active) {
            if (chunks > 1) {
                pairs[2 * (j * chunks + c)] = slot_max[col];
                pairs[2 * (j * chunks + c) + 1] = slot_sum[col];
            } else {
                beta[j] = velmora::dual_from_logsumexp(log_b[j], slot_max[col], slot_sum[col], reg);
            }
        }
        // The slots are read above before the next slab writes them.
        __syncthreads();
    }
}

// The plan's exponents are the exact quotients of ot_math.h's
// plan_exponent, formed with the reciprocal (exact_quotient).
__global__ void compute_transport_plan_kernel(const double* __restrict__ M, const double* __restrict__ alpha,
                                              const double* __restrict__ beta, double* __restrict__ P, double reg,
                                              double inv, bool by_reciprocal, int n, int m) {
    const long long row_step = static_cast<long long>(gridDim.y) * blockDim.y;
    const long long col_step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.y) * blockDim.y + threadIdx.y; i < n; i += row_step) {
        const double a_i = alpha[i];
        for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m; j += col_step) {
            const long long idx = i * (long long)m + j;
            P[idx] = exp(exact_quotient((a_i + beta[j]) - M[idx], reg, inv, by_reciprocal));
        }
    }
}

// Row sums of the plan, a warp per row: lane l adds columns l, l + 32, ...
// in increasing order, so a warp reads 32 consecutive entries of its row at a
// time (a thread per row would read 32 rows apart); the lanes' sums are then
// combined by shuffles. Rows are warp-uniform, so every lane takes part.
__global__ void compute_marginal_a_kernel(const double* __restrict__ M, const double* __restrict__ alpha,
                                          const double* __restrict__ beta, double* __restrict__ out, double reg,
                                          double inv, bool by_reciprocal, int n, int m) {
    constexpr unsigned int kLanes = 32;
    const unsigned int lane = threadIdx.x % kLanes;
    const long long warp = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / kLanes;
    const long long warps = static_cast<long long>(gridDim.x) * blockDim.x / kLanes;
    for (long long i = warp; i < n; i += warps) {
        const double* __restrict__ row = M + i * (long long)m;
        const double a_i = alpha[i];
        double sum = 0.0;
VELMORA_UNROLL4
        for (long long j = lane; j < m; j += kLanes)
            sum += exp(exact_quotient((a_i + beta[j]) - row[j], reg, inv, by_reciprocal));
        for (unsigned int offset = kLanes / 2; offset > 0; offset >>= 1)
            sum += __shfl_down_sync(0xffffffffu, sum, offset);
        if (lane == 0) out[i] = sum;
    }
}

__global__ void compute_marginal_from_update_kernel(const double* a, const double* alpha, const double* alpha_next,
                                                   double* out, double reg, int n) {
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step)
        out[i] = velmora::marginal_from_update(a[i], alpha[i], alpha_next[i], reg);
}

// The iterate difference in two kernels over the same blocks: the blocks'
// four sums of the shift (iter_difference_sums_kernel, into the workspace
// slot), then in every block the same total of them, the shift, and the
// block's shifted squares (iter_difference_kernel, into out[blockIdx.x]).
// Each block combines its threads' values through shared slots by halving,
// the blocks' sums in block order, so the result does not depend on the
// schedule.
__device__ __forceinline__ void halving_sum(double (*slot)[kDifferenceThreads], int count) {
    const unsigned int t = threadIdx.x;
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s)
            for (int k = 0; k < count; ++k) slot[k][t] += slot[k][t + s];
        __syncthreads();
    }
}

__global__ void iter_difference_sums_kernel(const double* __restrict__ alpha, const double* __restrict__ beta,
                                            const double* __restrict__ alpha_prev,
                                            const double* __restrict__ beta_prev, int n, int m, int slot_index) {
    __shared__ double slot[4][kDifferenceThreads];
    const unsigned int t = threadIdx.x;
    const long long start = static_cast<long long>(blockIdx.x) * blockDim.x + t;
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    double sa = 0.0, sap = 0.0, sb = 0.0, sbp = 0.0;
    for (long long i = start; i < n; i += step) {
        sa += alpha[i];
        sap += alpha_prev[i];
    }
    for (long long j = start; j < m; j += step) {
        sb += beta[j];
        sbp += beta_prev[j];
    }
    slot[0][t] = sa;
    slot[1][t] = sap;
    slot[2][t] = sb;
    slot[3][t] = sbp;
    __syncthreads();
    halving_sum(slot, 4);
    if (t < 4) workspace_slot(slot_index)[4 * blockIdx.x + t] = slot[t][0];
}

__global__ void iter_difference_kernel(const double* __restrict__ alpha, const double* __restrict__ beta,
                                       const double* __restrict__ alpha_prev, const double* __restrict__ beta_prev,
                                       int n, int m, int slot_index, double* out) {
    __shared__ double slot[4][kDifferenceThreads];
    const unsigned int t = threadIdx.x;
    const double* sums = workspace_slot(slot_index);
    for (int k = 0; k < 4; ++k) slot[k][t] = t < gridDim.x ? sums[4 * t + k] : 0.0;
    __syncthreads();
    halving_sum(slot, 4);
    const double c = velmora::difference_shift(slot[0][0], slot[2][0], slot[1][0], slot[3][0], n, m);
    __syncthreads();

    const long long start = static_cast<long long>(blockIdx.x) * blockDim.x + t;
    const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    const velmora::SquaredDiffWithShift shifted_alpha{c}, shifted_beta{-c};
    double da = 0.0, db = 0.0;
    for (long long i = start; i < n; i += step) da += shifted_alpha(alpha[i], alpha_prev[i]);
    for (long long j = start; j < m; j += step) db += shifted_beta(beta[j], beta_prev[j]);
    slot[0][t] = da;
    slot[1][t] = db;
    __syncthreads();
    halving_sum(slot, 2);
    if (t == 0) out[blockIdx.x] = slot[1][0] + slot[0][0];
}

// Launchers. Empty shapes launch nothing: a zero-block grid cannot run and
// would only leave an error behind for the next error query.

void launch_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                          int m, cudaStream_t stream, const long long* gate, long long epoch) {
    if (n <= 0) return;
    const long long S = grid_multiprocessors();
    // Enough warps for 64 a multiprocessor; rows are split only when there
    // are fewer rows than that.
    const int chunks = line_chunks(n, m, 64 * S, kMinRowChunk);
    const long long items = static_cast<long long>(n) * chunks;
    const unsigned int blocks = static_cast<unsigned int>(min_of(ceil_div(items, kWarpsPerBlock), 64 * S));
    const bool by_reciprocal = reciprocal_in_range(reg);
    if (chunks == 1) {
        velmora::launch_kernel(optimal_alpha_kernel, blocks, kUpdateThreads, 0, stream, M, beta, log_a, alpha, reg,
                               1.0 / reg, by_reciprocal, n, m, 1, 0, gate, epoch);
        return;
    }
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(optimal_alpha_kernel, blocks, kUpdateThreads, 0, stream, M, beta, log_a, alpha, reg,
                           1.0 / reg, by_reciprocal, n, m, chunks, lease.index(), gate, epoch);
    velmora::launch_kernel(optimal_alpha_combine_kernel, static_cast<unsigned int>(ceil_div(n, kUpdateThreads)),
                           kUpdateThreads, 0, stream, log_a, alpha, reg, n, chunks, lease.index(), gate, epoch);
}

void launch_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                         int m, cudaStream_t stream, const long long* gate, long long epoch) {
    if (m <= 0) return;
    const long long S = grid_multiprocessors();
    const long long slabs = ceil_div(m, kSlabColumns);
    // Enough blocks for 8 a multiprocessor; columns are split into row
    // chunks only when there are fewer slabs than that.
    const int chunks = line_chunks(slabs, n, 8 * S, kMinColumnChunk);
    // Every column's pairs in the slot: line_chunks bounds the chunks by the slabs.
    const int fitted = static_cast<int>(min_of(chunks, max_of(velmora::kernels::kSlotDoubles / (2LL * m), 1)));
    const dim3 grid(static_cast<unsigned int>(min_of(slabs, 32 * S)), static_cast<unsigned int>(fitted));
    const dim3 block(kSlabColumns, kSlabRowGroups);
    const bool by_reciprocal = reciprocal_in_range(reg);
    if (fitted == 1) {
        velmora::launch_kernel(optimal_beta_kernel, grid, block, kBetaSharedBytes, stream, M, alpha, log_b, beta, reg,
                               1.0 / reg, by_reciprocal, n, m, 1, 0, gate, epoch);
        return;
    }
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(optimal_beta_kernel, grid, block, kBetaSharedBytes, stream, M, alpha, log_b, beta, reg,
                           1.0 / reg, by_reciprocal, n, m, fitted, lease.index(), gate, epoch);
    velmora::launch_kernel(optimal_beta_combine_kernel, static_cast<unsigned int>(ceil_div(m, kUpdateThreads)),
                           kUpdateThreads, 0, stream, log_b, beta, reg, m, fitted, lease.index(), gate, epoch);
}

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t stream) {
    launch_optimal_alpha(M, beta, log_a, alpha, reg, n, m, stream, nullptr, 0);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t stream) {
    launch_optimal_beta(M, alpha, log_b, beta, reg, n, m, stream, nullptr, 0);
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
    if (n <= 0 || m <= 0) return;
    const unsigned int gx = (static_cast<unsigned int>(m) + (kPlanTile - 1)) >> 4;
    const unsigned int gy = (static_cast<unsigned int>(n) + (kPlanTile - 1)) >> 4;
    const dim3 grid(gx < kPlanMaxGrid ? gx : kPlanMaxGrid, gy < kPlanMaxGrid ? gy : kPlanMaxGrid);
    velmora::launch_kernel(compute_transport_plan_kernel, grid, dim3(kPlanTile, kPlanTile), 0, nullptr, M, alpha,
                           beta, P, reg, 1.0 / reg, reciprocal_in_range(reg), n, m);
}

void compute_marginal_a(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                        int m) {
    if (n <= 0) return;
    // A warp per row: 8 rows per block of 256 threads.
    constexpr unsigned int kRowsPerBlock = kMarginalThreads / 32;
    const unsigned int blocks = (static_cast<unsigned int>(n) + (kRowsPerBlock - 1)) / kRowsPerBlock;
    velmora::launch_kernel(compute_marginal_a_kernel, blocks < kMarginalMaxBlocks ? blocks : kMarginalMaxBlocks,
                           kMarginalThreads, 0, nullptr, M, alpha, beta, out, reg, 1.0 / reg,
                           reciprocal_in_range(reg), n, m);
}

void compute_marginal_from_update(const double* a, const double* alpha, const double* alpha_next, double* out,
                                  double reg, int n) {
    if (n <= 0) return;
    const unsigned int blocks = (static_cast<unsigned int>(n) + (kMarginalThreads - 1)) >> 8;
    velmora::launch_kernel(compute_marginal_from_update_kernel,
                           blocks < kMarginalMaxBlocks ? blocks : kMarginalMaxBlocks, kMarginalThreads, 0, nullptr, a,
                           alpha, alpha_next, out, reg, n);
}

double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m) {
    const cudaStream_t legacy = nullptr;
    const double sum_alpha = velmora::reduce(alpha, n, legacy);
    const double sum_beta = velmora::reduce(beta, m, legacy);
    const double sum_alpha_prev = velmora::reduce(alpha_prev, n, legacy);
    const double sum_beta_prev = velmora::reduce(beta_prev, m, legacy);
    const double c = velmora::difference_shift(sum_alpha, sum_beta, sum_alpha_prev, sum_beta_prev, n, m);
    const double diff_alpha = velmora::transform_reduce(alpha, alpha_prev, n, velmora::SquaredDiffWithShift{c}, legacy);
    const double diff_beta = velmora::transform_reduce(beta, beta_prev, m, velmora::SquaredDiffWithShift{-c}, legacy);
    return std::sqrt(diff_beta + diff_alpha);
}

double compute_iter_difference_fused(const double* alpha, const double* beta, const double* alpha_prev,
                                     const double* beta_prev, int n, int m, double* host_partials,
                                     cudaStream_t stream) {
    if (n + m <= 0) return 0.0;
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));
    // Blocks of 1024 entries of the longer side (4 a thread), up to 2 a
    // multiprocessor.
    const long long longer = max_of(n, m);
    const unsigned int blocks = static_cast<unsigned int>(
        max_of(min_of(ceil_div(longer, 1024), min_of(2 * grid_multiprocessors(), kMaxDifferenceBlocks)), 1));
    {
        const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
        velmora::launch_kernel(iter_difference_sums_kernel, blocks, kDifferenceThreads, 0, stream, alpha, beta,
                               alpha_prev, beta_prev, n, m, lease.index());
        velmora::launch_kernel(iter_difference_kernel, blocks, kDifferenceThreads, 0, stream, alpha, beta,
                               alpha_prev, beta_prev, n, m, lease.index(), device_partials);
    }
    CUDA_CHECK(cudaStreamSynchronize(stream));
    double total = 0.0;
    for (unsigned int b = 0; b < blocks; ++b) total += host_partials[b];
    return std::sqrt(total);
}
