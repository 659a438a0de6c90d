// The SPLR solver object: its buffers, stream and events, made in the
// constructor and owned by it (sinkhorn_splr.h), and its teardown.
#include "sinkhorn_splr.h"

#include <cstddef>

#include "core/device_memory.h"
#include "core/staging.h"
#include "platform/check.h"
#include "utils.h"

using velmora::ProfileRange;

namespace {

size_t dual_length(int n, int m) { return static_cast<size_t>(n) + static_cast<size_t>(m); }  // n + m
size_t plan_length(int n, int m) { return static_cast<size_t>(n) * static_cast<size_t>(m); }  // n * m
// n + mk: the free dual entries.
size_t free_length(int n, int m, const SplrMarginalTerms& r) {
    return static_cast<size_t>(n) + static_cast<size_t>(splr_kept_columns(m, r));
}

}  // namespace

SPLRSolver::SPLRSolver(const double* M_in, const double* a, const double* b, double reg_in, int n_in, int m_in,
                       size_t K_in, bool inputs_on_device, double* plan_on_device, const SplrMarginalTerms& relaxation)
    : SPLRSolver(M_in, a, b, reg_in, n_in, m_in, K_in, inputs_on_device, plan_on_device, relaxation, true) {}

SPLRSolver::SPLRSolver(const PointClouds& clouds, const double* a, const double* b, double reg_in, size_t K_in,
                       const SplrMarginalTerms& relaxation)
    : SPLRSolver(nullptr, a, b, reg_in, clouds.n, clouds.m, K_in, /*inputs_on_device=*/true, nullptr, relaxation,
                 false) {
    online_ = true;
    clouds_ = clouds;
}

SPLRSolver::SPLRSolver(const double* M_in, const double* a, const double* b, double reg_in, int n_in, int m_in,
                       size_t K_in, bool inputs_on_device, double* plan_on_device, const SplrMarginalTerms& relaxation,
                       bool store_plan)
    // The owners, in the order of their declaration: n + m long dual vectors,
    // Hsize long gradients, two Hsize x 2 blocks, the pattern (K + Hsize
    // entries, Hsize + 1 row pointers), the sums, the plan entries.
    : M_store_(inputs_on_device ? 0 : plan_length(n_in, m_in)),
      ab_store_(dual_length(n_in, m_in)),
      log_ab_store_(dual_length(n_in, m_in)),
      gamma_store_(dual_length(n_in, m_in)),
      gamma_prev_store_(dual_length(n_in, m_in)),
      gamma_best_store_(dual_length(n_in, m_in)),
      gamma_sinkhorn_store_(dual_length(n_in, m_in)),
      grad_sinkhorn_store_(free_length(n_in, m_in, relaxation)),
      grad_prev_store_(free_length(n_in, m_in, relaxation)),
      rhs_store_(2 * free_length(n_in, m_in, relaxation)),
      sol_store_(2 * free_length(n_in, m_in, relaxation)),
      s_vec_store_(free_length(n_in, m_in, relaxation)),
      csr_val_store_(K_in + free_length(n_in, m_in, relaxation)),
      Hflatind_store_(K_in + free_length(n_in, m_in, relaxation)),
      csr_colind_store_(K_in + free_length(n_in, m_in, relaxation)),
      csr_rowptr_store_(free_length(n_in, m_in, relaxation) + 1),
      T_scratch_store_(dual_length(n_in, m_in)),
      Tvalues_store_(plan_on_device != nullptr || !store_plan ? 0 : plan_length(n_in, m_in)),
      targets_store_(relaxation.relaxed() ? dual_length(n_in, m_in) : 0),
      candidate_targets_store_(relaxation.relaxed() ? dual_length(n_in, m_in) : 0),
      candidate_scratch_store_(3 * dual_length(n_in, m_in)),
      host_partials_store_(kHostPartials),
      sinkhorn_partials_store_(kSinkhornPartials),
      sinkhorn_stream_store_(cudaStreamNonBlocking),
      driver_ready_store_(cudaEventDisableTiming),
      direc_ready_store_(cudaEventDisableTiming),
      n(n_in),
      m(m_in),
      nm(plan_length(n_in, m_in)),
      Te(static_cast<size_t>(n_in) * static_cast<size_t>(splr_kept_columns(m_in, relaxation))),
      Hsize(free_length(n_in, m_in, relaxation)),
      K(K_in),
      reg(reg_in),
      device(0),
      M(M_in),
      M_owned(M_store_.get()),
      ab(ab_store_.get()),
      log_ab(log_ab_store_.get()),
      gamma(gamma_store_.get()),
      gamma_prev(gamma_prev_store_.get()),
      gamma_best(gamma_best_store_.get()),
      sinkhorn_stream(sinkhorn_stream_store_.get()),
      gamma_sinkhorn(gamma_sinkhorn_store_.get()),
      grad_sinkhorn(grad_sinkhorn_store_.get()),
      alpha(gamma),
      beta(gamma + n_in),
      grad(rhs_store_.get()),
      grad_prev(grad_prev_store_.get()),
      rhs(rhs_store_.get()),
      sol(sol_store_.get()),
      direc(sol),
      y_vec(rhs + Hsize),
      s_vec(s_vec_store_.get()),
      sol_y(sol + Hsize),
      csr_val(csr_val_store_.get()),
      Hflatind(Hflatind_store_.get()),
      csr_colind(csr_colind_store_.get()),
      csr_rowptr(csr_rowptr_store_.get()),
      T_scratch(T_scratch_store_.get()),
      Tvalues(plan_on_device != nullptr ? plan_on_device : Tvalues_store_.get()),
      Tvalues_owned(Tvalues_store_.get()),
      host_partials(host_partials_store_.get()),
      sinkhorn_partials(sinkhorn_partials_store_.get()),
      driver_ready(driver_ready_store_.get()),
      direc_ready(direc_ready_store_.get()),
      candidate_scratch_(candidate_scratch_store_.get()) {
    if (relaxation.relaxed()) {
        terms = SplrMarginalTerms{relaxation.offsets, relaxation.lambda_a, relaxation.lambda_b, targets_store_.get()};
        candidate_terms = terms;
        candidate_terms.targets = candidate_targets_store_.get();
    }
    ProfileRange range("SPLRSolver");
    CUDA_CHECK(cudaGetDevice(&device));
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    // The host's dual updates read their output's old content as a hint (the
    // shift of a one-pass sum): defined content keeps runs reproducible.
    CUDA_CHECK(cudaMemset(gamma_sinkhorn, 0, total * sizeof(double)));
    if (!inputs_on_device) {
        velmora::copy_to_device_staged(M_owned, M_in, nm * sizeof(double), cudaStreamPerThread);
        M = M_owned;
    }
    const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpyAsync(ab, a, N * sizeof(double), kind, cudaStreamPerThread));
    CUDA_CHECK(cudaMemcpyAsync(ab + N, b, Mc * sizeof(double), kind, cudaStreamPerThread));
    compute_log_vector_cuda(ab, log_ab, static_cast<int>(total), cudaStreamPerThread);
    CUDA_CHECK(cudaMemsetAsync(grad_prev, 0, Hsize * sizeof(double), cudaStreamPerThread));
}

SPLRSolver::~SPLRSolver() {
    ProfileRange range("~SPLRSolver");
    // Nothing may be freed while the candidate still uses it: join the
    // thread (never joinable on the normal path) and wait for its stream.
    // chol, destroyed next, waits for its own stream; the owners go last.
    stop_candidate();
}
