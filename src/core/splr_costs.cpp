// The SPLR solver's passes over its costs: a dense M read from memory, or
// costs computed from two point clouds in every pass (no n x m buffer). The
// driver and the candidate reach the costs only through these.
#include <stdexcept>

#include "line_search_kernel.h"
#include "online_cost_kernel.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr.h"
#include "sinkhorn_splr_kernel.h"
#include "splr_online_kernel.h"

namespace {

// Online costs have no store of plan entries; a caller that asks for one is
// wrong, not slow.
void refuse_store(bool store_T) {
    // Callers run this check before their launch, so a refused request leaves their outputs
    // untouched.
    if (store_T) throw std::logic_error("online costs store no plan entries");
}

}  // namespace

// The caller supplies the point, gradient, sums, partials and stream, which lets the candidate
// thread evaluate beside the driver on buffers of its own. The exception is Tvalues, a member that
// a dense evaluation writes when store_T is set; the candidate therefore passes false.
void SPLRSolver::evaluate_at(const double* x, bool store_T, bool with_gnorm, double* grad_out, double& objfn,
                             double& gnorm, double* sums, double* partials, cudaStream_t stream,
                             const SplrMarginalTerms& at_terms) const {
    if (online_) {
        refuse_store(store_T);
        launch_T_objfn_grad_online_for(x, clouds_, ab, reg, with_gnorm, grad_out, objfn, gnorm, sums, partials,
                                       stream, at_terms);
    } else {
        launch_T_objfn_grad_for(x, M, ab, reg, n, m, store_T, with_gnorm, grad_out, objfn, gnorm, sums,
                                Tvalues, partials, stream, at_terms);
    }
}

// Tries the point reached from gamma_prev along direc by step, and leaves the point, its gradient
// and its sums in the members gamma, grad and T_scratch. It uses the driver's host_partials, so
// the candidate must not call it.
void SPLRSolver::line_search_trial(double step, bool store_T, double& objfn, double& dg, double& gnorm,
                                   cudaStream_t stream, const SplrMarginalTerms& at_terms) {
    if (online_) {
        refuse_store(store_T);
        launch_line_search_online_with_gnorm_for(gamma_prev, direc, step, clouds_, ab, reg, gamma, grad, objfn, dg,
                                                 gnorm, T_scratch, host_partials, stream, at_terms);
    } else {
        launch_line_search_computation_with_gnorm_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn,
                                                      dg, gnorm, T_scratch, Tvalues, host_partials, store_T, stream,
                                                      at_terms);
    }
}

// Builds the matrix from what the last evaluation left behind, so gamma and T_scratch must belong
// together. The dense path also reads Tvalues, which that evaluation must have stored; the online
// path works from the clouds instead. The CSR arrays were sized for K + Hsize entries, so K_cur
// must not exceed K.
void SPLRSolver::sparse_hessian(double shift, int K_cur, bool reuse_pattern, cudaStream_t stream,
                                const SplrMarginalTerms& at_terms) {
    if (online_) {
        launch_sphess_online_for(gamma, clouds_, T_scratch, reg, shift, K_cur, csr_val, Hflatind, csr_colind,
                                 csr_rowptr, reuse_pattern, stream, at_terms);
    } else {
        launch_sphess_for(gamma, M, T_scratch, Tvalues, reg, shift, n, m, K_cur, csr_val, Hflatind, csr_colind,
                          csr_rowptr, reuse_pattern, stream, at_terms);
    }
}

// Reads m entries of beta_in and writes n of alpha_out. This is the balanced update; for a relaxed
// problem the candidate damps the result afterwards.
void SPLRSolver::optimal_alpha(const double* beta_in, double* alpha_out, cudaStream_t stream) const {
    if (online_)
        compute_optimal_alpha_online(clouds_, beta_in, log_ab, alpha_out, reg, stream);
    else
        compute_optimal_alpha(M, beta_in, log_ab, alpha_out, reg, n, m, stream);
}

// With the clouds swapped, beta is the alpha of the transposed problem, so one online kernel
// serves both sides. The log marginals of this side start at offset n: for n = 3 and m = 2 they
// are entries 3 and 4 of log_ab.
void SPLRSolver::optimal_beta(const double* alpha_in, double* beta_out, cudaStream_t stream) const {
    if (online_)
        compute_optimal_alpha_online(clouds_.swapped(), alpha_in, log_ab + n, beta_out, reg, stream);
    else
        compute_optimal_beta(M, alpha_in, log_ab + n, beta_out, reg, n, m, stream);
}
