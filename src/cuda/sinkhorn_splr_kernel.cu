// CUDA kernels and launchers of the sparse Hessian pipeline (declared in
// sinkhorn_splr_kernel.h). Compiled by nvcc for the cuda target and by g++
// with the emulator for the emulated target.
#include "sinkhorn_splr_kernel.h"

#include <cmath>
#include <cstdint>

#include "common/ot_math.h"
#include "device_scratch.h"
#include "plan_pass.cuh"
#include "splr_launch.cuh"
#include "platform/algorithms/scan.h"
#include "platform/algorithms/sort.h"
#include "platform/algorithms/topk.h"
#include "platform/check.h"
#include "workspace.cuh"

namespace {

using velmora::kernels::grid_start;
using velmora::kernels::grid_stride;
using velmora::kernels::kThreads;
using velmora::kernels::resident_block_target;

// Grid cap of shift_gamma_kernel.
constexpr unsigned int kMaxShiftBlocks = 256;

unsigned int ceil_div(long long a, long long b) { return static_cast<unsigned int>((a + b - 1) / b); }

unsigned int capped_blocks(long long items) {
    const long long blocks = (items + kThreads - 1) / kThreads;
    const long long cap = resident_block_target();
    return static_cast<unsigned int>(blocks < cap ? blocks : cap);
}

// Number of low bits that hold every flat position below Hsize^2.
int position_bits(long long Hsize) {
    const unsigned long long largest = static_cast<unsigned long long>(Hsize) * Hsize - 1;
    int bits = 1;
    while (bits < 63 && (largest >> bits) != 0) ++bits;
    return bits;
}

}  // namespace

VELMORA_DEFINE_WORKSPACE()

// The plan pass at one iterate in fixed-order sums (see plan_pass.cuh): the
// row pass with the entries stored, the column pass, and the chunk sums'
// combination when a side was split.
__global__ void T_fused_kernel(const double* alpha, const double* beta, const double* M, double reg, double inv,
                               bool by_reciprocal, int n, int m, int mk, bool store_T, int row_chunks, int slot,
                               double* Trowsums, double* Tvalues) {
    velmora::kernels::plan_row_pass(alpha, beta, M, reg, inv, by_reciprocal, n, m, mk, store_T, row_chunks, Trowsums,
                                    workspace_slot(slot), Tvalues);
}

__global__ void T_colsums_kernel(const double* alpha, const double* beta, const double* M, double reg, double inv,
                                 bool by_reciprocal, int n, int m, int column_chunks, long long column_offset,
                                 int slot, double* Tcolsums) {
    velmora::kernels::plan_column_pass(alpha, beta, M, reg, inv, by_reciprocal, n, m, column_chunks, Tcolsums,
                                       workspace_slot(slot) + column_offset);
}

__global__ void T_sums_combine_kernel(int n, int m, int row_chunks, int column_chunks, long long column_offset,
                                      int slot, double* Trowsums, double* Tcolsums) {
    const double* ws = workspace_slot(slot);
    velmora::kernels::plan_sums_combine(ws, ws + column_offset, n, m, row_chunks, column_chunks, Trowsums, Tcolsums);
}

// The plan pass from a stored plan (StoredPlan): rows, then columns.
__global__ void T_stored_rows_kernel(velmora::kernels::StoredEntry entry, int n, int m, int row_chunks, int slot,
                                     double* Trowsums) {
    velmora::kernels::plan_row_pass_of(entry, n, m, entry.mk, false, row_chunks, Trowsums, workspace_slot(slot),
                                       nullptr);
}

__global__ void T_stored_columns_kernel(velmora::kernels::StoredEntry entry, int n, int m, int column_chunks,
                                        long long column_offset, int slot, double* Tcolsums) {
    velmora::kernels::plan_column_pass_of(entry, n, m, column_chunks, Tcolsums, workspace_slot(slot) + column_offset);
}

// The factors of a trial from a stored plan, exp((gamma_k - ref_k) / reg)
// over the n + mk free entries (1 beyond), and per block the largest
// |gamma_k - ref_k| / reg (infinite for a NaN), by halving in shared memory.
__global__ void stored_plan_factors_kernel(const double* gamma, const double* ref, double reg, int n, int m, int mk,
                                           double* scale, double* reach_partials) {
    __shared__ double slot[velmora::kernels::kThreads];
    const long long total = static_cast<long long>(n) + m;
    double reach = 0.0;
    for (long long k = grid_start(); k < total; k += grid_stride()) {
        const bool kept = k < n || k - n < mk;
        const double x = kept ? (gamma[k] - ref[k]) / reg : 0.0;
        const double d = fabs(x);
        reach = d != d ? INFINITY : (d > reach ? d : reach);
        scale[k] = kept ? exp(x) : 1.0;
    }
    slot[threadIdx.x] = reach;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s && slot[threadIdx.x + s] > slot[threadIdx.x]) slot[threadIdx.x] = slot[threadIdx.x + s];
        __syncthreads();
    }
    if (threadIdx.x == 0) reach_partials[blockIdx.x] = slot[0];
}

// A Sinkhorn half-update from the plan's sums on one side (count entries):
// next_k = x_k + reg * log(w_k / sums_k), and per block the number of sums
// that are not finite and positive.
__global__ void sinkhorn_update_kernel(const double* x, const double* w, const double* sums, double reg, int count,
                                       double* next, double* bad_partials) {
    __shared__ double slots[32];
    double bad = 0.0;
    for (long long k = grid_start(); k < count; k += grid_stride()) {
        const double s = sums[k];
        if (!(s > 0.0 && s <= 1.7976931348623157e308)) bad += 1.0;
        next[k] = x[k] + reg * log(w[k] / s);
    }
    bad = velmora::kernels::block_sum(bad, slots);
    if (threadIdx.x == 0) bad_partials[blockIdx.x] = bad;
}

// Per block: reg * (its share of sum Trowsums) - (its share of <gamma, ab>),
// and the squared norm of its share of the gradient.
__global__ void obj_grad_kernel(const double* ab, const double* gamma, const double* Trowsums, const double* Tcolsums,
                                double reg, int n, int m, bool with_gnorm, double* grad, double* obj_partials,
                                double* gsq_partials) {
    __shared__ double slots[32];
    velmora::kernels::objective_gradient_pass(ab, gamma, Trowsums, Tcolsums, reg, n, m, grad, with_gnorm,
                                              velmora::kernels::SquaredGradient{}, slots, obj_partials, gsq_partials);
}

// The balance sums of a relaxed evaluation, after its objective pass.
__global__ void T_balance_kernel(const double* T_scratch, const double* targets, int n, int m, double* partials) {
    __shared__ double slots[32];
    velmora::kernels::relaxed_balance_pass(T_scratch, targets, n, m, slots, partials);
}

// The step along the mass direction (launch_relaxed_translation).
__global__ void relaxed_translation_kernel(double* gamma, const double* T_scratch, double k, double scale_a,
                                           double scale_b, int n, int m, double* targets, double* grad) {
    const long long total = static_cast<long long>(n) + m;
    for (long long i = grid_start(); i < total; i += grid_stride()) {
        const bool row = i < n;
        gamma[i] = gamma[i] + (row ? k : -k);
        const double t = targets[i] * (row ? scale_a : scale_b);
        targets[i] = t;
        grad[i] = T_scratch[i] - t;
    }
}

// The same pass for a relaxed problem, whose targets it also reads.
__global__ void relaxed_obj_grad_kernel(const double* ab, const double* gamma, const double* Trowsums,
                                        const double* Tcolsums, double reg, int n, int m, SplrMarginalTerms terms,
                                        bool with_gnorm, double* grad, double* obj_partials, double* gsq_partials) {
    __shared__ double slots[32];
    velmora::kernels::relaxed_objective_gradient_pass(ab, gamma, Trowsums, Tcolsums, reg, n, m, terms, grad, with_gnorm,
                                                      velmora::kernels::SquaredGradient{}, slots, obj_partials,
                                                      gsq_partials);
}

// The selected entries' indices into Tvalues (the first Ks entries of
// Hflatind) become their flat positions; after them, diagonal d of the
// shifted Hessian at flat position d * Hsize + d. mk kept columns.
__global__ void positions_and_diagonal_kernel(const double* Trowsums, const double* Tcolsums, double shift, int n,
                                              int mk, int Ks, double reg, SplrMarginalTerms terms, double* val,
                                              long long* Hflatind) {
    const long long Hsize = static_cast<long long>(n) + mk;
    for (long long k = grid_start(); k < Ks + Hsize; k += grid_stride()) {
        if (k < Ks) {
            Hflatind[k] = velmora::kept_entry_position(Hflatind[k], n, mk);
        } else {
            const long long d = k - Ks;
            val[k] = velmora::kernels::diagonal_entry(d, Trowsums, Tcolsums, shift, n, reg, terms);
            Hflatind[k] = d * (Hsize + 1);
        }
    }
}

__global__ void extract_columns_and_count_kernel(const long long* Hflatind, int* colind, int* row_counts,
                                                 long long nnz, long long Hsize) {
    for (long long k = grid_start(); k < nnz; k += grid_stride()) {
        const long long p = Hflatind[k];
        const long long row = p / Hsize;
        colind[k] = static_cast<int>(p - row * Hsize);
        atomicAdd(&row_counts[row], 1);
    }
}

// Values of a kept pattern at a new iterate (recompute_pattern_values):
// off-diagonal entries repeat the operation sequence of T_fused_kernel, so
// at the same iterate they are equal to the values a new selection stores.
__global__ void recompute_nonzero_values_kernel(const long long* Hflatind, const double* Trowsums,
                                                const double* Tcolsums, const double* alpha, const double* beta,
                                                const double* M, double reg, double shift, int n, int m, int mk, int Ks,
                                                SplrMarginalTerms terms, double* val) {
    velmora::kernels::recompute_pattern_values(Hflatind, Trowsums, Tcolsums, alpha, beta,
                                               velmora::kernels::MatrixCost{M, m}, reg, shift, n, mk, Ks, terms, val);
}

__global__ void shift_gamma_kernel(double* gamma, int n, int m) {
    const long long last = static_cast<long long>(n) + m - 1;
    const double g = gamma[last];  // never written here, so all threads read the same value
    for (long long i = grid_start(); i < last; i += grid_stride()) gamma[i] = gamma[i] + (i < n ? g : -g);
}

namespace velmora::kernels {

void finish_objective_gradient(const double* gamma, const double* ab, double reg, int n, int m, bool with_gnorm,
                               double* grad, double& objfn, double& gnorm, double* T_scratch, double* host_partials,
                               cudaStream_t stream, const SplrMarginalTerms& terms) {
    const long long total = static_cast<long long>(n) + m;
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));
    const unsigned int blocks = velmora::kernels::partial_blocks(total);
    if (terms.relaxed())
        velmora::launch_kernel(relaxed_obj_grad_kernel, dim3(blocks), dim3(kThreads), 0, stream, ab, gamma, Trowsums,
                               Tcolsums, reg, n, m, terms, with_gnorm, grad, device_partials,
                               device_partials + velmora::kernels::kPartialSlots);
    else
        velmora::launch_kernel(obj_grad_kernel, dim3(blocks), dim3(kThreads), 0, stream, ab, gamma, Trowsums, Tcolsums,
                               reg, n, m, with_gnorm, grad, device_partials,
                               device_partials + velmora::kernels::kPartialSlots);
    const bool balance = terms.relaxed() && terms.balance != nullptr;
    if (balance)
        velmora::launch_kernel(T_balance_kernel, dim3(blocks), dim3(kThreads), 0, stream, T_scratch, terms.targets, n,
                               m, device_partials + kSplrBalanceOffset);

    CUDA_CHECK(cudaStreamSynchronize(stream));
    double obj = 0.0;
    for (unsigned int b = 0; b < blocks; ++b) obj += host_partials[b];
    objfn = obj;
    if (balance) velmora::kernels::read_relaxed_balance(host_partials, blocks, terms.balance);
    if (with_gnorm) {
        double gsq = 0.0;
        for (unsigned int b = 0; b < blocks; ++b) gsq += host_partials[velmora::kernels::kPartialSlots + b];
        gnorm = std::sqrt(gsq);
    }
}

}  // namespace velmora::kernels

using velmora::kernels::finish_objective_gradient;

void launch_T_objfn_grad_for(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                             bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm,
                             double* T_scratch, double* Tvalues, double* host_partials, cudaStream_t stream,
                             const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const long long total = static_cast<long long>(n) + m;
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;

    if (n <= 0 || m <= 0) {
        // No plan: empty marginals.
        CUDA_CHECK(cudaMemsetAsync(T_scratch, 0, static_cast<size_t>(total) * sizeof(double), stream));
    } else {
        using velmora::kernels::kPlanBlockX;
        using velmora::kernels::kPlanBlockY;
        const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
        const long long column_offset = split.column_offset(n);
        const double inv = 1.0 / reg;
        const bool by_reciprocal = velmora::kernels::reciprocal_in_range(reg);
        const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
        velmora::launch_kernel(T_fused_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, gamma,
                               gamma + n, M, reg, inv, by_reciprocal, n, m, mk, store_T, split.row_chunks,
                               lease.index(), Trowsums, Tvalues);
        velmora::launch_kernel(T_colsums_kernel, split.column_grid, dim3(kPlanBlockX, kPlanBlockY),
                               velmora::kernels::kPlanThreads * sizeof(double), stream, gamma, gamma + n, M, reg, inv,
                               by_reciprocal, n, m, split.column_chunks, column_offset, lease.index(), Tcolsums);
        if (split.split())
            velmora::launch_kernel(T_sums_combine_kernel, dim3(capped_blocks(total)), dim3(kThreads), 0, stream, n, m,
                                   split.row_chunks, split.column_chunks, column_offset, lease.index(), Trowsums,
                                   Tcolsums);
    }

    finish_objective_gradient(gamma, ab, reg, n, m, with_gnorm, grad, objfn, gnorm, T_scratch, host_partials, stream,
                              terms);
}

namespace {

// The factors of gamma against the stored plan's reference into
// stored.scale, read back with one wait: whether gamma is within its reach.
bool stored_factors_in_reach(const double* gamma, const StoredPlan& stored, double reg, int n, int m, int mk,
                             double* host_partials, cudaStream_t stream) {
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));
    const unsigned int blocks = velmora::kernels::partial_blocks(static_cast<long long>(n) + m);
    velmora::launch_kernel(stored_plan_factors_kernel, dim3(blocks), dim3(kThreads), 0, stream, gamma,
                           stored.gamma_ref, reg, n, m, mk, stored.scale, device_partials);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    double reach = 0.0;
    for (unsigned int b = 0; b < blocks; ++b)
        if (!(host_partials[b] <= reach)) reach = host_partials[b];
    return reach <= kStoredPlanReach;
}

velmora::kernels::StoredEntry stored_entry(const double* gamma, const double* M, double reg, int n, int m, int mk,
                                           const StoredPlan& stored) {
    return {{gamma, gamma + n, M, reg, 1.0 / reg, velmora::kernels::reciprocal_in_range(reg), m},
            stored.Tref, stored.scale, n, mk};
}

}  // namespace

bool launch_T_objfn_grad_from_stored_for(const double* gamma, const double* M, const double* ab, double reg, int n,
                                         int m, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                         const StoredPlan& stored, double* host_partials, cudaStream_t stream,
                                         const SplrMarginalTerms& terms) {
    if (n <= 0 || m <= 0) return false;
    const int mk = splr_kept_columns(m, terms);
    const long long total = static_cast<long long>(n) + m;
    if (!stored_factors_in_reach(gamma, stored, reg, n, m, mk, host_partials, stream)) return false;

    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    {
        using velmora::kernels::kPlanBlockX;
        using velmora::kernels::kPlanBlockY;
        const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
        const long long column_offset = split.column_offset(n);
        const velmora::kernels::StoredEntry entry = stored_entry(gamma, M, reg, n, m, mk, stored);
        const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
        velmora::launch_kernel(T_stored_rows_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, entry,
                               n, m, split.row_chunks, lease.index(), Trowsums);
        velmora::launch_kernel(T_stored_columns_kernel, split.column_grid, dim3(kPlanBlockX, kPlanBlockY),
                               velmora::kernels::kPlanThreads * sizeof(double), stream, entry, n, m,
                               split.column_chunks, column_offset, lease.index(), Tcolsums);
        if (split.split())
            velmora::launch_kernel(T_sums_combine_kernel, dim3(capped_blocks(total)), dim3(kThreads), 0, stream, n, m,
                                   split.row_chunks, split.column_chunks, column_offset, lease.index(), Trowsums,
                                   Tcolsums);
    }
    finish_objective_gradient(gamma, ab, reg, n, m, true, grad, objfn, gnorm, T_scratch, host_partials, stream, terms);
    return true;
}

bool launch_sinkhorn_update_from_stored_for(double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                            bool columns, const StoredPlan& stored, double* scratch,
                                            double* host_partials, cudaStream_t stream,
                                            const SplrMarginalTerms& terms) {
    if (n <= 0 || m <= 0) return false;
    const int mk = splr_kept_columns(m, terms);
    const long long total = static_cast<long long>(n) + m;
    if (!stored_factors_in_reach(gamma, stored, reg, n, m, mk, host_partials, stream)) return false;
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));

    // The one side's sums, in the fixed order of the plan passes; the other
    // side is neither computed nor combined.
    double* Trowsums = scratch;
    double* Tcolsums = scratch + n;
    double* next = scratch + total;
    {
        using velmora::kernels::kPlanBlockX;
        using velmora::kernels::kPlanBlockY;
        const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
        const long long column_offset = split.column_offset(n);
        const velmora::kernels::StoredEntry entry = stored_entry(gamma, M, reg, n, m, mk, stored);
        const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
        const int row_chunks = columns ? 1 : split.row_chunks;
        const int column_chunks = columns ? split.column_chunks : 1;
        if (columns)
            velmora::launch_kernel(T_stored_columns_kernel, split.column_grid, dim3(kPlanBlockX, kPlanBlockY),
                                   velmora::kernels::kPlanThreads * sizeof(double), stream, entry, n, m,
                                   split.column_chunks, column_offset, lease.index(), Tcolsums);
        else
            velmora::launch_kernel(T_stored_rows_kernel, split.row_grid, velmora::kernels::kPlanThreads, 0, stream,
                                   entry, n, m, split.row_chunks, lease.index(), Trowsums);
        if (row_chunks > 1 || column_chunks > 1)
            velmora::launch_kernel(T_sums_combine_kernel, dim3(capped_blocks(total)), dim3(kThreads), 0, stream, n, m,
                                   row_chunks, column_chunks, column_offset, lease.index(), Trowsums, Tcolsums);
    }
    const int count = columns ? m : n;
    const long long offset = columns ? n : 0;
    const unsigned int update_blocks = velmora::kernels::partial_blocks(count);
    velmora::launch_kernel(sinkhorn_update_kernel, dim3(update_blocks), dim3(kThreads), 0, stream, gamma + offset,
                           ab + offset, scratch + offset, reg, count, next, device_partials);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    double bad = 0.0;
    for (unsigned int b = 0; b < update_blocks; ++b) bad += host_partials[b];
    if (bad != 0.0) return false;
    CUDA_CHECK(cudaMemcpyAsync(gamma + offset, next, static_cast<size_t>(count) * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream));
    return true;
}

void launch_H_sparsification(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m, int K,
                             double shift, double* val, long long* Hflatind, cudaStream_t stream) {
    launch_H_sparsification_for(Tvalues, Trowsums, Tcolsums, n, m, K, shift, val, Hflatind, stream, 0.0,
                                SplrMarginalTerms{});
}

void launch_H_sparsification_for(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m,
                                 int K, double shift, double* val, long long* Hflatind, cudaStream_t stream, double reg,
                                 const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const std::uint64_t Te = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(mk);

    // The selection carries each value's index (a counting sequence, not an
    // array); the indices become positions with the diagonal's kernel.
    if (Ks > 0) {
        const velmora::IndexSequence indices(0);
        size_t temp_bytes = 0;
        CUDA_CHECK(velmora::topk_max_pairs(static_cast<void*>(nullptr), temp_bytes, Tvalues, val, indices, Hflatind,
                                           Te, static_cast<std::uint64_t>(Ks), stream));
        const velmora::ScratchLease temp(temp_bytes);
        CUDA_CHECK(velmora::topk_max_pairs(temp.get(), temp_bytes, Tvalues, val, indices, Hflatind, Te,
                                           static_cast<std::uint64_t>(Ks), stream));
    }

    velmora::kernels::queue_pattern_assembly(Trowsums, Tcolsums, shift, n, mk, Ks, reg, terms, val, Hflatind, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
}

void velmora::kernels::queue_pattern_assembly(const double* Trowsums, const double* Tcolsums, double shift, int n,
                                              int mk, int Ks, double reg, const SplrMarginalTerms& terms, double* val,
                                              long long* Hflatind, cudaStream_t stream) {
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    velmora::launch_kernel(positions_and_diagonal_kernel, dim3(capped_blocks(nnz)), dim3(kThreads), 0, stream, Trowsums,
                           Tcolsums, shift, n, mk, Ks, reg, terms, val, Hflatind);

    // Diagonal entries follow the selected ones, so one sort gives CSR order.
    size_t sort_bytes = 0;
    const int bits = position_bits(Hsize);
    CUDA_CHECK(velmora::sort_pairs(static_cast<void*>(nullptr), sort_bytes, Hflatind, val,
                                   static_cast<std::uint64_t>(nnz), stream, bits));
    const velmora::ScratchLease sort_temp(sort_bytes);
    CUDA_CHECK(velmora::sort_pairs(sort_temp.get(), sort_bytes, Hflatind, val, static_cast<std::uint64_t>(nnz), stream,
                                   bits));
}

void launch_csr_conversion(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n, int m,
                           cudaStream_t stream) {
    launch_csr_conversion_for(Hflatind, colind, rowptr, row_counts, Ks, n, m, stream, SplrMarginalTerms{});
}

void launch_csr_conversion_for(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n,
                               int m, cudaStream_t stream, const SplrMarginalTerms& terms) {
    const long long Hsize = static_cast<long long>(n) + splr_kept_columns(m, terms);
    const long long nnz = Ks + Hsize;

    CUDA_CHECK(cudaMemsetAsync(row_counts, 0, static_cast<size_t>(Hsize) * sizeof(int), stream));
    velmora::launch_kernel(extract_columns_and_count_kernel, dim3(capped_blocks(nnz)), dim3(kThreads), 0, stream,
                           Hflatind, colind, row_counts, nnz, Hsize);

    CUDA_CHECK(cudaMemsetAsync(rowptr, 0, sizeof(int), stream));
    size_t temp_bytes = 0;
    CUDA_CHECK(velmora::inclusive_sum(static_cast<void*>(nullptr), temp_bytes, row_counts, rowptr + 1, Hsize, stream));
    const velmora::ScratchLease temp(temp_bytes);
    CUDA_CHECK(velmora::inclusive_sum(temp.get(), temp_bytes, row_counts, rowptr + 1, Hsize, stream));
}

void launch_sphess_for(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                       double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                       bool reuse_pattern, cudaStream_t stream, const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const long long Hsize = static_cast<long long>(n) + mk;
    const double* Trowsums = T_scratch;
    const double* Tcolsums = T_scratch + n;
    if (!reuse_pattern) {
        launch_H_sparsification_for(Tvalues, Trowsums, Tcolsums, n, m, Ks, shift, val, Hflatind, stream, reg, terms);
    } else {
        velmora::launch_kernel(recompute_nonzero_values_kernel, dim3(capped_blocks(Ks + Hsize)), dim3(kThreads), 0,
                               stream, Hflatind, Trowsums, Tcolsums, gamma, gamma + n, M, reg, shift, n, m, mk, Ks,
                               terms, val);
    }
    // A kept pattern keeps its CSR index arrays. For a new one the row
    // counts are gathered in rowptr itself and summed in place.
    if (!reuse_pattern) launch_csr_conversion_for(Hflatind, colind, rowptr, rowptr + 1, Ks, n, m, stream, terms);
}

void launch_relaxed_translation(double* gamma, const double* T_scratch, double k, double scale_a, double scale_b,
                                int n, int m, double* targets, double* grad, cudaStream_t stream) {
    const long long total = static_cast<long long>(n) + m;
    if (total <= 0) return;
    velmora::launch_kernel(relaxed_translation_kernel, dim3(capped_blocks(total)), dim3(kThreads), 0, stream, gamma,
                           T_scratch, k, scale_a, scale_b, n, m, targets, grad);
}

void shift_gamma(double* gamma, int n, int m, cudaStream_t stream) {
    const long long total = static_cast<long long>(n) + m;
    if (total == 0) return;
    if (total > 1) {
        const unsigned int blocks_needed = ceil_div(total - 1, kThreads);
        const unsigned int blocks = blocks_needed < kMaxShiftBlocks ? blocks_needed : kMaxShiftBlocks;
        velmora::launch_kernel(shift_gamma_kernel, dim3(blocks), dim3(kThreads), 0, stream, gamma, n, m);
    }
    CUDA_CHECK(cudaMemsetAsync(gamma + total - 1, 0, sizeof(double), stream));
}

size_t sparse_hessian_scratch_bytes(int n, int m, int K) {
    return sparse_hessian_scratch_bytes_for(n, m, K, SplrMarginalTerms{});
}

size_t sparse_hessian_scratch_bytes_for(int n, int m, int K, const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const int Ks = kept_offdiagonal_count_of(K, n, mk);
    const std::uint64_t Te = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(mk);
    size_t largest = 0, bytes = 0;
    if (Ks > 0) {
        CUDA_CHECK(velmora::topk_max_pairs(static_cast<void*>(nullptr), bytes, static_cast<const double*>(nullptr),
                                           static_cast<double*>(nullptr), velmora::IndexSequence(0),
                                           static_cast<long long*>(nullptr), Te, static_cast<std::uint64_t>(Ks),
                                           cudaStreamPerThread));
        largest = bytes > largest ? bytes : largest;
    }
    bytes = velmora::kernels::pattern_assembly_scratch_bytes(n, mk, Ks);
    return bytes > largest ? bytes : largest;
}

size_t velmora::kernels::pattern_assembly_scratch_bytes(int n, int mk, int Ks) {
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long nnz = Ks + Hsize;
    size_t largest = 0, bytes = 0;
    CUDA_CHECK(velmora::sort_pairs(static_cast<void*>(nullptr), bytes, static_cast<long long*>(nullptr),
                                   static_cast<double*>(nullptr), static_cast<std::uint64_t>(nnz),
                                   cudaStreamPerThread, position_bits(Hsize)));
    largest = bytes;
    bytes = 0;
    CUDA_CHECK(velmora::inclusive_sum(static_cast<void*>(nullptr), bytes, static_cast<const int*>(nullptr),
                                      static_cast<int*>(nullptr), Hsize, cudaStreamPerThread));
    return bytes > largest ? bytes : largest;
}
