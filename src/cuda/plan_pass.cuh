// The plan pass and the objective/gradient pass at one dual iterate, as
// device functions, with the plan grids. Shared by launch_T_objfn_grad
// (sinkhorn_splr_kernel.cu), launch_line_search_computation
// (line_search_kernel.cu) and their forms on costs computed from point
// clouds (splr_online_kernel.cu), which must evaluate an iterate the same way.
// Internal to the kernel sources.
#pragma once

#include "common/ot_math.h"
#include "common/point_cost.h"
#include "block_reduce.cuh"
#include "online_cost_kernel.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"
#include "workspace.cuh"

namespace velmora::kernels {

// The plan pass in two kernels, each summing in a fixed order so that the
// marginals do not depend on the schedule (atomics would add in any order):
//  - the row pass, a warp per row (or per chunk of a row): lane l takes
//    the columns l, l + 32, ... in increasing order, the lanes' sums then
//    meet by a shuffle tree; it also stores the plan entries;
//  - the column pass, blocks of 32 columns x 8 row groups over a slab of
//    columns (or over a chunk of its rows), the groups' sums meeting by
//    halving through shared slots.
// Rows (columns) are split into chunks only when there are too few of them
// for every multiprocessor; the chunks' sums then go to a workspace slot
// (workspace.cuh) and plan_sums_combine adds them in chunk order. Both
// passes compute every entry as exp(((alpha_i + beta_j) - M_ij) / reg), the
// quotient exact (exact_quotient), so they see the same bits.

constexpr unsigned int kPlanThreads = 256;
constexpr unsigned int kPlanBlockX = 32;
constexpr unsigned int kPlanBlockY = kPlanThreads / kPlanBlockX;

// About 32 blocks per multiprocessor, counting at least 10 multiprocessors.
inline long long resident_block_target() {
    const int sm = velmora::multiprocessor_count();
    return 32LL * (sm > 10 ? sm : 10);
}

// How the plan pass is laid out at one shape (n, m >= 1).
struct PlanSplit {
    int row_chunks = 1, column_chunks = 1;
    dim3 row_grid, column_grid;
    bool split() const { return row_chunks > 1 || column_chunks > 1; }
    // Workspace offsets: the rows' chunk sums, then the columns'.
    long long column_offset(int n) const { return row_chunks > 1 ? static_cast<long long>(n) * row_chunks : 0; }
};

inline PlanSplit plan_split(int n, int m) {
    const int sm = velmora::multiprocessor_count();
    const long long S = sm > 10 ? sm : 10;
    // Half a slot for each side's chunk sums.
    const long long half = kSlotDoubles / 2;
    auto chunks = [&](long long lines, long long length, long long wanted, long long min_chunk, long long per_chunk) {
        if (lines >= wanted) return 1LL;
        long long c = (wanted + lines - 1) / lines;
        const long long by_length = length / min_chunk;
        c = c < by_length ? c : by_length;
        const long long by_slot = half / per_chunk;
        c = c < by_slot ? c : by_slot;
        return c > 1 ? c : 1LL;
    };
    PlanSplit p;
    const long long warps_wanted = 64 * S, blocks_wanted = 8 * S;
    p.row_chunks = static_cast<int>(chunks(n, m, warps_wanted, 512, n));
    const long long items = static_cast<long long>(n) * p.row_chunks;
    const long long row_blocks = (items + kPlanBlockY - 1) / kPlanBlockY;
    p.row_grid = dim3(static_cast<unsigned int>(row_blocks < 64 * S ? row_blocks : 64 * S));
    const long long slabs = (static_cast<long long>(m) + kPlanBlockX - 1) / kPlanBlockX;
    p.column_chunks = static_cast<int>(chunks(slabs, n, blocks_wanted, 64, m));
    p.column_grid = dim3(static_cast<unsigned int>(slabs < 32 * S ? slabs : 32 * S),
                         static_cast<unsigned int>(p.column_chunks));
    return p;
}

__device__ __forceinline__ long long split_length(long long length, int chunks) { return (length + chunks - 1) / chunks; }

// Entry (i, j) of the plan at an iterate: exp(((alpha_i + beta_j) - M_ij) /
// reg), the quotient exact.
struct ExactEntry {
    const double* __restrict__ alpha;
    const double* __restrict__ beta;
    const double* __restrict__ M;
    double reg, inv;
    bool by_reciprocal;
    int m;
    __device__ __forceinline__ double operator()(long long i, long long j) const {
        return exp(exact_quotient((alpha[i] + beta[j]) - M[i * m + j], reg, inv, by_reciprocal));
    }
};

// The same entry from a plan stored at a reference iterate (StoredPlan,
// sinkhorn_splr_kernel.h): (Tref_ij * v_j) * u_i over the first mk columns,
// the factors u (n) then v in scale; exact beyond.
struct StoredEntry {
    ExactEntry exact;
    const double* __restrict__ Tref;
    const double* __restrict__ scale;
    int n, mk;
    __device__ __forceinline__ double operator()(long long i, long long j) const {
        return j < mk ? (Tref[i * mk + j] * scale[n + j]) * scale[i] : exact(i, j);
    }
};

// The cost c_ij of two point clouds (PointClouds), formed as
// common/point_cost.h forms it: coordinates in order, then the metric. The
// row point's coordinates are read from X (one address for all lanes of a
// warp on one row), the column point's from the transposed Yt, where
// consecutive columns are consecutive doubles (coalesced across lanes).
struct PointCost {
    const double* __restrict__ X;
    const double* __restrict__ Yt;
    int m, d, metric;
    double scale;
    __device__ __forceinline__ double operator()(long long i, long long j) const {
        const double* x = X + i * d;
        const double* y = Yt + j;
        double sq = 0.0;
        for (int k = 0; k < d; ++k) sq = velmora::squared_distance_step(x[k], y[static_cast<long long>(k) * m], sq);
        return velmora::cost_from_squared_distance(sq, metric, scale);
    }
};

inline PointCost point_cost_of(const PointClouds& pc) { return PointCost{pc.X, pc.Yt, pc.m, pc.d, pc.metric, pc.scale}; }

// The plan entry of ExactEntry with c_ij from the points in place of M_ij:
// on a matrix holding the same cost bits both give the same entries.
struct OnlineEntry {
    const double* __restrict__ alpha;
    const double* __restrict__ beta;
    PointCost cost;
    double reg, inv;
    bool by_reciprocal;
    __device__ __forceinline__ double operator()(long long i, long long j) const {
        return exp(exact_quotient((alpha[i] + beta[j]) - cost(i, j), reg, inv, by_reciprocal));
    }
};

// The entries of the plan at gamma (alpha then beta) on the clouds.
inline OnlineEntry online_entry_of(const PointClouds& pc, const double* gamma, double reg) {
    return OnlineEntry{gamma, gamma + pc.n, point_cost_of(pc), reg, 1.0 / reg, reciprocal_in_range(reg)};
}

// The cost of a dense matrix, M_ij (for the value refresh below).
struct MatrixCost {
    const double* __restrict__ M;
    int m;
    __device__ __forceinline__ double operator()(long long i, long long j) const { return M[i * m + j]; }
};

// Row pass: Trowsums[i] (or the chunk sums into row_part[i * chunks + c]);
// with store_T the entries of the first mk columns (m - 1, or m for a
// relaxed problem) go to Tvalues[i * mk + j]. Launch with kPlanThreads
// threads a block.
template <typename Entry>
__device__ __forceinline__ void plan_row_pass_of(const Entry& entry, int n, int m, int mk, bool store_T, int chunks,
                                                 double* __restrict__ Trowsums, double* __restrict__ row_part,
                                                 double* __restrict__ Tvalues) {
    const unsigned int lane = threadIdx.x % 32;
    const long long warp = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    const long long warps = static_cast<long long>(gridDim.x) * blockDim.x / 32;
    const long long length = split_length(m, chunks);
    const long long items = static_cast<long long>(n) * chunks;
    const bool stored = store_T && mk > 0;
    for (long long item = warp; item < items; item += warps) {
        const long long i = item / chunks, c = item - i * chunks;
        const long long begin = c * length, end = begin + length < m ? begin + length : m;
        double sum = 0.0;
VELMORA_UNROLL4
        for (long long j = begin + lane; j < end; j += 32) {
            const double t = entry(i, j);
            if (stored && j < mk) Tvalues[i * mk + j] = t;
            sum += t;
        }
        sum = warp_sum(sum);
        if (lane == 0) {
            if (chunks > 1)
                row_part[item] = sum;
            else
                Trowsums[i] = sum;
        }
    }
}

__device__ __forceinline__ void plan_row_pass(const double* __restrict__ alpha, const double* __restrict__ beta,
                                              const double* __restrict__ M, double reg, double inv, bool by_reciprocal,
                                              int n, int m, int mk, bool store_T, int chunks,
                                              double* __restrict__ Trowsums, double* __restrict__ row_part,
                                              double* __restrict__ Tvalues) {
    plan_row_pass_of(ExactEntry{alpha, beta, M, reg, inv, by_reciprocal, m}, n, m, mk, store_T, chunks, Trowsums,
                     row_part, Tvalues);
}

// Column pass: Tcolsums[j] (or the chunk sums into column_part[j * chunks +
// c], chunk c = blockIdx.y). Launch with kPlanBlockX x kPlanBlockY threads
// and kPlanThreads doubles of dynamic shared memory.
template <typename Entry>
__device__ __forceinline__ void plan_column_pass_of(const Entry& entry, int n, int m, int chunks,
                                                    double* __restrict__ Tcolsums, double* __restrict__ column_part) {
    double* slot = velmora::dynamic_shared_memory<double>();  // [row group][column in slab]
    const unsigned int col = threadIdx.x, g = threadIdx.y, groups = blockDim.y, width = blockDim.x;
    double* mine = slot + g * width + col;
    const long long slabs = (static_cast<long long>(m) + width - 1) / width;
    const long long c = blockIdx.y;
    const long long length = split_length(n, chunks);
    const long long begin = c * length, end = begin + length < n ? begin + length : n;
    for (long long slab = blockIdx.x; slab < slabs; slab += gridDim.x) {
        const long long j = slab * width + col;
        const bool active = j < m;
        double sum = 0.0;
        if (active) {
VELMORA_UNROLL4
            for (long long i = begin + g; i < end; i += groups) sum += entry(i, j);
        }
        *mine = sum;
        __syncthreads();
        for (unsigned int s = groups / 2; s > 0; s >>= 1) {
            if (g < s) *mine += mine[s * width];
            __syncthreads();
        }
        if (g == 0 && active) {
            if (chunks > 1)
                column_part[j * chunks + c] = slot[col];
            else
                Tcolsums[j] = slot[col];
        }
        // The slots are read above before the next slab writes them.
        __syncthreads();
    }
}

__device__ __forceinline__ void plan_column_pass(const double* __restrict__ alpha, const double* __restrict__ beta,
                                                 const double* __restrict__ M, double reg, double inv,
                                                 bool by_reciprocal, int n, int m, int chunks,
                                                 double* __restrict__ Tcolsums, double* __restrict__ column_part) {
    plan_column_pass_of(ExactEntry{alpha, beta, M, reg, inv, by_reciprocal, m}, n, m, chunks, Tcolsums, column_part);
}

// The chunk sums of split rows and columns added in chunk order into
// Trowsums and Tcolsums (sides that were not split are left alone).
__device__ __forceinline__ void plan_sums_combine(const double* __restrict__ row_part,
                                                  const double* __restrict__ column_part, int n, int m,
                                                  int row_chunks, int column_chunks, double* __restrict__ Trowsums,
                                                  double* __restrict__ Tcolsums) {
    const long long total = static_cast<long long>(n) + m;
    for (long long k = grid_start(); k < total; k += grid_stride()) {
        if (k < n) {
            if (row_chunks == 1) continue;
            double s = 0.0;
            for (int c = 0; c < row_chunks; ++c) s += row_part[k * row_chunks + c];
            Trowsums[k] = s;
        } else {
            if (column_chunks == 1) continue;
            const long long j = k - n;
            double s = 0.0;
            for (int c = 0; c < column_chunks; ++c) s += column_part[j * column_chunks + c];
            Tcolsums[j] = s;
        }
    }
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

// objective_gradient_pass for a relaxed problem (terms.relaxed()): over all
// n + m entries, targets[k] = relaxed_target(...), grad[k] = marginal_k -
// targets[k]; the objective share reg * (share of sum Trowsums) - (share of
// <x, w> over the held sides), with one rounding, plus the share of
// lambda * t over the relaxed sides; extra over all n + m entries.
template <typename Extra>
__device__ __forceinline__ void relaxed_objective_gradient_pass(const double* ab, const double* gamma,
                                                                const double* Trowsums, const double* Tcolsums,
                                                                double reg, int n, int m,
                                                                const SplrMarginalTerms& terms, double* grad,
                                                                bool with_extra, Extra extra, double* slots,
                                                                double* obj_partials, double* extra_partials) {
    const long long total = static_cast<long long>(n) + m;
    double dot = 0.0, mass = 0.0, relaxed = 0.0, acc = 0.0;
    for (long long k = grid_start(); k < total; k += grid_stride()) {
        const double lambda = k < n ? terms.lambda_a : terms.lambda_b;
        const double t = velmora::relaxed_target(ab[k], terms.offsets[k], gamma[k], lambda);
        terms.targets[k] = t;
        if (velmora::holds_exactly(lambda))
            dot = fma(gamma[k], ab[k], dot);
        else
            relaxed = fma(lambda, t, relaxed);
        const double s = k < n ? Trowsums[k] : Tcolsums[k - n];
        const double g = s - t;
        grad[k] = g;
        if (with_extra) acc = extra(k, g, acc);
        if (k < n) mass = mass + Trowsums[k];
    }
    mass = block_sum(mass, slots);
    dot = block_sum(dot, slots);
    relaxed = block_sum(relaxed, slots);
    if (with_extra) acc = block_sum(acc, slots);
    if (threadIdx.x == 0) {
        obj_partials[blockIdx.x] = fma(mass, reg, -dot) + relaxed;
        if (with_extra) extra_partials[blockIdx.x] = acc;
    }
}

// Per block, the balance sums of a relaxed evaluation (SplrMarginalTerms)
// from the sums and the targets the evaluation wrote, the gradient entry
// being sums - targets as there: the block's share of balance sum q goes to
// partials[q * kPartialSlots + blockIdx.x]. On the 1-D grid of the objective
// pass; every thread of the block must call it.
__device__ __forceinline__ void relaxed_balance_pass(const double* T_scratch, const double* targets, int n, int m,
                                                     double* slots, double* partials) {
    const long long total = static_cast<long long>(n) + m;
    double acc[kSplrBalanceSums] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (long long k = grid_start(); k < total; k += grid_stride()) {
        const double t = targets[k];
        const double g = T_scratch[k] - t;
        double* side = acc + (k < n ? 0 : 4);
        side[kBalanceTargetSum] += t;
        side[kBalanceGradSquares] = fma(g, g, side[kBalanceGradSquares]);
        side[kBalanceGradTarget] = fma(g, t, side[kBalanceGradTarget]);
        side[kBalanceTargetSquares] = fma(t, t, side[kBalanceTargetSquares]);
    }
    for (int q = 0; q < kSplrBalanceSums; ++q) {
        const double sum = block_sum(acc[q], slots);
        if (threadIdx.x == 0) partials[q * kPartialSlots + blockIdx.x] = sum;
    }
}

// The blocks' balance sums added in block order into balance, once the
// stream has been waited for.
inline void read_relaxed_balance(const double* host_partials, unsigned int blocks, double* balance) {
    const double* partials = host_partials + kSplrBalanceOffset;
    for (int q = 0; q < kSplrBalanceSums; ++q) {
        double sum = 0.0;
        for (unsigned int b = 0; b < blocks; ++b) sum = sum + partials[q * kPartialSlots + b];
        balance[q] = sum;
    }
}

// Diagonal entry d of the shifted Hessian: the plan's sum plus shift, and
// for a relaxed problem its sides' curvature.
__device__ __forceinline__ double diagonal_entry(long long d, const double* Trowsums, const double* Tcolsums,
                                                 double shift, int n, double reg, const SplrMarginalTerms& terms) {
    const double sum = d < n ? Trowsums[d] : Tcolsums[d - n];
    if (!terms.relaxed()) return sum + shift;
    return velmora::relaxed_diagonal(sum, shift, terms.targets[d], d < n ? terms.lambda_a : terms.lambda_b, reg);
}

// Values of a kept pattern (Ks + Hsize sorted positions, Hsize = n + mk) at
// a new iterate, on a 1-D grid: the diagonal from the sums, the rest of rows
// and columns of the sums' blocks from the sums, and each plan entry (i, j)
// as exp(plan_exponent(alpha_i, beta_j, cost(i, j), reg)), the operation
// sequence of the plan passes (exact_quotient is the correctly rounded
// quotient), so that at the same iterate they equal the values a new
// selection stores.
template <typename Cost>
__device__ __forceinline__ void recompute_pattern_values(const long long* Hflatind, const double* Trowsums,
                                                         const double* Tcolsums, const double* alpha,
                                                         const double* beta, const Cost& cost, double reg,
                                                         double shift, int n, int mk, int Ks,
                                                         const SplrMarginalTerms& terms, double* val) {
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    for (long long k = grid_start(); k < nnz; k += grid_stride()) {
        const long long p = Hflatind[k];
        const long long row = p / Hsize;
        const long long col = p - row * Hsize;
        if (row == col && terms.relaxed()) {
            val[k] = diagonal_entry(row, Trowsums, Tcolsums, shift, n, reg, terms);
        } else if (row < n) {
            val[k] = Trowsums[row] + shift;
        } else if (col >= n) {
            val[k] = Tcolsums[col - n] + shift;
        } else {
            const long long i = col, j = row - n;
            val[k] = exp(velmora::plan_exponent(alpha[i], beta[j], cost(i, j), reg));
        }
    }
}

}  // namespace velmora::kernels
