// The Sinkhorn candidate of the SPLR solver: sweeps on a second host thread
// and stream, beside the driver's quasi-Newton step, from the driver's beta.
// What the thread throws is kept and thrown again on the driver's thread
// after the join.
#include <cstddef>
#include <exception>
#include <utility>

#include "platform/check.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr.h"
#include "sinkhorn_splr_kernel.h"
#include "utils.h"

using velmora::ProfileRange;

namespace {

constexpr int kMaxSignalledSweeps = 1000;

// The exact update of a relaxed side from its balanced one x (n entries at
// offsets c): the balanced update damped by lambda / (lambda + reg). A held
// side keeps x.
void damp_side(double* x, const double* c, double lambda, double reg, int n, cudaStream_t stream) {
    if (velmora::holds_exactly(lambda)) return;
    compute_damped_update(x, c, lambda / (lambda + reg), x, n, stream);
}

}  // namespace

void SPLRSolver::start_candidate(int candidate_sinkhorn_iter) { start_candidate(candidate_sinkhorn_iter, nullptr); }

// Thread safety of a candidate from the stored plan: it reads gamma_ref and
// Tref, which only the driver's exact evaluations write (each store is
// followed by the copy of gamma to gamma_ref), and from start_candidate to
// join_candidate the driver makes none: it factorises and solves on
// chol.stream and copies gamma and grad to gamma_prev and grad_prev. Both
// were written on the driver's stream before driver_ready, which the
// candidate's stream waits for. The factors go to the candidate's own
// scratch, not to the line search's.
void SPLRSolver::start_candidate(int candidate_sinkhorn_iter, const StoredPlan* stored) {
    ProfileRange range("compute_sinkhorn_iterate");
    candidate_from_stored_ = stored != nullptr && n > 0 && m > 0;
    if (candidate_from_stored_) candidate_plan_ = StoredPlan{stored->gamma_ref, stored->Tref, candidate_scratch_};
    // The candidate starts from the current beta with its exact alpha. beta
    // is copied first so that the candidate has a defined beta even when it
    // is stopped before its first sweep. beta comes from the driver's stream.
    CUDA_CHECK(cudaEventRecord(driver_ready, cudaStreamPerThread));
    CUDA_CHECK(cudaStreamWaitEvent(sinkhorn_stream, driver_ready, 0));
    CUDA_CHECK(cudaMemcpyAsync(gamma_sinkhorn + n, beta, static_cast<size_t>(m) * sizeof(double),
                               cudaMemcpyDeviceToDevice, sinkhorn_stream));
    candidate_alpha_update();
    candidate_error_ = nullptr;
    if (candidate_sinkhorn_iter < 0) {
        sinkhorn_stop.store(false);
        sinkhorn_thread = std::thread(&SPLRSolver::sinkhorn_loop_signal, this);
    } else {
        sinkhorn_thread = std::thread(&SPLRSolver::sinkhorn_loop_fixed, this, candidate_sinkhorn_iter);
    }
}

void SPLRSolver::join_candidate() {
    if (sinkhorn_thread.joinable()) sinkhorn_thread.join();
    if (candidate_error_) std::rethrow_exception(std::exchange(candidate_error_, nullptr));
}

void SPLRSolver::stop_candidate() noexcept {
    sinkhorn_stop.store(true);
    if (sinkhorn_thread.joinable()) {
        sinkhorn_thread.join();
        CUDA_CHECK_NOTHROW(cudaStreamSynchronize(sinkhorn_stream));
    }
    candidate_error_ = nullptr;
}

// The balanced half-update from the stored plan, while the candidate has
// stayed within its reach; the first refusal ends that for this candidate.
bool SPLRSolver::candidate_update_from_stored(bool columns) {
    if (!candidate_from_stored_) return false;
    candidate_from_stored_ =
        launch_sinkhorn_update_from_stored_for(gamma_sinkhorn, M, ab, reg, n, m, columns, candidate_plan_,
                                               candidate_scratch_ + n + m, sinkhorn_partials, sinkhorn_stream,
                                               candidate_terms);
    if (candidate_from_stored_) ++candidate_stored_updates;
    return candidate_from_stored_;
}

void SPLRSolver::candidate_alpha_update() {
    if (!candidate_update_from_stored(false))
        optimal_alpha(gamma_sinkhorn + n, gamma_sinkhorn, sinkhorn_stream);
    if (relaxed())
        damp_side(gamma_sinkhorn, candidate_terms.offsets, candidate_terms.lambda_a, reg, n, sinkhorn_stream);
}

void SPLRSolver::candidate_sweep() {
    if (!candidate_update_from_stored(true))
        optimal_beta(gamma_sinkhorn, gamma_sinkhorn + n, sinkhorn_stream);
    if (relaxed())
        damp_side(gamma_sinkhorn + n, candidate_terms.offsets + n, candidate_terms.lambda_b, reg, m, sinkhorn_stream);
    candidate_alpha_update();
}

// Normalise (a balanced dual) and evaluate the candidate. It has its own
// partials area and targets: in the fixed mode this may run while the
// driver's low-rank correction reduces.
void SPLRSolver::candidate_finish() {
    if (!relaxed()) shift_gamma(gamma_sinkhorn, n, m, sinkhorn_stream);
    if (candidate_from_stored_ &&
        launch_T_objfn_grad_from_stored_for(gamma_sinkhorn, M, ab, reg, n, m, grad_sinkhorn, objfn_bcd, gnorm_bcd,
                                            T_scratch, candidate_plan_, sinkhorn_partials, sinkhorn_stream,
                                            candidate_terms)) {
        ++candidate_stored_evaluations;
        return;
    }
    evaluate_at(gamma_sinkhorn, /*store_T=*/false, /*with_gnorm=*/true, grad_sinkhorn, objfn_bcd, gnorm_bcd, T_scratch,
                sinkhorn_partials, sinkhorn_stream, candidate_terms);
}

template <typename Body>
void SPLRSolver::run_candidate(Body body) noexcept {
    try {
        // A new host thread starts on device 0: work on the caller's device.
        CUDA_CHECK(cudaSetDevice(device));
        body();
    } catch (...) {
        candidate_error_ = std::current_exception();
    }
}

// At least one sweep, however soon the driver signals: a candidate of no
// sweeps (the driver's beta with its exact alpha) can win every ranking near
// the precision limit and hold the run there until it stalls.
void SPLRSolver::sinkhorn_loop_signal() {
    run_candidate([this] {
        for (int i = 0; i == 0 || (!sinkhorn_stop.load() && i < kMaxSignalledSweeps); ++i) {
            candidate_sweep();
            CUDA_CHECK(cudaStreamSynchronize(sinkhorn_stream));
        }
        candidate_finish();
    });
}

void SPLRSolver::sinkhorn_loop_fixed(int sweeps) {
    run_candidate([this, sweeps] {
        for (int i = 0; i < sweeps; ++i) candidate_sweep();
        candidate_finish();
    });
}
