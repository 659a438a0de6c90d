// Exports the launchers of this build of the core (see launcher_table.h).
// Compiled into velmora_xcheck_<target>.so with hidden visibility, so the
// table function is the library's only exported symbol.
#include "launcher_table.h"

#include <type_traits>

#include "line_search_kernel.h"
#include "low_rank_kernel.h"
#include "platform/platform.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "utils.h"

static_assert(std::is_same_v<cudaStream_t, CUstream_st*>, "the table spells cudaStream_t as CUstream_st*");

namespace {

int host_alloc_mapped(void** ptr, std::size_t bytes) { return cudaHostAlloc(ptr, bytes, cudaHostAllocMapped); }
int free_host(void* ptr) { return cudaFreeHost(ptr); }
int get_last_error() { return cudaGetLastError(); }
int stream_synchronize(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

void* updates_begin(const double* M, const double* log_a, const double* log_b, double* scratch, double reg, int n,
                    int m, cudaStream_t stream) {
    return bcd_updates_begin(M, log_a, log_b, scratch, reg, n, m, stream);
}
void update_alpha(void* u, const double* beta, double* alpha) {
    bcd_update_alpha(static_cast<BcdUpdates*>(u), beta, alpha);
}
void update_beta(void* u, const double* alpha, double* beta) {
    bcd_update_beta(static_cast<BcdUpdates*>(u), alpha, beta);
}
void updates_end(void* u) { bcd_updates_end(static_cast<BcdUpdates*>(u)); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const VelmoraLauncherTable* velmora_launcher_table() {
    static const VelmoraLauncherTable table = {
        sizeof(VelmoraLauncherTable),
        VELMORA_XCHECK_TARGET,
        cudaStreamPerThread,
        &compute_log_vector_cuda,
        &compute_scaling_inplace_cuda,
        &compute_axpy_cuda,
        &compute_l2_distance_cuda,
        &compute_l2_norm_cuda,
        &compute_dot_prod_cuda,
        &compute_l2_norm_cuda,
        &compute_dot_prod_cuda,
        &compute_optimal_alpha,
        &compute_optimal_beta,
        &compute_transport_plan,
        &compute_iter_difference,
        &compute_marginal_a,
        &compute_marginal_from_update,
        &compute_iter_difference_fused,
        &launch_T_objfn_grad,
        &launch_H_sparsification,
        &launch_csr_conversion,
        &launch_sphess,
        &shift_gamma,
        &launch_low_rank,
        &launch_low_rank_search_direc,
        &launch_line_search_computation,
        &host_alloc_mapped,
        &free_host,
        &get_last_error,
        &stream_synchronize,
        &updates_begin,
        &update_alpha,
        &update_beta,
        &updates_end,
        &compute_relaxed_targets,
        &compute_damped_update,
    };
    return &table;
}
