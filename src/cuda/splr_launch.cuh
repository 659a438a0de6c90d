// Host-side steps of the SPLR launchers that the matrix launchers
// (sinkhorn_splr_kernel.cu, line_search_kernel.cu) and those on point clouds
// (splr_online_kernel.cu) share, so that an evaluation, a trial and a pattern
// are finished the same way whatever the plan's entries are made from. Each
// step's kernels are launched in the file that defines it. Internal to the
// kernel sources.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

namespace velmora::kernels {

// A plan pass to queue at a dual iterate: plan_pass(gamma, T_scratch,
// stream) writes the plan's row and column sums at gamma into T_scratch.
// Refers to a callable that outlives it (a lambda at the call).
class PlanPassRef {
public:
    template <typename F>
    PlanPassRef(const F& f)  // NOLINT: converts from any such callable
        : callable_(&f), call_([](const void* c, const double* gamma, double* T_scratch, cudaStream_t stream) {
              (*static_cast<const F*>(c))(gamma, T_scratch, stream);
          }) {}
    void operator()(const double* gamma, double* T_scratch, cudaStream_t stream) const {
        call_(callable_, gamma, T_scratch, stream);
    }

private:
    const void* callable_;
    void (*call_)(const void*, const double*, double*, cudaStream_t);
};

// After a plan pass: the objective, the gradient (and the targets and
// balance sums of a relaxed problem) from the sums in T_scratch, read with
// one wait. host_partials: objective partials in slots [0, 256), squared
// gradient partials in [256, 512); one slot per block.
// (sinkhorn_splr_kernel.cu)
void finish_objective_gradient(const double* gamma, const double* ab, double reg, int n, int m, bool with_gnorm,
                               double* grad, double& objfn, double& gnorm, double* T_scratch, double* host_partials,
                               cudaStream_t stream, const SplrMarginalTerms& terms);

// The line-search trial of launch_line_search_computation_with_gnorm_for
// with its plan pass from plan_pass: the trial iterate, the plan pass at it,
// the gradient, objective and derivative pass, the gradient norm; waits for
// the stream. (line_search_kernel.cu)
void line_search_trial_with_gnorm(const double* gamma_prev, const double* direc, double step, const double* ab,
                                  double reg, int n, int m, double* gamma, double* grad, double& objfn, double& dg,
                                  double& gnorm, double* T_scratch, double* host_partials, cudaStream_t stream,
                                  const SplrMarginalTerms& terms, const PlanPassRef& plan_pass);

// A selected pattern made into the sorted sparse Hessian: the first Ks
// entries of Hflatind hold the selected plan entries' indices i * mk + j
// (their values in val); they become flat positions, the Hsize = n + mk
// diagonal entries follow, and the Ks + Hsize pairs are sorted by position.
// Queued, no wait. (sinkhorn_splr_kernel.cu)
void queue_pattern_assembly(const double* Trowsums, const double* Tcolsums, double shift, int n, int mk, int Ks,
                            double reg, const SplrMarginalTerms& terms, double* val, long long* Hflatind,
                            cudaStream_t stream);

// Device scratch queue_pattern_assembly and the CSR conversion borrow.
size_t pattern_assembly_scratch_bytes(int n, int mk, int Ks);

}  // namespace velmora::kernels
