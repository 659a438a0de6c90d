// CUDA kernels and launchers of the low-rank correction (declared in
// low_rank_kernel.h). Compiled by nvcc for the cuda target and by g++ with
// the emulator for the emulated target.
//
// Both launchers reduce with the partials scheme: block b stores its sums in
// slot b of each 256-slot group of host_partials (group g at offset 256 * g),
// and the host adds the slots in block order after synchronising the stream.
#include "low_rank_kernel.h"

#include "block_reduce.cuh"
#include "common/ot_math.h"

namespace {

using velmora::kernels::block_sum;
using velmora::kernels::grid_start;
using velmora::kernels::grid_stride;
using velmora::kernels::kPartialSlots;
using velmora::kernels::kThreads;
using velmora::kernels::partial_blocks;

double* device_address(double* host_partials) {
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));
    return device_partials;
}

}  // namespace

// y = grad - grad_prev and s = gamma - gamma_prev, stored, and the block's
// shares of y.s and y.y.
__global__ void low_rank_fused_kernel(const double* grad, const double* grad_prev, const double* gamma,
                                      const double* gamma_prev, double* y_out, double* s_out, double* part_ys,
                                      double* part_yy, int n) {
    __shared__ double slots[32];
    double t_ys = 0.0, t_yy = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) {
        const double y = grad[i] - grad_prev[i];
        const double s = gamma[i] - gamma_prev[i];
        y_out[i] = y;
        s_out[i] = s;
        t_ys = fma(y, s, t_ys);
        t_yy = fma(y, y, t_yy);
    }
    t_ys = block_sum(t_ys, slots);
    t_yy = block_sum(t_yy, slots);
    if (threadIdx.x == 0) {
        part_ys[blockIdx.x] = t_ys;
        part_yy[blockIdx.x] = t_yy;
    }
}

// The block's shares of s.grad, y.sol_y and y.direc.
__global__ void search_direc_dot_kernel(const double* s_vec, const double* grad, const double* y_vec,
                                        const double* sol_y, const double* direc, double* part_sg, double* part_ysoly,
                                        double* part_yd, int n) {
    __shared__ double slots[32];
    double t_sg = 0.0, t_ysoly = 0.0, t_yd = 0.0;
    for (long long i = grid_start(); i < n; i += grid_stride()) {
        t_sg = fma(grad[i], s_vec[i], t_sg);
        t_ysoly = fma(sol_y[i], y_vec[i], t_ysoly);
        t_yd = fma(y_vec[i], direc[i], t_yd);
    }
    t_sg = block_sum(t_sg, slots);
    t_ysoly = block_sum(t_ysoly, slots);
    t_yd = block_sum(t_yd, slots);
    if (threadIdx.x == 0) {
        part_sg[blockIdx.x] = t_sg;
        part_ysoly[blockIdx.x] = t_ysoly;
        part_yd[blockIdx.x] = t_yd;
    }
}

__global__ void update_direc_kernel(const double* s_vec, const double* sol_y, double coef_s, double coef_soly,
                                    double* direc, int n) {
    const velmora::LowRankCoefficients c{coef_s, coef_soly};
    for (long long i = grid_start(); i < n; i += grid_stride())
        direc[i] = velmora::low_rank_update(direc[i], s_vec[i], sol_y[i], c);
}

// An empty vector launches nothing (a zero-block grid cannot run and would
// leave an error behind); its sums are 0.

void launch_low_rank(const double* grad, const double* grad_prev, const double* gamma, const double* gamma_prev,
                     double* y_out, double* s_out, double& ys, double& yy, int n, double* host_partials,
                     cudaStream_t stream) {
    double sum_ys = 0.0, sum_yy = 0.0;
    if (n > 0) {
        double* device_partials = device_address(host_partials);
        const unsigned int blocks = partial_blocks(n);
        velmora::launch_kernel(low_rank_fused_kernel, dim3(blocks), dim3(kThreads), 0, stream, grad, grad_prev, gamma,
                               gamma_prev, y_out, s_out, device_partials, device_partials + kPartialSlots, n);
        CUDA_CHECK(cudaStreamSynchronize(stream));
        for (unsigned int k = 0; k < blocks; ++k) {
            sum_ys = sum_ys + host_partials[k];
            sum_yy = sum_yy + host_partials[kPartialSlots + k];
        }
    }
    ys = sum_ys;
    yy = sum_yy;
}

void launch_low_rank_search_direc_dots(const double* direc, const double* sol_y, const double* grad,
                                       const double* y_vec, const double* s_vec, int n, double* host_partials,
                                       cudaStream_t stream) {
    if (n <= 0) return;
    double* device_partials = device_address(host_partials);
    velmora::launch_kernel(search_direc_dot_kernel, dim3(partial_blocks(n)), dim3(kThreads), 0, stream, s_vec, grad,
                           y_vec, sol_y, direc, device_partials, device_partials + kPartialSlots,
                           device_partials + 2 * kPartialSlots, n);
}

void finish_low_rank_search_direc(double* direc, const double* sol_y, const double* s_vec, double ys, double reg,
                                  int n, const double* host_partials, cudaStream_t stream) {
    if (n <= 0) return;
    const unsigned int blocks = partial_blocks(n);
    double S_sg = 0.0, S_ysoly = 0.0, S_yd = 0.0;
    for (unsigned int k = 0; k < blocks; ++k) {
        S_sg = S_sg + host_partials[k];
        S_ysoly = S_ysoly + host_partials[kPartialSlots + k];
        S_yd = S_yd + host_partials[2 * kPartialSlots + k];
    }
    const velmora::LowRankCoefficients c = velmora::low_rank_coefficients(S_sg, S_ysoly, S_yd, ys, reg);
    // Queued behind the dot products on the stream; not waited for.
    velmora::launch_kernel(update_direc_kernel, dim3(blocks), dim3(kThreads), 0, stream, s_vec, sol_y, c.s, c.sol_y,
                           direc, n);
}

void launch_low_rank_search_direc(double* direc, const double* sol_y, const double* grad, const double* y_vec,
                                  const double* s_vec, double ys, double reg, int n, double* host_partials,
                                  cudaStream_t stream) {
    if (n <= 0) return;
    launch_low_rank_search_direc_dots(direc, sol_y, grad, y_vec, s_vec, n, host_partials, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    finish_low_rank_search_direc(direc, sol_y, s_vec, ys, reg, n, host_partials, stream);
}
