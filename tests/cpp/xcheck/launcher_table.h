// The launchers one build of the core hands to the host/emulated cross-check.
//
// The host and emulated builds define the same launcher names, so they can
// only meet in one process as two separately loaded libraries. Each such
// library exports velmora_launcher_table() and nothing else; the test loads
// both and calls through the tables. Stream and error types are spelled out
// here so the test itself needs no runtime header.
#pragma once

#include <cstddef>

struct CUstream_st;

extern "C" {

// PointClouds of online_cost_kernel.h, field for field.
struct VelmoraPointClouds {
    const double* X;
    const double* Y;
    const double* Xt;
    const double* Yt;
    int n, m, d;
    int metric;  // 0: scale * ||x - y||^2, 1: scale * ||x - y||
    double scale;
};

struct VelmoraLauncherTable {
    std::size_t size;  // sizeof(VelmoraLauncherTable) as the library was built
    const char* target;
    CUstream_st* per_thread_stream;

    // Vector primitives.
    void (*log_vector)(const double* x, double* out, int n, CUstream_st* stream);
    void (*scaling_inplace)(double s, double* x, int n, CUstream_st* stream);
    void (*axpy)(const double* x, const double* y, double alpha, double* out, int n, CUstream_st* stream);
    double (*l2_distance)(const double* x, const double* y, int n, CUstream_st* stream);
    double (*l2_norm_partials)(const double* x, double* partials, int n, CUstream_st* stream);
    double (*dot_prod_partials)(const double* x, const double* y, double* partials, int n, CUstream_st* stream);
    double (*l2_norm)(const double* x, int n, CUstream_st* stream);
    double (*dot_prod)(const double* x, const double* y, int n, CUstream_st* stream);

    // Sinkhorn BCD launchers.
    void (*optimal_alpha)(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                          int m, CUstream_st* stream);
    void (*optimal_beta)(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                         int m, CUstream_st* stream);
    void (*transport_plan)(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                           int m);
    double (*iter_difference)(const double* alpha, const double* beta, const double* alpha_prev,
                              const double* beta_prev, int n, int m);
    void (*marginal_a)(const double* M, const double* alpha, const double* beta, double* out, double reg, int n,
                       int m);
    void (*marginal_from_update)(const double* a, const double* alpha, const double* alpha_next, double* out,
                                 double reg, int n);
    double (*iter_difference_fused)(const double* alpha, const double* beta, const double* alpha_prev,
                                    const double* beta_prev, int n, int m, double* host_partials,
                                    CUstream_st* stream);

    // Sparse Hessian launchers of the SPLR solver.
    void (*T_objfn_grad)(const double* gamma, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                         double* Tvalues, double* host_partials, CUstream_st* stream);
    void (*H_sparsification)(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m, int K,
                             double shift, double* val, long long* Hflatind, CUstream_st* stream);
    void (*csr_conversion)(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n, int m,
                           CUstream_st* stream);
    void (*sphess)(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                   double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                   bool reuse_pattern, CUstream_st* stream);
    void (*shift_gamma)(double* gamma, int n, int m, CUstream_st* stream);

    // Low-rank correction and line-search launchers of the SPLR solver.
    void (*low_rank)(const double* grad, const double* grad_prev, const double* gamma, const double* gamma_prev,
                     double* y_out, double* s_out, double& ys, double& yy, int n, double* host_partials,
                     CUstream_st* stream);
    void (*low_rank_search_direc)(double* direc, const double* sol_y, const double* grad, const double* y_vec,
                                  const double* s_vec, double ys, double reg, int n, double* host_partials,
                                  CUstream_st* stream);
    void (*line_search_computation)(const double* gamma_prev, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                    double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                    double* host_partials, bool store_T, CUstream_st* stream);

    // Runtime calls of the library's own runtime (error codes as ints).
    int (*host_alloc_mapped)(void** ptr, std::size_t bytes);
    int (*free_host)(void* ptr);
    int (*get_last_error)();
    int (*stream_synchronize)(CUstream_st* stream);

    // The BCD run's update object (opaque here).
    void* (*bcd_updates_begin)(const double* M, const double* log_a, const double* log_b, double* scratch, double reg,
                               int n, int m, CUstream_st* stream);
    void (*bcd_update_alpha)(void* updates, const double* beta, double* alpha);
    void (*bcd_update_beta)(void* updates, const double* alpha, double* beta);
    void (*bcd_updates_end)(void* updates);

    // Vector primitives of relaxed marginals.
    void (*relaxed_targets)(const double* w, const double* c, const double* x, double lambda, double* out, int n,
                            CUstream_st* stream);
    void (*damped_update)(const double* x, const double* c, double tau, double* out, int n, CUstream_st* stream);

    // The SPLR launchers on relaxed marginals (SplrMarginalTerms spelled out:
    // offsets c and targets, n + m each, and the two lambdas).
    void (*T_objfn_grad_relaxed)(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                 bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm,
                                 double* T_scratch, double* Tvalues, double* host_partials, CUstream_st* stream,
                                 const double* offsets, double lambda_a, double lambda_b, double* targets);
    void (*sphess_relaxed)(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues,
                           double reg, double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind,
                           int* rowptr, bool reuse_pattern, CUstream_st* stream, const double* offsets, double lambda_a,
                           double lambda_b, double* targets);
    void (*line_search_relaxed)(const double* gamma_prev, const double* direc, double step, const double* M,
                                const double* ab, double reg, int n, int m, double* gamma, double* grad, double& objfn,
                                double& dg, double& gnorm, double* T_scratch, double* Tvalues, double* host_partials,
                                bool store_T, CUstream_st* stream, const double* offsets, double lambda_a,
                                double lambda_b, double* targets);

    // The relaxed evaluation and trial that also read back the balance sums
    // (kSplrBalanceSums doubles; host_partials as long as the SPLR solver's),
    // and the step along the mass direction.
    void (*T_objfn_grad_balance)(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                 double* grad, double& objfn, double& gnorm, double* T_scratch, double* Tvalues,
                                 double* host_partials, CUstream_st* stream, const double* offsets, double lambda_a,
                                 double lambda_b, double* targets, double* balance);
    void (*line_search_balance)(const double* gamma_prev, const double* direc, double step, const double* M,
                                const double* ab, double reg, int n, int m, double* gamma, double* grad, double& objfn,
                                double& dg, double& gnorm, double* T_scratch, double* Tvalues, double* host_partials,
                                CUstream_st* stream, const double* offsets, double lambda_a, double lambda_b,
                                double* targets, double* balance);
    void (*relaxed_translation)(double* gamma, const double* T_scratch, double k, double scale_a, double scale_b,
                                int n, int m, double* targets, double* grad, CUstream_st* stream);

    // The launchers on costs computed from point clouds (PointClouds spelled
    // out: X, Y, Xt, Yt, n, m, d, metric, scale). optimal_beta_online and
    // plan_apply_transposed_online are the row launchers on the library's
    // swapped() clouds, with the potentials swapped, as its drivers call them.
    void (*optimal_alpha_online)(const VelmoraPointClouds* pc, const double* beta, const double* log_a, double* alpha,
                                 double reg, CUstream_st* stream);
    void (*optimal_beta_online)(const VelmoraPointClouds* pc, const double* alpha, const double* log_b, double* beta,
                                double reg, CUstream_st* stream);
    void (*plan_apply_online)(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg,
                              const double* V, int k, double* out, CUstream_st* stream);
    void (*plan_apply_transposed_online)(const VelmoraPointClouds* pc, const double* alpha, const double* beta,
                                         double reg, const double* U, int k, double* out, CUstream_st* stream);
    void (*plan_block_online)(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg, int i0,
                              int i1, int j0, int j1, double* out, CUstream_st* stream);
    void (*plan_cost_rows_online)(const VelmoraPointClouds* pc, const double* alpha, const double* beta, double reg,
                                  double* out, CUstream_st* stream);

    // The line-search trial from a plan stored at gamma_ref (StoredPlan;
    // scale: n + m scratch); offsets null for balanced marginals, otherwise
    // the relaxed terms as in line_search_relaxed. Returns whether it
    // evaluated the trial (false: beyond the stored plan's reach).
    bool (*line_search_from_stored)(const double* gamma_prev, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                    double& objfn, double& dg, double& gnorm, double* T_scratch,
                                    const double* gamma_ref, const double* Tref, double* scale, double* host_partials,
                                    CUstream_st* stream, const double* offsets, double lambda_a, double lambda_b,
                                    double* targets);
    // The Sinkhorn half-update (columns: beta, else alpha) from a plan
    // stored at gamma_ref (scale: n + m scratch; scratch: n + m + max(n, m));
    // offsets null for balanced marginals, otherwise the relaxed problem's
    // (whose mk = m columns are stored). Returns whether it updated gamma.
    bool (*sinkhorn_update_from_stored)(double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                        bool columns, const double* gamma_ref, const double* Tref, double* scale,
                                        double* scratch, double* host_partials, CUstream_st* stream,
                                        const double* offsets);

    // The SPLR launchers on costs computed from point clouds
    // (splr_online_kernel.h); offsets null for balanced marginals, otherwise
    // the relaxed terms as in line_search_relaxed.
    void (*T_objfn_grad_online)(const double* gamma, const VelmoraPointClouds* pc, const double* ab, double reg,
                                bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                double* host_partials, CUstream_st* stream, const double* offsets, double lambda_a,
                                double lambda_b, double* targets);
    void (*line_search_online)(const double* gamma_prev, const double* direc, double step, const VelmoraPointClouds* pc,
                               const double* ab, double reg, double* gamma, double* grad, double& objfn, double& dg,
                               double& gnorm, double* T_scratch, double* host_partials, CUstream_st* stream,
                               const double* offsets, double lambda_a, double lambda_b, double* targets);
    void (*sphess_online)(const double* gamma, const VelmoraPointClouds* pc, const double* T_scratch, double reg,
                          double shift, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                          bool reuse_pattern, CUstream_st* stream, const double* offsets, double lambda_a,
                          double lambda_b, double* targets);
};

typedef const VelmoraLauncherTable* (*VelmoraLauncherTableFn)();

}  // extern "C"

#define VELMORA_LAUNCHER_TABLE_SYMBOL "velmora_launcher_table"
