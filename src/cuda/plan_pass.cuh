// The plan pass and the objective/gradient pass at one dual iterate, as
// device functions, with the plan grid. Shared by launch_T_objfn_grad
// (sinkhorn_splr_kernel.cu) and launch_line_search_computation
// (line_search_kernel.cu), which must evaluate an iterate the same way.
// Internal to the kernel sources.
#pragma once

#include "common/ot_math.h"
#include "block_reduce.cuh"
#include "platform/platform.h"

namespace velmora::kernels {

// Plan pass blocks: 32 columns (one warp per row) x 8 rows.
constexpr unsigned int kPlanBlockX = 32;
constexpr unsigned int kPlanBlockY = 8;

// About 32 blocks per multiprocessor, counting at least 10 multiprocessors.
inline long long resident_block_target() {
    const int sm = velmora::multiprocessor_count();
    return 32LL * (sm > 10 ? sm : 10);
}

// Grid of the plan pass: every column, and as many 8-row slices as fit the
// resident block target (at least one); threads loop over the rows beyond.
// Needs n, m >= 1.
inline dim3 plan_grid(int n, int m) {
    const long long gx = (static_cast<long long>(m) + kPlanBlockX - 1) / kPlanBlockX;
    const long long rows_per_grid = resident_block_target() / gx;
    const long long gy_cap = rows_per_grid > 1 ? rows_per_grid : 1;
    const long long gy_rows = (static_cast<long long>(n) + kPlanBlockY - 1) / kPlanBlockY;
    return dim3(static_cast<unsigned int>(gx), static_cast<unsigned int>(gy_rows < gy_cap ? gy_rows : gy_cap));
}

// One block's share of the plan pass over M, on the grid of plan_grid():
// each thread owns one column j and walks rows i with stride 8 * gridDim.y.
// A warp covers 32 columns of one row, so row sums take one atomic per warp
// per row; column sums gather in `column_acc` (the block's 32 shared doubles)
// and take one atomic per column per block. Trowsums and Tcolsums must be
// zero beforehand. With store_T the entries of the first m - 1 columns go to
// Tvalues[i * (m - 1) + j]. Every thread of the block must call it.
__device__ __forceinline__ void plan_pass(const double* alpha, const double* beta, const double* M, double reg, int n,
                                          int m, bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues,
                                          double* column_acc) {
    const long long j = static_cast<long long>(blockIdx.x) * kPlanBlockX + threadIdx.x;
    const bool in_matrix = j < m;
    const bool stored = store_T && j < m - 1;

    if (threadIdx.y == 0) column_acc[threadIdx.x] = 0.0;
    __syncthreads();

    double column_sum = 0.0;
    // Every lane of a warp has the same threadIdx.y, so the whole warp runs
    // the same rows and reaches every shuffle together.
    for (long long i = static_cast<long long>(blockIdx.y) * kPlanBlockY + threadIdx.y; i < n;
         i += static_cast<long long>(kPlanBlockY) * gridDim.y) {
        double t = 0.0;
        if (in_matrix) {
            t = exp(velmora::plan_exponent(alpha[i], beta[j], M[i * m + j], reg));
            if (stored) Tvalues[i * (m - 1) + j] = t;
            column_sum += t;
        }
        const double row_part = warp_sum(t);
        if (threadIdx.x == 0) atomicAdd(&Trowsums[i], row_part);
    }

    atomicAdd(&column_acc[threadIdx.x], column_sum);
    __syncthreads();
    if (threadIdx.y == 0 && in_matrix) atomicAdd(&Tcolsums[j], column_acc[threadIdx.x]);
}

// Third per-block sum of objective_gradient_pass: the squared gradient norm.
struct SquaredGradient {
    __device__ __forceinline__ double operator()(long long /*k*/, double g, double acc) const { return fma(g, g, acc); }
};

// Third per-block sum of objective_gradient_pass: the derivative along direc.
struct DirectionalDerivative {
    const double* direc;
    __device__ __forceinline__ double operator()(long long k, double g, double acc) const {
        return fma(g, direc[k], acc);
    }
};

// One block's share of the pass over the n + m dual entries after the plan
// pass, on a 1-D grid: grad[k] = marginal_k - ab_k for k < Hsize, and per
// block obj_partials[b] = reg * (its share of sum Trowsums) - (its share of
// <gamma, ab>), with one rounding, and, with with_extra,
// extra_partials[b] = its share of the sum of extra(k, grad[k], .) over
// k < Hsize. `slots`: the block's 32 shared doubles. Every thread of the
// block must call it.
template <typename Extra>
__device__ __forceinline__ void objective_gradient_pass(const double* ab, const double* gamma, const double* Trowsums,
                                                        const double* Tcolsums, double reg, int n, int m, double* grad,
                                                        bool with_extra, Extra extra, double* slots,
                                                        double* obj_partials, double* extra_partials) {
    const long long total = static_cast<long long>(n) + m;
    double dot = 0.0, mass = 0.0, acc = 0.0;
    for (long long k = grid_start(); k < total; k += grid_stride()) {
        dot = fma(gamma[k], ab[k], dot);
        if (k < total - 1) {
            const double s = k < n ? Trowsums[k] : Tcolsums[k - n];
            const double g = s - ab[k];
            grad[k] = g;
            if (with_extra) acc = extra(k, g, acc);
            if (k < n) mass = mass + Trowsums[k];
        }
    }
    mass = block_sum(mass, slots);
    dot = block_sum(dot, slots);
    if (with_extra) acc = block_sum(acc, slots);
    if (threadIdx.x == 0) {
        obj_partials[blockIdx.x] = fma(mass, reg, -dot);
        if (with_extra) extra_partials[blockIdx.x] = acc;
    }
}

}  // namespace velmora::kernels
