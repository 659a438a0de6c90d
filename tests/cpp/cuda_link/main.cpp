// Links the cuda build of the core and, when run on a machine with a GPU,
// solves one small transport problem as a smoke test (exit status 0 when the
// plan's marginals match the weights).
#include <cmath>
#include <cstdio>

#include "line_search_kernel.h"
#include "linsolve.h"
#include "low_rank_kernel.h"
#include "sinkhorn_bcd_kernel.h"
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
    reinterpret_cast<void*>(&launch_T_objfn_grad),
    reinterpret_cast<void*>(&launch_H_sparsification),
    reinterpret_cast<void*>(&launch_csr_conversion),
    reinterpret_cast<void*>(&launch_sphess),
    reinterpret_cast<void*>(&shift_gamma),
    reinterpret_cast<void*>(&launch_low_rank),
    reinterpret_cast<void*>(&launch_low_rank_search_direc),
    reinterpret_cast<void*>(&launch_line_search_computation),
    reinterpret_cast<void*>(&T_computation_sparsify_host),
    reinterpret_cast<void*>(&sparse_cholesky_solve),
    reinterpret_cast<void*>(&sparse_cholesky_solve_host),
};

// The solver class's members, which pull in cuDSS.
void (SparseCholeskySolver::*const kSolverPhases[])() = {
    &SparseCholeskySolver::reorder, &SparseCholeskySolver::symfac, &SparseCholeskySolver::analyze,
    &SparseCholeskySolver::factorize, &SparseCholeskySolver::solve,
};

}  // namespace

// Reads every reference at run time: an array used only through sizeof would
// be optimised away, and the symbols with it.
int count_linked() {
    int linked = 0;
    for (void* entry : kLaunchers) linked += entry != nullptr;
    for (auto phase : kSolverPhases) linked += phase != nullptr;
    return linked;
}

int main() {
    const int linked = count_linked();
    int device_count = 0;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess || device_count == 0) {
        std::printf("velmora cuda link check: %d entry points linked; no GPU, nothing run\n", linked);
        return 0;
    }

    // 2 x 3 problem; the plan's row and column sums must match a and b.
    const int n = 2, m = 3;
    const double M[n * m] = {0.0, 1.0, 2.0, 2.0, 1.0, 0.0};
    const double a[n] = {0.4, 0.6};
    const double b[m] = {0.3, 0.3, 0.4};
    double P[n * m] = {};
    int niter = 0;
    cuda_sinkhorn_bcd(M, a, b, P, 0.5, 1000, 1e-12, n, m, &niter, nullptr, nullptr, false, false);

    double err = 0.0;
    for (int i = 0; i < n; ++i) err += std::fabs(P[i * m] + P[i * m + 1] + P[i * m + 2] - a[i]);
    for (int j = 0; j < m; ++j) err += std::fabs(P[j] + P[m + j] - b[j]);
    std::printf("velmora cuda smoke test: %d iterations, marginal error %.3e\n", niter, err);
    return err < 1e-9 ? 0 : 1;
}
