// CUDA kernels and launchers of the cost shift (declared in
// cost_shift_kernel.h).
#include "cost_shift_kernel.h"

#include <cmath>

#include "platform/check.h"

namespace {

constexpr unsigned int kThreads = 256;
constexpr unsigned int kMaxBlocks = 1024;
constexpr unsigned int kFullWarp = 0xffffffffu;

unsigned int capped_blocks(long long work_items) {
    const long long blocks = (work_items + kThreads - 1) / kThreads;
    return blocks < kMaxBlocks ? static_cast<unsigned int>(blocks) : kMaxBlocks;
}

__device__ __forceinline__ double warp_min(double v) {
    for (int offset = 16; offset > 0; offset >>= 1) v = fmin(v, __shfl_down_sync(kFullWarp, v, offset));
    return v;
}

}  // namespace

// One block per row (grid-stride over rows): the threads stride the row, a
// warp-shuffle then shared-memory minimum combines them.
__global__ void cost_row_min_kernel(const double* M, double* r, int n, int m) {
    __shared__ double warp_mins[32];
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int warp = threadIdx.x / 32;
    for (long long i = blockIdx.x; i < n; i += gridDim.x) {
        const double* row = M + i * static_cast<long long>(m);
        double low = INFINITY;
        for (long long j = threadIdx.x; j < m; j += blockDim.x) low = fmin(low, row[j] < INFINITY ? row[j] : INFINITY);
        low = warp_min(low);
        if (lane == 0) warp_mins[warp] = low;
        __syncthreads();
        if (threadIdx.x < 32) {
            low = lane < (blockDim.x + 31) / 32 ? warp_mins[lane] : INFINITY;
            low = warp_min(low);
            if (threadIdx.x == 0) r[i] = low < INFINITY ? low : 0.0;
        }
        // warp_mins is written again for the next row.
        __syncthreads();
    }
}

// One thread per column: consecutive threads read consecutive entries of a row.
__global__ void cost_col_min_kernel(const double* M, const double* r, double* s, double* top, int n, int m) {
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m; j += stride) {
        double low = INFINITY, high = -INFINITY;
        for (long long i = 0; i < n; ++i) {
            const double c = M[i * m + j];
            if (c < INFINITY) {
                const double d = c - r[i];
                low = fmin(low, d);
                high = fmax(high, d);
            }
        }
        const bool any = low < INFINITY;
        s[j] = any ? low : 0.0;
        top[j] = any ? high - low : 0.0;
    }
}

__global__ void apply_cost_shift_kernel(const double* M, const double* r, const double* s, double* out, int n,
                                        int m) {
    const long long count = static_cast<long long>(n) * m;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
        const long long i = k / m, j = k - i * m;
        out[k] = (M[k] - r[i]) - s[j];
    }
}

void compute_cost_row_min(const double* M, double* r, int n, int m, cudaStream_t stream) {
    if (n <= 0 || m <= 0) return;
    const unsigned int blocks = static_cast<unsigned int>(n) < kMaxBlocks ? static_cast<unsigned int>(n) : kMaxBlocks;
    velmora::launch_kernel(cost_row_min_kernel, blocks, kThreads, 0, stream, M, r, n, m);
}

void compute_cost_col_min(const double* M, const double* r, double* s, double* top, int n, int m,
                          cudaStream_t stream) {
    if (n <= 0 || m <= 0) return;
    velmora::launch_kernel(cost_col_min_kernel, capped_blocks(m), kThreads, 0, stream, M, r, s, top, n, m);
}

void apply_cost_shift(const double* M, const double* r, const double* s, double* out, int n, int m,
                      cudaStream_t stream) {
    if (n <= 0 || m <= 0) return;
    velmora::launch_kernel(apply_cost_shift_kernel, capped_blocks(static_cast<long long>(n) * m), kThreads, 0, stream,
                           M, r, s, out, n, m);
}
