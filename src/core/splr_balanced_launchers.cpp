// The balanced forms of the SPLR launchers that relaxed problems extend: the
// same launches without relaxed marginal terms (the reduced dual, m - 1 kept
// columns). One definition for every target; the *_for launchers are each
// target's own.
#include "line_search_kernel.h"
#include "sinkhorn_splr_kernel.h"

// Each launcher here passes its arguments on unchanged to the matching *_for launcher and adds
// default-constructed marginal terms, so a balanced problem runs through the same code as a
// relaxed one. Nothing is computed, checked or kept here: buffers stay the caller's, and results
// come back through the pointers and the reference arguments. The terms are a temporary that lives
// until the forwarded call returns.
void launch_line_search_computation(const double* gamma_prev, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                    double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                    double* host_partials, bool store_T, cudaStream_t stream) {
    launch_line_search_computation_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn, dg, T_scratch,
                                       Tvalues, host_partials, store_T, stream, SplrMarginalTerms{});
}

// Differs from the launcher above by the extra output gnorm, which sits between dg and T_scratch
// in both signatures.
void launch_line_search_computation_with_gnorm(const double* gamma_prev, const double* direc, double step,
                                               const double* M, const double* ab, double reg, int n, int m,
                                               double* gamma, double* grad, double& objfn, double& dg, double& gnorm,
                                               double* T_scratch, double* Tvalues, double* host_partials,
                                               bool store_T, cudaStream_t stream) {
    launch_line_search_computation_with_gnorm_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn, dg,
                                                  gnorm, T_scratch, Tvalues, host_partials, store_T, stream,
                                                  SplrMarginalTerms{});
}

// store_T and with_gnorm are neighbouring flags, so swapping them still compiles; keep their order
// in step with the *_for launcher.
void launch_T_objfn_grad(const double* gamma, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                         double* Tvalues, double* host_partials, cudaStream_t stream) {
    launch_T_objfn_grad_for(gamma, M, ab, reg, n, m, store_T, with_gnorm, grad, objfn, gnorm, T_scratch, Tvalues,
                            host_partials, stream, SplrMarginalTerms{});
}

// T_scratch and Tvalues are inputs here, unlike in the launchers above: an evaluation at the same
// gamma that stored the plan has to fill them first. val, Hflatind, colind and rowptr receive the
// matrix.
void launch_sphess(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                   double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                   bool reuse_pattern, cudaStream_t stream) {
    launch_sphess_for(gamma, M, T_scratch, Tvalues, reg, shift, n, m, K, val, Hflatind, colind, rowptr, reuse_pattern,
                      stream, SplrMarginalTerms{});
}
