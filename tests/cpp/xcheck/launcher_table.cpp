// Exports the launchers of this build of the core (see launcher_table.h).
// Compiled into velmora_xcheck_<target>.so with hidden visibility, so the
// table function is the library's only exported symbol.
#include "launcher_table.h"

#include <type_traits>

#include "line_search_kernel.h"
#include "low_rank_kernel.h"
#include "online_cost_kernel.h"
#include "platform/platform.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "splr_online_kernel.h"
#include "utils.h"

// Builds a table of function pointers through which a caller in another library can reach this
// build's launchers. A launcher whose signature already matches its table member is entered by
// address. The others go through thin wrappers in the unnamed namespace, which pack flat arguments
// into SplrMarginalTerms, StoredPlan or PointClouds, fix flags, or hide a library type behind
// void*. The wrappers keep no state of their own and forward the caller's pointers and stream. The
// assertion guards the pointer types: the header writes CUstream_st* without the runtime header,
// and the addresses below fit their members only while cudaStream_t is that same type.
static_assert(std::is_same_v<cudaStream_t, CUstream_st*>, "the table spells cudaStream_t as CUstream_st*");

namespace {

// The flag is fixed to cudaHostAllocMapped, so the buffer is also mapped into the device's address
// space. Each loaded library brings its own runtime, so release the buffer through free_host of
// the same table. The cudaError_t result converts implicitly to int, with 0 meaning success.
int host_alloc_mapped(void** ptr, std::size_t bytes) { return cudaHostAlloc(ptr, bytes, cudaHostAllocMapped); }
int free_host(void* ptr) { return cudaFreeHost(ptr); }
// Reading the error also resets it to success in the runtime, so a second call in a row no longer
// reports the first failure.
int get_last_error() { return cudaGetLastError(); }
int stream_synchronize(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

// The update object leaves as void* because the table's header does not know BcdUpdates. The
// caller passes the same pointer to update_alpha and update_beta, and finally to updates_end.
void* updates_begin(const double* M, const double* log_a, const double* log_b, double* scratch, double reg, int n,
                    int m, cudaStream_t stream) {
    return bcd_updates_begin(M, log_a, log_b, scratch, reg, n, m, stream);
}
// The cast back is unchecked: u must come from updates_begin of this same library, since another
// build's BcdUpdates may be laid out differently.
void update_alpha(void* u, const double* beta, double* alpha) {
    bcd_update_alpha(static_cast<BcdUpdates*>(u), beta, alpha);
}
void update_beta(void* u, const double* alpha, double* beta) {
    bcd_update_beta(static_cast<BcdUpdates*>(u), alpha, beta);
}
void updates_end(void* u) { bcd_updates_end(static_cast<BcdUpdates*>(u)); }

// Flattens SplrMarginalTerms into trailing arguments so that callers need not know the struct. The
// terms are built even when offsets is null, unlike in line_search_from_stored, which falls back
// to default terms.
void T_objfn_grad_relaxed(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                          bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                          double* Tvalues, double* host_partials, cudaStream_t stream, const double* offsets,
                          double lambda_a, double lambda_b, double* targets) {
    // The braces fill the struct by position, so their order must follow its declaration. The
    // balance member is left out here and keeps its default; T_objfn_grad_balance is the variant
    // that sets it.
    launch_T_objfn_grad_for(gamma, M, ab, reg, n, m, store_T, with_gnorm, grad, objfn, gnorm, T_scratch, Tvalues,
                            host_partials, stream, SplrMarginalTerms{offsets, lambda_a, lambda_b, targets});
}
// T_scratch and Tvalues are const inputs here, whereas T_objfn_grad_relaxed and
// line_search_relaxed take them as writable, so an evaluation has to fill them before this call.
void sphess_relaxed(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                    double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                    bool reuse_pattern, cudaStream_t stream, const double* offsets, double lambda_a, double lambda_b,
                    double* targets) {
    launch_sphess_for(gamma, M, T_scratch, Tvalues, reg, shift, n, m, K, val, Hflatind, colind, rowptr, reuse_pattern,
                      stream, SplrMarginalTerms{offsets, lambda_a, lambda_b, targets});
}
void line_search_relaxed(const double* gamma_prev, const double* direc, double step, const double* M, const double* ab,
                         double reg, int n, int m, double* gamma, double* grad, double& objfn, double& dg,
                         double& gnorm, double* T_scratch, double* Tvalues, double* host_partials, bool store_T,
                         cudaStream_t stream, const double* offsets, double lambda_a, double lambda_b,
                         double* targets) {
    launch_line_search_computation_with_gnorm_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn, dg,
                                                  gnorm, T_scratch, Tvalues, host_partials, store_T, stream,
                                                  SplrMarginalTerms{offsets, lambda_a, lambda_b, targets});
}

// Differs from T_objfn_grad_relaxed in passing a fifth term, balance, and in fixing store_T and
// with_gnorm to true. Tvalues and gnorm are therefore requested on each call and need valid
// storage.
void T_objfn_grad_balance(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                          double* grad, double& objfn, double& gnorm, double* T_scratch, double* Tvalues,
                          double* host_partials, cudaStream_t stream, const double* offsets, double lambda_a,
                          double lambda_b, double* targets, double* balance) {
    launch_T_objfn_grad_for(gamma, M, ab, reg, n, m, true, true, grad, objfn, gnorm, T_scratch, Tvalues, host_partials,
                            stream, SplrMarginalTerms{offsets, lambda_a, lambda_b, targets, balance});
}
void line_search_balance(const double* gamma_prev, const double* direc, double step, const double* M, const double* ab,
                         double reg, int n, int m, double* gamma, double* grad, double& objfn, double& dg,
                         double& gnorm, double* T_scratch, double* Tvalues, double* host_partials, cudaStream_t stream,
                         const double* offsets, double lambda_a, double lambda_b, double* targets, double* balance) {
    // The literal true is store_T, so Tvalues must have room for the plan on this path too.
    launch_line_search_computation_with_gnorm_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn, dg,
                                                  gnorm, T_scratch, Tvalues, host_partials, true, stream,
                                                  SplrMarginalTerms{offsets, lambda_a, lambda_b, targets, balance});
}

bool line_search_from_stored(const double* gamma_prev, const double* direc, double step, const double* M,
                             const double* ab, double reg, int n, int m, double* gamma, double* grad, double& objfn,
                             double& dg, double& gnorm, double* T_scratch, const double* gamma_ref, const double* Tref,
                             double* scale, double* host_partials, cudaStream_t stream, const double* offsets,
                             double lambda_a, double lambda_b, double* targets) {
    // Null offsets select the balanced problem: the lambdas and targets are dropped rather than
    // forwarded. With offsets null and lambda_a = 0.5, for example, the launcher gets
    // SplrMarginalTerms{} and never sees the 0.5.
    const SplrMarginalTerms terms =
        offsets == nullptr ? SplrMarginalTerms{} : SplrMarginalTerms{offsets, lambda_a, lambda_b, targets};
    // The bool must reach the caller: on false the trial was not evaluated, so the outputs must
    // not be read as its result.
    return launch_line_search_from_stored_with_gnorm_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad,
                                                         objfn, dg, gnorm, T_scratch, StoredPlan{gamma_ref, Tref, scale},
                                                         host_partials, stream, terms);
}

bool sinkhorn_update_from_stored(double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                 bool columns, const double* gamma_ref, const double* Tref, double* scale,
                                 double* scratch, double* host_partials, cudaStream_t stream, const double* offsets) {
    // Only offsets is set, because this half-update takes no lambdas or targets. A null pointer
    // needs no branch, as it is simply stored as null.
    SplrMarginalTerms terms;
    terms.offsets = offsets;
    return launch_sinkhorn_update_from_stored_for(gamma, M, ab, reg, n, m, columns, StoredPlan{gamma_ref, Tref, scale},
                                                  scratch, host_partials, stream, terms);
}

// Rebuilds the library's own struct by position, so a field added or reordered in either struct
// must be followed here. Only pointers to the coordinates are passed on, and c is dereferenced
// unchecked, so it must not be null.
PointClouds clouds(const VelmoraPointClouds* c) {
    return PointClouds{c->X, c->Y, c->Xt, c->Yt, c->n, c->m, c->d, c->metric, c->scale};
}
void optimal_alpha_online(const VelmoraPointClouds* pc, const double* beta, const double* log_a, double* alpha,
                          double reg, cudaStream_t stream) {
    compute_optimal_alpha_online(clouds(pc), beta, log_a, alpha, reg, stream);
}
// Reuses the row launcher for columns: with the clouds swapped, the columns of the cost become
// rows, alpha takes the place of the input potential and log_b that of log_a. For n = 3 and m = 2
// the launcher sees 2 rows by 3 columns, reads three alphas and writes two betas.
void optimal_beta_online(const VelmoraPointClouds* pc, const double* alpha, const double* log_b, double* beta,
                         double reg, cudaStream_t stream) {
    compute_optimal_alpha_online(clouds(pc).swapped(), alpha, log_b, beta, reg, stream);
}
void plan_apply_online(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg,
                       const double* V, int k, double* out, cudaStream_t stream) {
    compute_plan_apply_online(clouds(pc), alpha, beta, reg, V, k, out, stream);
}
void plan_apply_transposed_online(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg,
                                  const double* U, int k, double* out, cudaStream_t stream) {
    // beta comes before alpha because the swapped clouds make the columns the rows. In the plain
    // order each potential would be paired with the other cloud's points, and with the wrong
    // length whenever n differs from m.
    compute_plan_apply_online(clouds(pc).swapped(), beta, alpha, reg, U, k, out, stream);
}
void plan_block_online(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg, int i0,
                       int i1, int j0, int j1, double* out, cudaStream_t stream) {
    compute_plan_block_online(clouds(pc), alpha, beta, reg, i0, i1, j0, j1, out, stream);
}
void plan_cost_rows_online(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg,
                           double* out, cudaStream_t stream) {
    compute_plan_cost_rows_online(clouds(pc), alpha, beta, reg, out, stream);
}

// Shared by the three online SPLR wrappers below, so null offsets mean balanced marginals in each
// of them, whatever the lambdas and targets hold.
SplrMarginalTerms marginal_terms(const double* offsets, double lambda_a, double lambda_b, double* targets) {
    return offsets == nullptr ? SplrMarginalTerms{} : SplrMarginalTerms{offsets, lambda_a, lambda_b, targets};
}
// Takes no store_T or Tvalues, unlike the wrappers on a cost matrix: the online launcher gets no
// buffer for the plan, only T_scratch.
void T_objfn_grad_online(const double* gamma, const VelmoraPointClouds* pc, const double* ab, double reg,
                         bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                         double* host_partials, cudaStream_t stream, const double* offsets, double lambda_a,
                         double lambda_b, double* targets) {
    launch_T_objfn_grad_online_for(gamma, clouds(pc), ab, reg, with_gnorm, grad, objfn, gnorm, T_scratch,
                                   host_partials, stream, marginal_terms(offsets, lambda_a, lambda_b, targets));
}
void line_search_online(const double* gamma_prev, const double* direc, double step, const VelmoraPointClouds* pc,
                        const double* ab, double reg, double* gamma, double* grad, double& objfn, double& dg,
                        double& gnorm, double* T_scratch, double* host_partials, cudaStream_t stream,
                        const double* offsets, double lambda_a, double lambda_b, double* targets) {
    launch_line_search_online_with_gnorm_for(gamma_prev, direc, step, clouds(pc), ab, reg, gamma, grad, objfn, dg,
                                             gnorm, T_scratch, host_partials, stream,
                                             marginal_terms(offsets, lambda_a, lambda_b, targets));
}
// T_scratch is read-only here but writable in T_objfn_grad_online and line_search_online, so one
// of those has to run first.
void sphess_online(const double* gamma, const VelmoraPointClouds* pc, const double* T_scratch, double reg,
                   double shift, int K, double* val, long long* Hflatind, int* colind, int* rowptr, bool reuse_pattern,
                   cudaStream_t stream, const double* offsets, double lambda_a, double lambda_b, double* targets) {
    launch_sphess_online_for(gamma, clouds(pc), T_scratch, reg, shift, K, val, Hflatind, colind, rowptr, reuse_pattern,
                             stream, marginal_terms(offsets, lambda_a, lambda_b, targets));
}

}  // namespace

// C linkage keeps the name unmangled, so it equals VELMORA_LAUNCHER_TABLE_SYMBOL and can be looked
// up by that string; rename both together. The attribute overrides the hidden default for this one
// function.
extern "C" __attribute__((visibility("default"))) const VelmoraLauncherTable* velmora_launcher_table() {
    // Entries are matched to members by position. Swapping two of the same type, such as
    // update_alpha and update_beta, still compiles but calls the wrong launcher, and a missing
    // last entry becomes a null pointer. compute_l2_norm_cuda and compute_dot_prod_cuda each
    // appear twice because they are overloaded: the member's type picks the version with partials
    // first, then the one without. Being static, the table stays valid while the library is
    // loaded.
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
        &T_objfn_grad_relaxed,
        &sphess_relaxed,
        &line_search_relaxed,
        &T_objfn_grad_balance,
        &line_search_balance,
        &launch_relaxed_translation,
        &optimal_alpha_online,
        &optimal_beta_online,
        &plan_apply_online,
        &plan_apply_transposed_online,
        &plan_block_online,
        &plan_cost_rows_online,
        &line_search_from_stored,
        &sinkhorn_update_from_stored,
        &T_objfn_grad_online,
        &line_search_online,
        &sphess_online,
    };
    return &table;
}
