// CUDA kernels and launchers of the Sinkhorn BCD solver (declared in
// sinkhorn_bcd_kernel.h). The per-entry arithmetic comes from ot_math.h so
// that every implementation rounds the same way.
#include "sinkhorn_bcd_kernel.h"

#include <cmath>

#include "common/ot_math.h"
#include "platform/algorithms/reduce.h"

namespace {

constexpr unsigned int kUpdateThreads = 256;  // a power of two: the tree reduction halves it
constexpr size_t kUpdateSharedBytes = kUpdateThreads * sizeof(double);
// Shape of a beta-update block: a slab of columns (a warp wide) times row
// groups (a power of two: the slots are combined by halving).
constexpr unsigned int kSlabColumns = 32;
constexpr unsigned int kSlabRowGroups = kUpdateThreads / kSlabColumns;
constexpr unsigned int kPlanTile = 16;
constexpr unsigned int kPlanMaxGrid = 64;
constexpr unsigned int kMarginalThreads = 256;
constexpr unsigned int kMarginalMaxBlocks = 256;

// Tree reduction over blockDim.x shared slots; the result is in slot 0 for
// every thread after the last barrier. `Op` combines two slots.
template <typename Op>
__device__ __forceinline__ void tree_reduce(double* slot, Op op) {
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s) slot[threadIdx.x] = op(slot[threadIdx.x], slot[threadIdx.x + s]);
        __syncthreads();
    }
}

struct MaxOp {
    __device__ __forceinline__ double operator()(double a, double b) const { return fmax(a, b); }
};

struct SumOp {
    __device__ __forceinline__ double operator()(double a, double b) const { return a + b; }
};

// Exact dual update of one potential entry from a line of M: `line_start` is
// the flat index of the first entry of the line, `stride` the step between
// its entries. Two passes (maximum, then the shifted sum of exponentials) so
// that no exponent overflows. Thread 0 stores the new value in *out.
__device__ __forceinline__ void block_log_domain_update(const double* M, long long line_start, long long stride,
                                                        int length, const double* other, double log_w, double reg,
                                                        double* slot, double* out) {
    double mx = -INFINITY;
    for (long long k = threadIdx.x; k < length; k += blockDim.x) {
        mx = fmax(mx, velmora::update_exponent(other[k], M[line_start + k * stride], reg));
    }
    slot[threadIdx.x] = mx;
    __syncthreads();
    tree_reduce(slot, MaxOp{});
    const double line_max = slot[0];
    __syncthreads();

    double sum = 0.0;
    for (long long k = threadIdx.x; k < length; k += blockDim.x) {
        sum += exp(velmora::update_exponent(other[k], M[line_start + k * stride], reg) - line_max);
    }
    slot[threadIdx.x] = sum;
    __syncthreads();
    tree_reduce(slot, SumOp{});
    // Only thread 0 reads slot 0 here and only thread 0 writes it next, so
    // the following line may start without another barrier.
    if (threadIdx.x == 0) *out = velmora::dual_from_logsumexp(log_w, line_max, slot[0], reg);
}

// Blocks of the two update kernels: one per line, at most 32 per
// multiprocessor counting at least 10 multiprocessors.
unsigned int update_blocks(int lines) {
    const int S = velmora::multiprocessor_count();
    const int cap = 32 * (S > 10 ? S : 10);
    return static_cast<unsigned int>(lines < cap ? lines : cap);
}

}  // namespace

// alpha_i for rows i = blockIdx.x, blockIdx.x + gridDim.x, ...
__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m) {
    double* slot = velmora::dynamic_shared_memory<double>();
    for (long long i = blockIdx.x; i < n; i += gridDim.x) {
        block_log_domain_update(M, i * (long long)m, 1, m, beta, log_a[i], reg, slot, &alpha[i]);
    }
}

// beta_j for a slab of kSlabColumns consecutive columns per block (slabs
// blockIdx.x, blockIdx.x + gridDim.x, ...). The block is kSlabColumns x
// kSlabRowGroups threads: threadIdx.x picks the column in the slab, so the 32
// threads of a warp read 32 consecutive entries of a row of M (one coalesced
// request) where walking down a column would read 32 rows apart;
// threadIdx.y picks every kSlabRowGroups-th row. The same two passes as the
// alpha update (the column maximum, then the sum of exponentials shifted by
// it); each pass combines the row groups' values of a column through shared
// slots, so the terms are added in another order than a column walk.
__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta,
                                    double reg, int n, int m) {
    double* slot = velmora::dynamic_shared_memory<double>();  // [row group][column in slab]
    const unsigned int c = threadIdx.x, g = threadIdx.y, groups = blockDim.y, width = blockDim.x;
    double* mine = slot + g * width + c;
    const long long slabs = (static_cast<long long>(m) + width - 1) / width;
    for (long long slab = blockIdx.x; slab < slabs; slab += gridDim.x) {
        const long long j = slab * width + c;
        const bool active = j < m;
        double mx = -INFINITY;
        if (active)
            for (long long i = g; i < n; i += groups)
                mx = fmax(mx, velmora::update_exponent(alpha[i], M[i * (long long)m + j], reg));
        *mine = mx;
        __syncthreads();
        for (unsigned int s = groups / 2; s > 0; s >>= 1) {
            if (g < s) *mine = fmax(*mine, mine[s * width]);
            __syncthreads();
        }
        const double column_max = slot[c];
        __syncthreads();

        double sum = 0.0;
        if (active)
            for (long long i = g; i < n; i += groups)
                sum += exp(velmora::update_exponent(alpha[i], M[i * (long long)m + j], reg) - column_max);
        *mine = sum;
        __syncthreads();
        for (unsigned int s = groups / 2; s > 0; s >>= 1) {
            if (g < s) *mine += mine[s * width];
            __syncthreads();
        }
        if (g == 0 && active) beta[j] = velmora::dual_from_logsumexp(log_b[j], column_max, slot[c], reg);
        // The slots are read above before the next slab writes them.
        __syncthreads();
    }
}

__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m) {
    const long long row_step = static_cast<long long>(gridDim.y) * blockDim.y;
    const long long col_step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.y) * blockDim.y + threadIdx.y; i < n; i += row_step) {
        for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m; j += col_step) {
            const long long idx = i * (long long)m + j;
            P[idx] = exp(velmora::plan_exponent(alpha[i], beta[j], M[idx], reg));
        }
    }
}

// Row sums of the plan, a warp per row: lane l adds columns l, l + 32, ...
// in increasing order, so a warp reads 32 consecutive entries of its row at a
// time (a thread per row would read 32 rows apart); the lanes' sums are then
// combined by shuffles. Rows are warp-uniform, so every lane takes part.
__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* out,
                                          double reg, int n, int m) {
    constexpr unsigned int kLanes = 32;
    const unsigned int lane = threadIdx.x % kLanes;
    const long long warp = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / kLanes;
    const long long warps = static_cast<long long>(gridDim.x) * blockDim.x / kLanes;
    for (long long i = warp; i < n; i += warps) {
        const double* row = M + i * (long long)m;
        const double a_i = alpha[i];
        double sum = 0.0;
        for (long long j = lane; j < m; j += kLanes) sum += exp(velmora::plan_exponent(a_i, beta[j], row[j], reg));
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

// The iterate difference in one block: the four sums of the shift, then the
// shifted squares, each combined over the block through shared slots.
constexpr unsigned int kDifferenceThreads = 256;

__global__ void iter_difference_kernel(const double* alpha, const double* beta, const double* alpha_prev,
                                       const double* beta_prev, int n, int m, double* out) {
    __shared__ double slot[4][kDifferenceThreads];
    const unsigned int t = threadIdx.x;
    double sa = 0.0, sap = 0.0, sb = 0.0, sbp = 0.0;
    for (long long i = t; i < n; i += blockDim.x) {
        sa += alpha[i];
        sap += alpha_prev[i];
    }
    for (long long j = t; j < m; j += blockDim.x) {
        sb += beta[j];
        sbp += beta_prev[j];
    }
    slot[0][t] = sa;
    slot[1][t] = sap;
    slot[2][t] = sb;
    slot[3][t] = sbp;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s)
            for (int k = 0; k < 4; ++k) slot[k][t] += slot[k][t + s];
        __syncthreads();
    }
    const double c = velmora::difference_shift(slot[0][0], slot[2][0], slot[1][0], slot[3][0], n, m);
    __syncthreads();

    const velmora::SquaredDiffWithShift shifted_alpha{c}, shifted_beta{-c};
    double da = 0.0, db = 0.0;
    for (long long i = t; i < n; i += blockDim.x) da += shifted_alpha(alpha[i], alpha_prev[i]);
    for (long long j = t; j < m; j += blockDim.x) db += shifted_beta(beta[j], beta_prev[j]);
    slot[0][t] = da;
    slot[1][t] = db;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) {
            slot[0][t] += slot[0][t + s];
            slot[1][t] += slot[1][t + s];
        }
        __syncthreads();
    }
    if (t == 0) out[0] = slot[1][0] + slot[0][0];
}

// Launchers. Empty shapes launch nothing: a zero-block grid cannot run and
// would only leave an error behind for the next error query.

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t stream) {
    if (n <= 0) return;
    velmora::launch_kernel(optimal_alpha_kernel, update_blocks(n), kUpdateThreads, kUpdateSharedBytes, stream, M,
                           beta, log_a, alpha, reg, n, m);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t stream) {
    if (m <= 0) return;
    const int slabs = static_cast<int>((static_cast<long long>(m) + kSlabColumns - 1) / kSlabColumns);
    velmora::launch_kernel(optimal_beta_kernel, update_blocks(slabs), dim3(kSlabColumns, kSlabRowGroups),
                           kUpdateSharedBytes, stream, M, alpha, log_b, beta, reg, n, m);
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
    if (n <= 0 || m <= 0) return;
    const unsigned int gx = (static_cast<unsigned int>(m) + (kPlanTile - 1)) >> 4;
    const unsigned int gy = (static_cast<unsigned int>(n) + (kPlanTile - 1)) >> 4;
    const dim3 grid(gx < kPlanMaxGrid ? gx : kPlanMaxGrid, gy < kPlanMaxGrid ? gy : kPlanMaxGrid);
    velmora::launch_kernel(compute_transport_plan_kernel, grid, dim3(kPlanTile, kPlanTile), 0, nullptr, M, alpha,
                           beta, P, reg, n, m);
}

void compute_marginal_a(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                        int m) {
    if (n <= 0) return;
    // A warp per row: 8 rows per block of 256 threads.
    constexpr unsigned int kRowsPerBlock = kMarginalThreads / 32;
    const unsigned int blocks = (static_cast<unsigned int>(n) + (kRowsPerBlock - 1)) / kRowsPerBlock;
    velmora::launch_kernel(compute_marginal_a_kernel, blocks < kMarginalMaxBlocks ? blocks : kMarginalMaxBlocks,
                           kMarginalThreads, 0, nullptr, M, alpha, beta, out, reg, n, m);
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
    velmora::launch_kernel(iter_difference_kernel, 1, kDifferenceThreads, 0, stream, alpha, beta, alpha_prev,
                           beta_prev, n, m, device_partials);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    return std::sqrt(host_partials[0]);
}

// The device keeps no state between updates: each goes to its launcher.
struct BcdUpdates {
    const double* M;
    const double* log_a;
    const double* log_b;
    double reg;
    int n, m;
    cudaStream_t stream;
};

BcdUpdates* bcd_updates_begin(const double* M, const double* log_a, const double* log_b, double* /*scratch*/,
                              double reg, int n, int m, cudaStream_t stream) {
    return new BcdUpdates{M, log_a, log_b, reg, n, m, stream};
}

void bcd_update_alpha(BcdUpdates* u, const double* beta, double* alpha) {
    compute_optimal_alpha(u->M, beta, u->log_a, alpha, u->reg, u->n, u->m, u->stream);
}

void bcd_update_beta(BcdUpdates* u, const double* alpha, double* beta) {
    compute_optimal_beta(u->M, alpha, u->log_b, beta, u->reg, u->n, u->m, u->stream);
}

void bcd_updates_end(BcdUpdates* u) { delete u; }
