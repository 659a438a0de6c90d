// Host launcher of one line-search trial (declared in line_search_kernel.h):
// the trial iterate, then the host launch_T_objfn_grad at it (the same plan
// pass, objective and gradient as every other evaluation), then grad . direc.
#include "line_search_kernel.h"

#include "common/ot_math.h"
#include "host/splr_passes.h"
#include "host/vec_math.h"
#include "host/vector_loops.h"
#include "sinkhorn_splr_kernel.h"
#include "utils.h"

using velmora::host::for_chunks;
using velmora::host::sum_chunks;

namespace {

// Fills gamma[lo, hi) only, and each entry reads nothing but its own index, so chunks can run on
// different threads in any order.
VELMORA_FMA_CLONES void trial_iterate(const double* gamma_prev, const double* direc, double step, double* gamma,
                                      long long lo, long long hi) {
#pragma omp simd
    for (long long k = lo; k < hi; ++k) gamma[k] = velmora::line_search_trial(gamma_prev[k], direc[k], step);
}

// Partial dot product over [lo, hi); line_search_slope adds the partial results of the chunks.
VELMORA_SIMD_CLONES double dot(const double* x, const double* y, long long lo, long long hi) {
    double s = 0.0;
#pragma omp simd reduction(+ : s)
    for (long long k = lo; k < hi; ++k) s += x[k] * y[k];
    return s;
}

}  // namespace

namespace velmora::host::splr {

// Writes the n row potentials and the kept column potentials of the trial point. Without relaxed
// terms the last column potential is not a free variable: with n = 3 and m = 4 the loop fills
// gamma[0..5], and gamma[6] is set to zero separately. gamma therefore needs room for n + m
// entries even though direc is read only up to Hsize.
void line_search_trial_iterate(const double* gamma_prev, const double* direc, double step, double* gamma, int n,
                               int m, const SplrMarginalTerms& terms) {
    const long long Hsize = static_cast<long long>(n) + splr_kept_columns(m, terms);
    for_chunks(Hsize, [&](long long lo, long long hi) { trial_iterate(gamma_prev, direc, step, gamma, lo, hi); });
    if (!terms.relaxed()) gamma[Hsize] = 0.0;  // beta_{m-1} is held at zero
}

// Derivative of the objective with respect to the step, at the point where grad was evaluated. It
// runs over the same Hsize entries as the trial iterate, so a column potential held at zero adds
// nothing.
double line_search_slope(const double* grad, const double* direc, int n, int m, const SplrMarginalTerms& terms) {
    const long long Hsize = static_cast<long long>(n) + splr_kept_columns(m, terms);
    return sum_chunks<double>(Hsize, [&](long long lo, long long hi) { return dot(grad, direc, lo, hi); });
}

}  // namespace velmora::host::splr

using velmora::host::splr::line_search_slope;
using velmora::host::splr::line_search_trial_iterate;

void launch_line_search_computation_for(const double* gamma_prev, const double* direc, double step, const double* M,
                                        const double* ab, double reg, int n, int m, double* gamma, double* grad,
                                        double& objfn, double& dg, double* T_scratch, double* Tvalues,
                                        double* host_partials, bool store_T, cudaStream_t stream,
                                        const SplrMarginalTerms& terms) {
    // An empty problem has no plan to evaluate.
    if (n <= 0 || m <= 0) {
        // gamma and grad are left as they were on this path; only the two scalars are set.
        objfn = 0.0;
        dg = 0.0;
        return;
    }
    line_search_trial_iterate(gamma_prev, direc, step, gamma, n, m, terms);

    // The evaluation has an output for the norm, but its value is dropped here; the form with
    // gnorm takes the norm from grad itself.
    double unused_gnorm = 0.0;
    launch_T_objfn_grad_for(gamma, M, ab, reg, n, m, store_T, false, grad, objfn, unused_gnorm, T_scratch, Tvalues,
                            host_partials, stream, terms);
    // Has to follow the evaluation, which fills grad at the trial point: dg is the slope there,
    // not at gamma_prev.
    dg = line_search_slope(grad, direc, n, m, terms);
}

// Runs the plain trial first and then takes the norm of the gradient it left in grad.
void launch_line_search_computation_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, double* Tvalues,
                                                   double* host_partials, bool store_T, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms) {
    launch_line_search_computation_for(gamma_prev, direc, step, M, ab, reg, n, m, gamma, grad, objfn, dg, T_scratch,
                                       Tvalues, host_partials, store_T, stream, terms);
    // The length matches Hsize in line_search_slope, so the norm and the slope cover the same
    // variables.
    gnorm = compute_l2_norm_cuda(grad, n + splr_kept_columns(m, terms), stream);
}

// Trial evaluated through a stored plan. The result says whether the outputs can be used: on false
// dg has not been written, yet for a non-empty problem gamma already holds the trial iterate,
// since that is formed before the evaluation can decline.
bool launch_line_search_from_stored_with_gnorm_for(const double* gamma_prev, const double* direc, double step,
                                                   const double* M, const double* ab, double reg, int n, int m,
                                                   double* gamma, double* grad, double& objfn, double& dg,
                                                   double& gnorm, double* T_scratch, const StoredPlan& stored,
                                                   double* host_partials, cudaStream_t stream,
                                                   const SplrMarginalTerms& terms) {
    // Unlike the launcher above, an empty problem is reported as false and objfn and dg are not
    // zeroed.
    if (n <= 0 || m <= 0) return false;
    line_search_trial_iterate(gamma_prev, direc, step, gamma, n, m, terms);
    if (!launch_T_objfn_grad_from_stored_for(gamma, M, ab, reg, n, m, grad, objfn, gnorm, T_scratch, stored,
                                             host_partials, stream, terms))
        return false;
    // Reached only once the evaluation has succeeded, so grad belongs to this trial.
    dg = line_search_slope(grad, direc, n, m, terms);
    return true;
}
