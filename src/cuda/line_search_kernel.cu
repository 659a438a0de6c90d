// CUDA kernels and launcher of one line-search trial (declared in
// line_search_kernel.h). Compiled by nvcc for the cuda target and by g++ with
// the emulator for the emulated target.
//
// Kernels back to back on one stream: the trial iterate, the plan pass (row
// and column passes, and their chunk sums' combination when a side is
// split), and one pass over the n + m dual entries for the gradient, the
// objective and the directional derivative.
// The plan pass and the dual-entry pass are the ones launch_T_objfn_grad runs
// (plan_pass.cuh), so a trial is evaluated exactly as an iterate is.
#include "line_search_kernel.h"

#include <algorithm>

#include "utils.h"

#include "block_reduce.cuh"
#include "common/ot_math.h"
#include "plan_pass.cuh"
#include "splr_launch.cuh"
#include "workspace.cuh"

namespace {

using velmora::kernels::grid_start;
using velmora::kernels::grid_stride;
using velmora::kernels::kPartialSlots;
using velmora::kernels::kThreads;

}  // namespace

VELMORA_DEFINE_WORKSPACE()

// gamma = gamma_prev + step * direc over the hsize free entries, the others
// (beta_{m-1} of a balanced problem) held at 0.
__global__ void line_search_fused_kernel1(const double* gamma_prev, const double* direc, double step, int n, int m,
                                          long long hsize, double* gamma) {
    const long long total = static_cast<long long>(n) + m;
    for (long long k = grid_start(); k < total; k += grid_stride())
        gamma[k] = k < hsize ? velmora::line_search_trial(gamma_prev[k], direc[k], step) : 0.0;
}

// The plan pass of launch_T_objfn_grad at the trial iterate (plan_pass.cuh):
// rows, columns, and the chunk sums' combination when a side was split.
__global__ void line_search_fused_kernel2(const double* alpha, const double* beta, const double* M, double reg,
                                          double inv, bool by_reciprocal, int n, int m, int mk, bool store_T,
                                          int row_chunks, int slot, double* Trowsums, double* Tvalues) {
    velmora::kernels::plan_row_pass(alpha, beta, M, reg, inv, by_reciprocal, n, m, mk, store_T, row_chunks, Trowsums,
                                    workspace_slot(slot), Tvalues);
}

__global__ void line_search_colsums_kernel(const double* alpha, const double* beta, const double* M, double reg,
                                           double inv, bool by_reciprocal, int n, int m, int column_chunks,
                                           long long column_offset, int slot, double* Tcolsums) {
    velmora::kernels::plan_column_pass(alpha, beta, M, reg, inv, by_reciprocal, n, m, column_chunks, Tcolsums,
                                       workspace_slot(slot) + column_offset);
}

__global__ void line_search_sums_combine_kernel(int n, int m, int row_chunks, int column_chunks,
                                                long long column_offset, int slot, double* Trowsums,
                                                double* Tcolsums) {
    const double* ws = workspace_slot(slot);
    velmora::kernels::plan_sums_combine(ws, ws + column_offset, n, m, row_chunks, column_chunks, Trowsums, Tcolsums);
}

// The gradient, and per block the objective share and the share of
// grad . direc.
__global__ void line_search_fused_kernel3(const double* ab, const double* gamma, const double* direc,
                                          const double* Trowsums, const double* Tcolsums, double reg, int n, int m,
                                          double* grad, double* part_obj, double* part_dg) {
    __shared__ double slots[32];
    velmora::kernels::objective_gradient_pass(ab, gamma, Trowsums, Tcolsums, reg, n, m, grad, true,
                                              velmora::kernels::DirectionalDerivative{direc}, slots, part_obj, part_dg);
}

// The same for a relaxed problem, which also writes the targets.
__global__ void line_search_relaxed_kernel3(const double* ab, const double* gamma, const double* direc,
                                            const double* Trowsums, const double* Tcolsums, double reg, int n, int m,
                                            SplrMarginalTerms terms, double* grad, double* part_obj, double* part_dg) {
    __shared__ double slots[32];
    velmora::kernels::relaxed_objective_gradient_pass(ab, gamma, Trowsums, Tcolsums, reg, n, m, terms, grad, true,
                                                      velmora::kernels::DirectionalDerivative{direc}, slots, part_obj,
                                                      part_dg);
}

// The balance sums of a relaxed trial, after its objective pass.
__global__ void line_search_balance_kernel(const double* T_scratch, const double* targets, int n, int m,
                                           double* partials) {
    __shared__ double slots[32];
    velmora::kernels::relaxed_balance_pass(T_scratch, targets, n, m, slots, partials);
}

namespace {

// The trial's work queued on the stream, the plan pass at the trial
// iterate by plan_pass; its objective and derivative partials are read by
// trial_result once the stream has been waited for.
void queue_trial(const double* gamma_prev, const double* direc, double step, const double* ab, double reg, int n,
                 int m, double* gamma, double* grad, double* T_scratch, double* host_partials, cudaStream_t stream,
                 const SplrMarginalTerms& terms, const velmora::kernels::PlanPassRef& plan_pass) {
    // An empty problem has no plan to evaluate (and m = 0 no plan grid).
    if (n <= 0 || m <= 0) return;
    const int mk = splr_kept_columns(m, terms);
    const long long total = static_cast<long long>(n) + m;
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    const unsigned int blocks = velmora::kernels::partial_blocks(total);

    velmora::launch_kernel(line_search_fused_kernel1, dim3(blocks), dim3(kThreads), 0, stream, gamma_prev, direc, step,
                           n, m, static_cast<long long>(n) + mk, gamma);
    plan_pass(gamma, T_scratch, stream);

    // host_partials: objective partials in slots [0, 256), derivative
    // partials in [256, 512); one slot per block.
    double* device_partials = nullptr;
    CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_partials), host_partials, 0));
    if (terms.relaxed())
        velmora::launch_kernel(line_search_relaxed_kernel3, dim3(blocks), dim3(kThreads), 0, stream, ab, gamma, direc,
                               Trowsums, Tcolsums, reg, n, m, terms, grad, device_partials,
                               device_partials + kPartialSlots);
    else
        velmora::launch_kernel(line_search_fused_kernel3, dim3(blocks), dim3(kThreads), 0, stream, ab, gamma, direc,
                               Trowsums, Tcolsums, reg, n, m, grad, device_partials, device_partials + kPartialSlots);
    if (terms.relaxed() && terms.balance != nullptr)
        velmora::launch_kernel(line_search_balance_kernel, dim3(blocks), dim3(kThreads), 0, stream, T_scratch,
                               terms.targets, n, m, device_partials + kSplrBalanceOffset);
}

// The plan pass of launch_T_objfn_grad at the trial iterate gamma on M (the
// entries of the first mk columns into Tvalues with store_T): rows, columns,
// and the chunk sums' combination when a side was split.
void queue_matrix_plan_pass(const double* gamma, const double* M, double reg, int n, int m, int mk, bool store_T,
                            double* T_scratch, double* Tvalues, cudaStream_t stream) {
    using velmora::kernels::kPlanBlockX;
    using velmora::kernels::kPlanBlockY;
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    const unsigned int blocks = velmora::kernels::partial_blocks(static_cast<long long>(n) + m);
    const velmora::kernels::PlanSplit split = velmora::kernels::plan_split(n, m);
    const long long column_offset = split.column_offset(n);
    const double inv = 1.0 / reg;
    const bool by_reciprocal = velmora::kernels::reciprocal_in_range(reg);
    const velmora::kernels::WorkspaceLease lease(workspace_state(), stream);
    velmora::launch_kernel(line_search_fused_kernel2, split.row_grid, velmora::kernels::kPlanThreads, 0, stream, gamma,
                           gamma + n, M, reg, inv, by_reciprocal, n, m, mk, store_T, split.row_chunks, lease.index(),
                           Trowsums, Tvalues);
    velmora::launch_kernel(line_search_colsums_kernel, split.column_grid, dim3(kPlanBlockX, kPlanBlockY),
                           velmora::kernels::kPlanThreads * sizeof(double), stream, gamma, gamma + n, M, reg, inv,
                           by_reciprocal, n, m, split.column_chunks, column_offset, lease.index(), Tcolsums);
    if (split.split())
        velmora::launch_kernel(line_search_sums_combine_kernel, dim3(blocks), dim3(kThreads), 0, stream, n, m,
                               split.row_chunks, split.column_chunks, column_offset, lease.index(), Trowsums,
                               Tcolsums);
}

// The balance sums of the trial queue_trial made, after the wait.
void balance_result(const double* host_partials, int n, int m, const SplrMarginalTerms& terms) {
    if (!terms.relaxed() || terms.balance == nullptr) return;
    if (n <= 0 || m <= 0) {
        std::fill(terms.balance, terms.balance + kSplrBalanceSums, 0.0);
        return;
    }
    velmora::kernels::read_relaxed_balance(host_partials, velmora::kernels::partial_blocks(static_cast<long long>(n) + m),
                                           terms.balance);
}

void trial_result(const double* host_partials, int n, int m, double& objfn, double& dg) {
    if (n <= 0 || m <= 0) {
        objfn = 0.0;
        dg = 0.0;
        return;
    }
    const unsigned int blocks = velmora::kernels::partial_blocks(static_cast<long long>(n) + m);
    double sum_obj = 0.0, sum_dg = 0.0;
    for (unsigned int b = 0; b < blocks; ++b) {
        sum_obj = sum_obj + host_partials[b];
        sum_dg = sum_dg + host_partials[kPartialSlots + b];
    }
    objfn = sum_obj;
    dg = sum_dg;
}

}  // namespace

void launch_line_search_computation_for(const double* gamma_prev, const double* direc, double step, const double* M,
                                        const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                        double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                        double* host_partials, bool store_T, cudaStream_t stream,
                                        const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const auto plan_pass = [&](const double* at, double* sums, cudaStream_t s) {
        queue_matrix_plan_pass(at, M, reg, n, m, mk, store_T, sums, Tvalues, s);
    };
    queue_trial(gamma_prev, direc, step, ab, reg, n, m, gamma, grad, T_scratch, host_partials, stream, terms,
                plan_pass);
    if (n > 0 && m > 0) CUDA_CHECK(cudaStreamSynchronize(stream));
    trial_result(host_partials, n, m, objfn, dg);
    balance_result(host_partials, n, m, terms);
}

void velmora::kernels::line_search_trial_with_gnorm(const double* gamma_prev, const double* direc, double step,
                                                    const double* ab, double reg, int n, int m, double* gamma,
                                                    double* grad, double& objfn, double& dg, double& gnorm,
                                                    double* T_scratch, double* host_partials, cudaStream_t stream,
                                                    const SplrMarginalTerms& terms, const PlanPassRef& plan_pass) {
    const int hsize = n + splr_kept_columns(m, terms);
    queue_trial(gamma_prev, direc, step, ab, reg, n, m, gamma, grad, T_scratch, host_partials, stream, terms,
                plan_pass);
    compute_l2_norm_async(grad, host_partials + 2 * kPartialSlots, hsize, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    trial_result(host_partials, n, m, objfn, dg);
    balance_result(host_partials, n, m, terms);
    gnorm = l2_norm_from_partials(host_partials + 2 * kPartialSlots, hsize);
}

void launch_line_search_computation_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, double* Tvalues,
                                                   double* host_partials, bool store_T, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms) {
    const int mk = splr_kept_columns(m, terms);
    const auto plan_pass = [&](const double* at, double* sums, cudaStream_t s) {
        queue_matrix_plan_pass(at, M, reg, n, m, mk, store_T, sums, Tvalues, s);
    };
    velmora::kernels::line_search_trial_with_gnorm(gamma_prev, direc, step, ab, reg, n, m, gamma, grad, objfn, dg,
                                                   gnorm, T_scratch, host_partials, stream, terms, plan_pass);
}

bool launch_line_search_from_stored_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, const StoredPlan& stored,
                                                   double* host_partials, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms) {
    if (n <= 0 || m <= 0) return false;
    const long long hsize = static_cast<long long>(n) + splr_kept_columns(m, terms);
    velmora::launch_kernel(line_search_fused_kernel1, dim3(velmora::kernels::partial_blocks(n + static_cast<long long>(m))),
                           dim3(kThreads), 0, stream, gamma_prev, direc, step, n, m, hsize, gamma);
    if (!launch_T_objfn_grad_from_stored_for(gamma, M, ab, reg, n, m, grad, objfn, gnorm, T_scratch, stored,
                                             host_partials, stream, terms))
        return false;
    dg = compute_dot_prod_cuda(grad, direc, host_partials, static_cast<int>(hsize), stream);
    return true;
}
