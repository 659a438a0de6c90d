// CUDA kernels and launchers of the vector primitives (declared in utils.h).
#include "utils.h"

#include <cmath>

#include "platform/check.h"

namespace {

constexpr unsigned int kThreads = 256;
constexpr unsigned int kMaxBlocks = 256;  // a partials buffer holds 256 slots
constexpr unsigned int kFullWarp = 0xffffffffu;

// (n + 255) >> 8 blocks in unsigned arithmetic, capped at kMaxBlocks. Callers
// handle n <= 0 before asking.
unsigned int vector_blocks(int n) {
    const unsigned int blocks = (static_cast<unsigned int>(n) + (kThreads - 1)) >> 8;
    return blocks < kMaxBlocks ? blocks : kMaxBlocks;
}

__device__ __forceinline__ double warp_sum(double s) {
    for (int offset = 16; offset > 0; offset >>= 1) s += __shfl_down_sync(kFullWarp, s, offset);
    return s;
}

// Sum of the threads' values, valid in thread 0: shuffles within each warp,
// one shared slot per warp, then warp 0 adds the slots.
__device__ __forceinline__ double block_sum(double s) {
    __shared__ double warp_sums[32];
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int warp = threadIdx.x / 32;
    s = warp_sum(s);
    if (lane == 0) warp_sums[warp] = s;
    __syncthreads();
    if (threadIdx.x < 32) {
        s = lane < (blockDim.x + 31) / 32 ? warp_sums[lane] : 0.0;
        s = warp_sum(s);
    }
    return s;
}

__device__ __forceinline__ long long grid_start() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ long long grid_stride() { return static_cast<long long>(blockDim.x) * gridDim.x; }

}  // namespace

__global__ void compute_log_vector_kernel(const double* x, double* out, int n) {
    for (long long i = grid_start(); i < n; i += grid_stride()) out[i] = log(x[i]);
}

__global__ void compute_scaling_inplace_kernel(double s, double* x, int n) {
    for (long long i = grid_start(); i < n; i += grid_stride()) x[i] = x[i] * s;
}

__global__ void compute_axpy_kernel(const double* x, const double* y, double alpha, double* out, int n) {
    for (long long i = grid_start(); i < n; i += grid_stride()) out[i] = fma(x[i], alpha, y[i]);
}

__global__ void compute_relaxed_targets_kernel(const double* w, const double* c, const double* x, double lambda,
                                               double* out, int n) {
    for (long long i = grid_start(); i < n; i += grid_stride()) out[i] = w[i] * exp((c[i] - x[i]) / lambda);
}

__global__ void compute_damped_update_kernel(const double* x, const double* c, double tau, double* out, int n) {
    for (long long i = grid_start(); i < n; i += grid_stride()) out[i] = fma(tau, x[i] - c[i], c[i]);
}

__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* result, int n) {
    double s = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) {
        const double d = x[i] - y[i];
        s = fma(d, d, s);
    }
    s = block_sum(s);
    if (threadIdx.x == 0) atomicAdd(result, s);
}

__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n) {
    double s = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) s = fma(x[i], x[i], s);
    s = block_sum(s);
    if (threadIdx.x == 0) partials[blockIdx.x] = s;
}

__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n) {
    double s = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) s = fma(x[i], y[i], s);
    s = block_sum(s);
    if (threadIdx.x == 0) partials[blockIdx.x] = s;
}

__global__ void compute_squared_l2_norm_kernel(const double* x, double* result, int n) {
    double s = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) s = fma(x[i], x[i], s);
    s = block_sum(s);
    if (threadIdx.x == 0) atomicAdd(result, s);
}

__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* result, int n) {
    double s = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) s = fma(x[i], y[i], s);
    s = block_sum(s);
    if (threadIdx.x == 0) atomicAdd(result, s);
}

// Launchers. An empty vector launches nothing: a zero-block grid cannot run
// and would only leave an error behind for the next error query.

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream) {
    if (n <= 0) return;
    velmora::launch_kernel(compute_log_vector_kernel, vector_blocks(n), kThreads, 0, stream, x, out, n);
}

void compute_scaling_inplace_cuda(double s, double* x, int n, cudaStream_t stream) {
    if (n <= 0) return;
    velmora::launch_kernel(compute_scaling_inplace_kernel, vector_blocks(n), kThreads, 0, stream, s, x, n);
}

void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n, cudaStream_t stream) {
    if (n <= 0) return;
    velmora::launch_kernel(compute_axpy_kernel, vector_blocks(n), kThreads, 0, stream, x, y, alpha, out, n);
}

void compute_relaxed_targets(const double* w, const double* c, const double* x, double lambda, double* out, int n,
                             cudaStream_t stream) {
    if (n <= 0) return;
    if (std::isinf(lambda)) {
        if (out != w)
            CUDA_CHECK(cudaMemcpyAsync(out, w, static_cast<size_t>(n) * sizeof(double), cudaMemcpyDeviceToDevice,
                                       stream));
        return;
    }
    velmora::launch_kernel(compute_relaxed_targets_kernel, vector_blocks(n), kThreads, 0, stream, w, c, x, lambda,
                           out, n);
}

void compute_damped_update(const double* x, const double* c, double tau, double* out, int n, cudaStream_t stream) {
    if (n <= 0) return;
    velmora::launch_kernel(compute_damped_update_kernel, vector_blocks(n), kThreads, 0, stream, x, c, tau, out, n);
}

namespace {

// Single-scalar scheme: the blocks add into one device double, read back on
// `stream` itself (the legacy stream would not wait for a non-blocking one).
// `launch(result, blocks)` launches the kernel.
template <typename Launch>
double single_scalar_sum(int n, cudaStream_t stream, Launch launch) {
    if (n <= 0) return 0.0;
    double* result = nullptr;
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&result), sizeof(double)));
    CUDA_CHECK(cudaMemsetAsync(result, 0, sizeof(double), stream));
    launch(result, vector_blocks(n));
    double value = 0.0;
    CUDA_CHECK(cudaMemcpyAsync(&value, result, sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    CUDA_CHECK(cudaFree(result));
    return value;
}

// Partials scheme: block k writes slot k of the caller's mapped buffer; the
// host adds the slots in block order once the stream is done.
// `launch(device_partials, blocks)` launches the kernel.
template <typename Launch>
void partials_launch(double* partials, int n, Launch launch) {
    if (n <= 0) return;
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), partials, 0));
    launch(device_partials, vector_blocks(n));
}

double partials_total(const double* partials, int n) {
    if (n <= 0) return 0.0;
    const unsigned int blocks = vector_blocks(n);
    double sum = 0.0;
    for (unsigned int k = 0; k < blocks; ++k) sum = sum + partials[k];
    return sum;
}

template <typename Launch>
double partials_sum(double* partials, int n, cudaStream_t stream, Launch launch) {
    if (n <= 0) return 0.0;
    partials_launch(partials, n, launch);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    return partials_total(partials, n);
}

}  // namespace

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
    return std::sqrt(single_scalar_sum(n, stream, [&](double* result, unsigned int blocks) {
        velmora::launch_kernel(compute_squared_l2_distance_kernel, blocks, kThreads, 0, stream, x, y, result, n);
    }));
}

double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream) {
    return std::sqrt(partials_sum(partials, n, stream, [&](double* device_partials, unsigned int blocks) {
        velmora::launch_kernel(compute_block_squared_l2_norm_kernel, blocks, kThreads, 0, stream, x, device_partials,
                               n);
    }));
}

double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream) {
    return partials_sum(partials, n, stream, [&](double* device_partials, unsigned int blocks) {
        velmora::launch_kernel(compute_block_dot_prod_kernel, blocks, kThreads, 0, stream, x, y, device_partials, n);
    });
}

void compute_l2_norm_async(const double* x, double* partials, int n, cudaStream_t stream) {
    partials_launch(partials, n, [&](double* device_partials, unsigned int blocks) {
        velmora::launch_kernel(compute_block_squared_l2_norm_kernel, blocks, kThreads, 0, stream, x, device_partials,
                               n);
    });
}

double l2_norm_from_partials(const double* partials, int n) { return std::sqrt(partials_total(partials, n)); }

void compute_dot_prod_async(const double* x, const double* y, double* partials, int n, cudaStream_t stream) {
    partials_launch(partials, n, [&](double* device_partials, unsigned int blocks) {
        velmora::launch_kernel(compute_block_dot_prod_kernel, blocks, kThreads, 0, stream, x, y, device_partials, n);
    });
}

double dot_prod_from_partials(const double* partials, int n) { return partials_total(partials, n); }

double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream) {
    return std::sqrt(single_scalar_sum(n, stream, [&](double* result, unsigned int blocks) {
        velmora::launch_kernel(compute_squared_l2_norm_kernel, blocks, kThreads, 0, stream, x, result, n);
    }));
}

double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
    return single_scalar_sum(n, stream, [&](double* result, unsigned int blocks) {
        velmora::launch_kernel(compute_dot_prod_kernel, blocks, kThreads, 0, stream, x, y, result, n);
    });
}
