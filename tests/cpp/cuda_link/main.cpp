// Links the cuda build of the core and, when run on a machine with a GPU,
// solves one small transport problem with each solver as a smoke test (exit status 0 when the
// plan's marginals match the weights).
#include <cmath>
#include <cstdio>

#include "line_search_kernel.h"
#include "core/line_search.h"
#include "linsolve.h"
#include "low_rank_kernel.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr.h"
#include "sinkhorn_splr_kernel.h"
#include "solvers.h"
#include "utils.h"

namespace {

// Every core entry and launcher, referenced so that the link resolves all of
// them (and cuDSS behind the sparse solver) even where the solve below does
// not call them.
void* const kLaunchers[] = {
    reinterpret_cast<void*>(&compute_log_vector_cuda),
    reinterpret_cast<void*>(&compute_scaling_inplace_cuda),
    reinterpret_cast<void*>(&compute_axpy_cuda),
    reinterpret_cast<void*>(&compute_l2_distance_cuda),
    reinterpret_cast<void*>(static_cast<double (*)(const double*, double*, int, cudaStream_t)>(&compute_l2_norm_cuda)),
    reinterpret_cast<void*>(static_cast<double (*)(const double*, int, cudaStream_t)>(&compute_l2_norm_cuda)),
    reinterpret_cast<void*>(
        static_cast<double (*)(const double*, const double*, double*, int, cudaStream_t)>(&compute_dot_prod_cuda)),
    reinterpret_cast<void*>(
        static_cast<double (*)(const double*, const double*, int, cudaStream_t)>(&compute_dot_prod_cuda)),
    reinterpret_cast<void*>(&compute_optimal_alpha),
    reinterpret_cast<void*>(&compute_optimal_beta),
    reinterpret_cast<void*>(&compute_transport_plan),
    reinterpret_cast<void*>(&compute_iter_difference),
    reinterpret_cast<void*>(&compute_marginal_a),
    reinterpret_cast<void*>(&cuda_sinkhorn_bcd),
    reinterpret_cast<void*>(&cuda_sinkhorn_splr),
    reinterpret_cast<void*>(&velmora::splr::line_search_wolfe),
    reinterpret_cast<void*>(&velmora::splr::cubic_minimizer),
    reinterpret_cast<void*>(&launch_T_objfn_grad),
    reinterpret_cast<void*>(&launch_H_sparsification),
    reinterpret_cast<void*>(&launch_csr_conversion),
    reinterpret_cast<void*>(&launch_sphess),
    reinterpret_cast<void*>(&shift_gamma),
    reinterpret_cast<void*>(&launch_low_rank),
    reinterpret_cast<void*>(&launch_low_rank_search_direc),
    reinterpret_cast<void*>(&launch_line_search_computation),
    reinterpret_cast<void*>(&launch_line_search_computation_with_gnorm),
    reinterpret_cast<void*>(&T_computation_sparsify_host),
    reinterpret_cast<void*>(&sparse_cholesky_solve),
    reinterpret_cast<void*>(&sparse_cholesky_solve_host),
};

// The solver class's members, which pull in cuDSS.
void (SparseCholeskySolver::*const kSolverPhases[])() = {
    &SparseCholeskySolver::reorder, &SparseCholeskySolver::symfac, &SparseCholeskySolver::analyze,
    &SparseCholeskySolver::factorize, &SparseCholeskySolver::solve,
};

// The SPLR solver object's methods, including the candidate thread bodies.
void (SPLRSolver::*const kSplrMethods[])() = {&SPLRSolver::sinkhorn_loop_signal, &SPLRSolver::join_candidate};
void (SPLRSolver::*const kSplrIntMethods[])(int) = {&SPLRSolver::sinkhorn_loop_fixed, &SPLRSolver::start_candidate};
void (SPLRSolver::*const kSplrSearchDirection)(size_t, double, bool, bool, int) = &SPLRSolver::compute_search_direc;

}  // namespace

// Reads every reference at run time: an array used only through sizeof would
// be optimised away, and the symbols with it.
int count_linked() {
    int linked = 0;
    for (void* entry : kLaunchers) linked += entry != nullptr;
    for (auto phase : kSolverPhases) linked += phase != nullptr;
    for (auto method : kSplrMethods) linked += method != nullptr;
    for (auto method : kSplrIntMethods) linked += method != nullptr;
    linked += kSplrSearchDirection != nullptr;
    return linked;
}

int main() {
    const int linked = count_linked();
    int device_count = 0;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess || device_count == 0) {
        std::printf("velmora cuda link check: %d entry points linked; no GPU, nothing run\n", linked);
        return 0;
    }

    // 2 x 3 problem, both solvers; the plan's row and column sums must match a and b.
    const int n = 2, m = 3;
    const double M[n * m] = {0.0, 1.0, 2.0, 2.0, 1.0, 0.0};
    const double a[n] = {0.4, 0.6};
    const double b[m] = {0.3, 0.3, 0.4};
    auto marginal_error = [&](const double* P) {
        double err = 0.0;
        for (int i = 0; i < n; ++i) err += std::fabs(P[i * m] + P[i * m + 1] + P[i * m + 2] - a[i]);
        for (int j = 0; j < m; ++j) err += std::fabs(P[j] + P[m + j] - b[j]);
        return err;
    };
    double P_bcd[n * m] = {}, P_splr[n * m] = {};
    int niter_bcd = 0, niter_splr = 0;
    cuda_sinkhorn_bcd(M, a, b, P_bcd, 0.5, 1000, 1e-12, n, m, &niter_bcd, nullptr, nullptr, false, false);
    cuda_sinkhorn_splr(M, a, b, P_splr, 0.5, 1000, 1e-8, n, m, &niter_splr, 1.0, 0.001, 30, 3, 0, nullptr, nullptr,
                       false, false);
    const double err_bcd = marginal_error(P_bcd), err_splr = marginal_error(P_splr);
    std::printf("velmora cuda smoke test: sinkhorn_bcd %d iterations, marginal error %.3e; "
                "sinkhorn_splr %d iterations, marginal error %.3e\n",
                niter_bcd, err_bcd, niter_splr, err_splr);
    return err_bcd < 1e-9 && err_splr < 1e-7 ? 0 : 1;
}
