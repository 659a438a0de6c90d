// The SPLR driver: cuda_sinkhorn_splr, the iteration it shares with the
// problem object (splr_iterate), and the reports. The solver object, the
// search direction and the candidate thread are in splr_solver.cpp,
// splr_direction.cpp and splr_candidate.cpp.
//
// Streams: the driver's own work runs on the per-thread default stream, the
// sparse solve and its follow-up kernels on chol.stream, the candidate on
// sinkhorn_stream; the two workers' streams are non-blocking. Events order
// them where one needs another's results: the solve and the candidate wait
// for driver_ready (the CSR arrays, the right-hand sides, beta), the line
// search waits for direc_ready (the direction). Copies are asynchronous, on
// the stream that owns the data.
#include "sinkhorn_splr.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <string>

#include "core/cost_shift.h"
#include "core/device_memory.h"
#include "core/line_search.h"
#include "core/splr_report.h"
#include "core/splr_translation.h"
#include "core/staging.h"
#include "device_scratch.h"
#include "interrupt.h"
#include "line_search_kernel.h"
#include "low_rank_kernel.h"
#include "platform/check.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "splr_online_kernel.h"
#include "solvers.h"
#include "utils.h"

using velmora::ProfileRange;
using velmora::splr::kBar;
using velmora::splr::kClosingRule;
using velmora::splr::PhaseClock;
using velmora::splr::rule;

namespace {

// Rounding bound of the change of an evaluated objective
// reg * sum(T) - <gamma, ab> between nearby iterates, in units of DBL_EPSILON
// times its scale |f| + 2 ||gamma|| ||ab|| (which bounds reg * sum(T) and
// sum |gamma_k ab_k|). Measured changes at the precision limit stay within
// about 1.3 of these units; 4 leaves a margin, and a run that never comes
// near the limit never sees a change this small.
constexpr double kObjectiveNoiseUlps = 4.0;
// A run whose line searches can no longer resolve the objective ends when
// that many such iterations pass without the gradient norm halving. Progress
// near the limit comes in bursts, often 50 to 100 iterations apart; at the
// limit itself such iterations cost one or two evaluations each.
constexpr int kStallIterations = 150;
constexpr double kLargestDouble = 1.7976931348623157e308;

// Joins the candidate when an exception leaves the iteration between its
// start and its join: a joinable thread must not be destroyed, nor what it
// uses freed under it.
class CandidateGuard {
public:
    explicit CandidateGuard(SPLRSolver& s) : s_(s) {}
    ~CandidateGuard() { s_.stop_candidate(); }
    CandidateGuard(const CandidateGuard&) = delete;
    CandidateGuard& operator=(const CandidateGuard&) = delete;

private:
    SPLRSolver& s_;
};

size_t clamp_count(size_t count, size_t K) {
    count = std::min(K, count);
    return count == 0 ? 1 : count;
}

}  // namespace

// Entries the sparse Hessian pattern can hold off the diagonal. The CSR
// arrays are indexed in 32 bit: the pattern holds at most INT_MAX entries,
// diagonal included.
size_t splr_pattern_capacity(int n, int m, double density_hi) { return splr_pattern_capacity_of(n, m - 1, density_hi); }

size_t splr_pattern_capacity_of(int n, int mk, double density_hi) {
    const size_t Hsize = static_cast<size_t>(n) + static_cast<size_t>(mk);
    const size_t K_limit = static_cast<size_t>(INT_MAX) - Hsize;
    const size_t K = static_cast<size_t>((static_cast<double>(n) * density_hi) * static_cast<double>(mk));
    return std::min(K == 0 ? size_t{1} : K, K_limit);
}

void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device, SplrRunInfo* info) {
    // Where host memory is device memory, M is read and the plan written in
    // place, without staged copies.
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    outputs_on_device = outputs_on_device || velmora::kHostPointersAreDevicePointers;
    const size_t total = static_cast<size_t>(n) + static_cast<size_t>(m);
    const size_t K = splr_pattern_capacity(n, m, splr_density(density_max));

    SPLRSolver s(M, a, b, reg, n, m, K, inputs_on_device, outputs_on_device ? P : nullptr);
    // Costs far from zero against reg: the run works with them shifted (in
    // the staged copy when there is one).
    const velmora::CostShift cost_shift(s.M, n, m, reg, cudaStreamPerThread, s.M_owned);
    s.M = cost_shift.costs();
    const cudaStream_t stream = cudaStreamPerThread;

    {
        ProfileRange range("init_dual");
        if (x0 != nullptr) {
            CUDA_CHECK(cudaMemcpyAsync(s.gamma, x0, total * sizeof(double),
                                       inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, stream));
            shift_gamma(s.gamma, n, m, stream);
            if (cost_shift.active()) {
                cost_shift.to_shifted(s.alpha, s.beta, stream);
                shift_gamma(s.gamma, n, m, stream);
            }
        } else {
            splr_start_from_zero(s);
        }
    }
    const SplrRunOptions options{density_max, shift_max, sparsity_pattern_cycle, candidate_sinkhorn_iter, verbose};
    splr_iterate(s, max_iter, tol, -1.0, options, niter, info, nullptr);

    {
        ProfileRange range("output_result");
        if (P != nullptr) {
            if (outputs_on_device) {
                compute_transport_plan(s.M, s.alpha, s.beta, P, reg, n, m);
            } else {
                // On the legacy default stream, like the plan kernel.
                compute_transport_plan(s.M, s.alpha, s.beta, s.Tvalues, reg, n, m);
                velmora::copy_to_host_staged(P, s.Tvalues, s.nm * sizeof(double), nullptr);
            }
        }
        if (cost_shift.active()) {
            // The plan is the shifted problem's; the dual is given in the
            // units of M, its last entry 0 as always. The plan kernel is
            // done with gamma first.
            CUDA_CHECK(cudaStreamSynchronize(nullptr));
            cost_shift.to_original(s.alpha, s.beta, stream);
            shift_gamma(s.gamma, n, m, stream);
        }
        if (dual != nullptr)
            CUDA_CHECK(cudaMemcpyAsync(dual, s.gamma, total * sizeof(double),
                                       outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost, stream));
    }
    CUDA_CHECK(cudaDeviceSynchronize());
}

double splr_density(double density_max) {
    // NaN options would make the pattern size an undefined conversion.
    if (std::isnan(density_max)) density_max = 0.0;
    return std::min(std::max(density_max, 0.0), 1.0);
}

void splr_start_from_zero(SPLRSolver& s) {
    const cudaStream_t stream = cudaStreamPerThread;
    const size_t total = static_cast<size_t>(s.n) + static_cast<size_t>(s.m);
    CUDA_CHECK(cudaMemsetAsync(s.gamma, 0, total * sizeof(double), stream));
    s.optimal_alpha(s.beta, s.alpha, stream);
    const double lambda_a = s.terms.lambda_a;
    if (s.relaxed() && !velmora::holds_exactly(lambda_a))
        compute_damped_update(s.alpha, s.terms.offsets, lambda_a / (lambda_a + s.reg), s.alpha, s.n, stream);
}

namespace {

// ||sums - targets|| over the rows plus the same over the columns, the
// targets being the weights of a balanced problem. gap: n + m scratch.
double marginal_error(SPLRSolver& s, double* gap, cudaStream_t stream) {
    const int n = s.n, m = s.m;
    const double* targets = s.relaxed() ? s.terms.targets : s.ab;
    compute_axpy_cuda(targets, s.T_scratch, -1.0, gap, n + m, stream);
    return compute_l2_norm_cuda(gap, s.host_partials, n, stream) +
           compute_l2_norm_cuda(gap + n, s.host_partials, m, stream);
}

}  // namespace

double splr_full_error(SPLRSolver& s) {
    const cudaStream_t stream = cudaStreamPerThread;
    const velmora::DeviceArray<double> gap(static_cast<size_t>(s.n) + static_cast<size_t>(s.m));
    double objective = 0.0, gnorm = 0.0;
    s.evaluate_at(s.gamma, /*store_T=*/false, /*with_gnorm=*/false, s.grad, objective, gnorm, s.T_scratch,
                  s.host_partials, stream, s.terms);
    return marginal_error(s, gap.get(), stream);
}

void splr_iterate(SPLRSolver& s, int max_iter, double tol, double full_tol, const SplrRunOptions& options, int* niter,
                  SplrRunInfo* info, double* full_error) {
    using Outcome = velmora::splr::LineSearchResult::Outcome;
    const int n = s.n, m = s.m, verbose = options.verbose, candidate_sinkhorn_iter = options.candidate_sinkhorn_iter;
    const double reg = s.reg;
    double shift_max = options.shift_max;
    if (std::isnan(shift_max)) shift_max = 0.0;
    // The front-ends reject a cycle below 1; a direct caller gets 1 rather
    // than a division by zero.
    const int sparsity_pattern_cycle = std::max(options.sparsity_pattern_cycle, 1);
    const double density_hi = splr_density(options.density_max);
    const double density_lo = 0.01 * density_hi;
    double density_cur = 0.1 * density_hi;

    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    const size_t Hsize = s.Hsize;
    // A relaxed run steps exactly along the mass direction at every iterate
    // it accepts (core/splr_translation.h), on the balance sums that each of
    // the driver's evaluations reads back with its own wait.
    const bool mass_step = s.relaxed() && s.mass_step;
    double balance[kSplrBalanceSums] = {};
    SplrMarginalTerms terms = s.terms;
    if (mass_step) terms.balance = balance;
    const int mk = splr_kept_columns(m, terms);
    const size_t K = s.K;
    // Library scratch of the sparse Hessian, once for the whole solve.
    // (The dense selection's scratch grows with n * m; the online one's
    // leases grow the scope as they need.)
    const velmora::ScratchScope hessian_scratch(
        s.online() ? 0 : sparse_hessian_scratch_bytes_for(n, m, static_cast<int>(K), terms));
    const cudaStream_t stream = cudaStreamPerThread;
    const int hsize = static_cast<int>(Hsize);
    CUDA_CHECK(cudaMemsetAsync(s.gamma_prev, 0, total * sizeof(double), stream));

    // ||T 1 - t_a|| + ||T^T 1 - t_b|| from the sums (and the targets) the
    // last evaluation left in T_scratch, when a full_tol asks for it.
    const bool full_test = full_tol >= 0.0 || full_error != nullptr;
    const velmora::DeviceArray<double> marginal_gap(full_test ? total : 0);
    auto evaluated_error = [&] { return marginal_error(s, marginal_gap.get(), stream); };
    double error = -1.0;
    // After the buffers above, so that it joins before they go.
    const CandidateGuard candidate_guard(s);

    // Slots of host_partials beyond those the launchers use ([0, 768)): a
    // reduction queued here is read after the wait of the next launcher on
    // the same stream, instead of after a wait of its own.
    double* const pending = s.host_partials + 768;
    static_assert(SPLRSolver::kHostPartials >= 768 + 256, "host_partials holds the pending slots");
    static_assert(SPLRSolver::kHostPartials >= kSplrBalanceOffset + kSplrBalanceSlots && kSplrBalanceOffset >= 1024,
                  "host_partials holds the balance slots after the pending ones");

    // Trials from the stored plan: the iterate its entries are of, and the
    // factors of a trial. stored_at_ref says whether Tvalues holds the plan
    // at gamma_ref.
    // Online costs keep no plan entries: their trials are all exact, and a
    // new pattern is found by passes of its own.
    const bool keeps_plan = !s.online();
    const bool from_stored = keeps_plan && options.stored_plan_trials && mk > 0;
    const velmora::DeviceArray<double> gamma_ref(from_stored ? total : 0), stored_scale(from_stored ? total : 0);
    bool stored_at_ref = false;
    auto note_stored = [&] {
        if (!from_stored) return;
        CUDA_CHECK(cudaMemcpyAsync(gamma_ref.get(), s.gamma, total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        stored_at_ref = true;
    };
    long long stored_trials = 0;
    const long long candidate_updates_before = s.candidate_stored_updates;
    const long long candidate_evaluations_before = s.candidate_stored_evaluations;

    double objfn = 0.0, gnorm = 0.0;
    auto objective_is_finite = [&] { return std::fabs(objfn) <= kLargestDouble; };
    auto evaluate = [&](bool store_T) {
        ProfileRange range("dual_T_objfn_grad");
        store_T = store_T && keeps_plan;
        s.evaluate_at(s.gamma, store_T, true, s.grad, objfn, gnorm, s.T_scratch, s.host_partials, stream, terms);
        if (store_T) note_stored();
    };
    // The accepted iterate, just evaluated (its sums in T_scratch, its
    // balance sums read), moved to the minimum of the objective along the
    // mass direction. Its plan entries and sums stay those evaluated; the
    // targets, the gradient, objfn and gnorm become the new iterate's. The
    // quasi-Newton pair of the next iteration takes this move as part of the
    // step: s and y are differences of iterates and of gradients, and the
    // secant condition holds for the whole move, not for the line search's
    // share alone.
    auto translate = [&] {
        if (!mass_step || !objective_is_finite()) return;
        const velmora::splr::MassTranslation t =
            velmora::splr::mass_translation(balance, terms.lambda_a, terms.lambda_b);
        if (t.k == 0.0 || !std::isfinite(t.objective_change)) return;
        ProfileRange range("mass_translation");
        launch_relaxed_translation(s.gamma, s.T_scratch, t.k, t.scale_a, t.scale_b, n, m, terms.targets, s.grad,
                                   stream);
        objfn += t.objective_change;
        gnorm = std::sqrt(t.gradient_squares);
    };
    evaluate(true);
    // A run of no iterations returns its start as it is.
    if (max_iter > 0) translate();
    const double gnorm_init = gnorm;
    const double ab_norm = compute_l2_norm_cuda(s.ab, s.host_partials, static_cast<int>(total), stream);

    // The iterate with the smallest gradient norm so far (returned by a run
    // that stalls), and the progress test of the stall rule.
    double gnorm_best = gnorm;
    CUDA_CHECK(cudaMemcpyAsync(s.gamma_best, s.gamma, total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
    double gnorm_progress = gnorm;
    int unresolved_iterations = 0;
    int rounding_steps = 0;
    long long rounding_decisions = 0;
    long long evaluations = 0;
    bool stalled = false;

    size_t nnz = 0;
    auto build_sparse_hessian = [&](bool reuse_pattern) {
        ProfileRange range("dual_sphess");
        const double shift = std::min(shift_max, gnorm) * reg;
        const double density = std::min(std::max(density_cur, 0.0), 1.0);
        const size_t K_cur = clamp_count(static_cast<size_t>(static_cast<double>(s.Te) * density), s.K);
        s.sparse_hessian(shift, static_cast<int>(K_cur), reuse_pattern, stream, terms);
        // With m = 1 (balanced) there are no off-diagonal entries to keep.
        nnz = static_cast<size_t>(kept_offdiagonal_count_of(static_cast<int>(K_cur), n, mk)) + Hsize;
    };
    build_sparse_hessian(false);

    double step_prev = 1.0;
    double ys = 0.0, yy = 0.0;
    int iter = 0;
    PhaseClock phase(verbose >= 2);

    StopReason reason = StopReason::kMaxIter;
    double gnorm_finite = gnorm;  // that of the last iterate with a finite objective
    while (max_iter > 0) {
        if (verbose >= 1)
            std::cout << "iter = " << iter << ", objval = " << objfn << ", ||grad|| = " << gnorm << std::endl;
        phase.start();
        if (!objective_is_finite()) break;
        gnorm_finite = gnorm;
        if (full_test) error = evaluated_error();
        if (gnorm < tol || (full_tol >= 0.0 && error < full_tol)) {
            reason = StopReason::kConverged;
            break;
        }
        const double gnorm_old = gnorm;

        double gamma_norm = 0.0;  // of the line search's base point, which gamma is until then
        {
            ProfileRange range("compute_low_rank");
            compute_l2_norm_async(s.gamma, pending, hsize, stream);
            launch_low_rank(s.grad, s.grad_prev, s.gamma, s.gamma_prev, s.y_vec, s.s_vec, ys, yy, hsize,
                            s.host_partials, stream);
            gamma_norm = l2_norm_from_partials(pending, hsize);
        }
        phase.end("low_rank");

        const bool use_low_rank = iter != 0 && ys > 1e-6 * yy;
        const int cycle_pos = iter % sparsity_pattern_cycle;
        const bool analyze = cycle_pos == 0;
        const bool refresh_pattern = cycle_pos == sparsity_pattern_cycle - 1;
        const bool run_candidate = candidate_sinkhorn_iter != 0 && cycle_pos == 0;

        // The candidate may sweep from the stored plan: the driver stores
        // none until the join (see start_candidate).
        if (run_candidate) {
            const StoredPlan plan{gamma_ref.get(), s.Tvalues, nullptr};
            s.start_candidate(candidate_sinkhorn_iter, from_stored && stored_at_ref ? &plan : nullptr);
        }
        s.compute_search_direc(nnz, ys, use_low_rank, analyze, verbose);
        phase.end("search_direc");

        {
            ProfileRange range("save_history");
            CUDA_CHECK(
                cudaMemcpyAsync(s.gamma_prev, s.gamma, Hsize * sizeof(double), cudaMemcpyDeviceToDevice, stream));
            CUDA_CHECK(cudaMemcpyAsync(s.grad_prev, s.grad, Hsize * sizeof(double), cudaMemcpyDeviceToDevice, stream));
            s.join_candidate();
            // The line search reads the direction made on chol.stream.
            CUDA_CHECK(cudaStreamWaitEvent(stream, s.direc_ready, 0));
        }

        velmora::splr::LineSearchResult search;
        double trial_gnorm = 0.0;  // of the last trial's gradient
        double f_noise = 0.0;  // rounding bound of objective changes at this iterate
        {
            ProfileRange range("line_search_wolfe");
            const double f0 = objfn;
            f_noise = kObjectiveNoiseUlps * DBL_EPSILON * (std::fabs(objfn) + 2.0 * gamma_norm * ab_norm);
            // Each trial's wait also reads its gradient's norm: the
            // iteration's gnorm when the search ends on that trial.
            // A trial far from the stored plan's iterate is evaluated
            // exactly and stores its plan, the next trials' reference.
            auto trial = [&](double step, double& f, double& dg) {
                if (from_stored && stored_at_ref && !refresh_pattern &&
                    launch_line_search_from_stored_with_gnorm_for(
                        s.gamma_prev, s.direc, step, s.M, s.ab, reg, n, m, s.gamma, s.grad, f, dg, trial_gnorm,
                        s.T_scratch, StoredPlan{gamma_ref.get(), s.Tvalues, stored_scale.get()}, s.host_partials,
                        stream, terms)) {
                    ++stored_trials;
                    objfn = f;
                    return;
                }
                const bool store = keeps_plan && (refresh_pattern || from_stored);
                s.line_search_trial(step, store, f, dg, trial_gnorm, stream, terms);
                if (store) note_stored();
                objfn = f;
            };
            // The search's first trial is made ahead of it, so that its wait
            // also reads dg0. Wasted only for a direction that does not
            // descend: the search then evaluates nothing and the step is
            // recomputed below, overwriting all that the trial wrote.
            const double first_step = velmora::splr::initial_step(step_prev);
            double first_f = 0.0, first_dg = 0.0;
            compute_dot_prod_async(s.grad_prev, s.direc, pending, hsize, stream);
            trial(first_step, first_f, first_dg);
            const double dg0 = dot_prod_from_partials(pending, hsize);
            bool first_unread = true;
            search = velmora::splr::line_search_wolfe(
                f0, dg0, step_prev,
                [&](double step, double& f, double& dg) {
                    if (first_unread && step == first_step) {
                        first_unread = false;
                        f = first_f;
                        dg = first_dg;
                        objfn = f;
                        return;
                    }
                    first_unread = false;
                    trial(step, f, dg);
                },
                f_noise);
        }
        // A search that found no step where the objective no longer resolves
        // one ends on a tiny step; carried on, it would make every later
        // search start tiny too. The next one starts from the full step.
        step_prev = (search.outcome == Outcome::kNoStep && search.unresolved)
                        ? 1.0
                        : search.step;
        phase.end("line_search");

        if (search.recompute) {
            {
                ProfileRange range("update_gamma");
                compute_axpy_cuda(s.direc, s.gamma_prev, search.step, s.gamma, hsize, stream);
            }
            evaluate(refresh_pattern);
        } else {
            // The iterate is the last trial's.
            gnorm = trial_gnorm;
        }
        phase.end("grad");

        if (run_candidate) {
            double objfn_bcd, gnorm_bcd;
            {
                ProfileRange range("objfn_gnorm_bcd");
                objfn_bcd = s.objfn_bcd;
                gnorm_bcd = s.gnorm_bcd;
            }
            // Ties keep the quasi-Newton iterate; NaN never wins. Objectives
            // closer than their rounding cannot rank the two: then only a
            // smaller gradient norm wins.
            const bool unranked = std::fabs(objfn - objfn_bcd) < f_noise;
            if (unranked) ++rounding_decisions;
            const bool use_sinkhorn_iter =
                unranked ? gnorm_bcd < gnorm : objfn > objfn_bcd && gnorm_bcd < 10.0 * gnorm;
            if (verbose >= 2) {
                std::cout << rule("[sinkhorn] ") << std::endl;
                std::cout << kBar << "objfn = " << objfn << ", objfn_bcd = " << objfn_bcd << std::endl;
                std::cout << kBar << "gnorm = " << gnorm << ", gnorm_bcd = " << gnorm_bcd << std::endl;
                std::cout << kBar << "use_sinkhorn_iter = " << use_sinkhorn_iter << std::endl;
                std::cout << kClosingRule << std::endl;
            }
            if (use_sinkhorn_iter) {
                {
                    ProfileRange range("update_gamma_sinkhorn");
                    // The candidate's stream was synchronised by its evaluation.
                    CUDA_CHECK(cudaMemcpyAsync(s.gamma, s.gamma_sinkhorn, Hsize * sizeof(double),
                                               cudaMemcpyDeviceToDevice, stream));
                }
                evaluate(refresh_pattern);
            }
        }

        translate();

        if (refresh_pattern) {
            const double factor = (gnorm_init > gnorm_old && gnorm > gnorm_old) ? 1.1 : 0.99;
            density_cur = std::min(std::max(factor * density_cur, density_lo), density_hi);
        }
        build_sparse_hessian(!refresh_pattern);
        phase.end("sphess");

        if (verbose >= 2) {
            std::cout << rule("[lowrank]") << std::endl;
            std::cout << kBar << "ys = " << ys << ", yy = " << yy << std::endl;
            std::cout << kBar << "low_rank = " << use_low_rank << ", analyze = " << analyze
                      << ", update = " << refresh_pattern << std::endl;
            std::cout << kClosingRule << std::endl;
            std::cout << rule("[timing]") << std::endl;
            std::cout << kBar << "low_rank = " << phase("low_rank") << ", search_direc = " << phase("search_direc")
                      << std::endl;
            std::cout << kBar << "line_search = " << phase("line_search") << std::endl;
            std::cout << kBar << "grad = " << phase("grad") << ", sphess = " << phase("sphess") << std::endl;
            std::cout << kClosingRule << std::endl;
            std::cout << std::endl;
        }

        // Stall rule. Near the optimum the line search judges steps by their
        // derivatives alone; when even those no longer bring the gradient
        // norm down, the iterate is as good as double precision makes it.
        if (gnorm < gnorm_best) {
            gnorm_best = gnorm;
            CUDA_CHECK(
                cudaMemcpyAsync(s.gamma_best, s.gamma, total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        }
        if (search.outcome == Outcome::kApproximateWolfe || search.outcome == Outcome::kSecant) ++rounding_steps;
        rounding_decisions += search.rounding_trials;
        evaluations += search.evaluations + (search.recompute ? 1 : 0);
        if (gnorm <= 0.5 * gnorm_progress) {
            gnorm_progress = gnorm;
            unresolved_iterations = 0;
        } else if (search.unresolved && ++unresolved_iterations >= kStallIterations && gnorm >= tol) {
            stalled = true;
        }

        ++iter;
        *niter = iter;
        if (stalled) {
            if (verbose >= 1)
                std::cout << "stalled: the objective no longer resolves a step, ||grad|| = " << gnorm_best
                          << " (tol " << tol << ")" << std::endl;
            reason = StopReason::kStalled;
            break;
        }
        if (iter == max_iter) break;
        if (velmora::interrupt_requested()) {
            reason = StopReason::kInterrupted;
            break;
        }
    }

    // A run that met a non-finite objective returns the last iterate that
    // had a finite one: the line search's base point (the initial point has
    // no predecessor).
    // It says so through its info.
    if (!objective_is_finite()) {
        if (iter > 0)
            CUDA_CHECK(
                cudaMemcpyAsync(s.gamma, s.gamma_prev, Hsize * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        reason = StopReason::kNonFiniteObjective;
        stalled = false;
        gnorm = gnorm_finite;
    }
    // A run that stalled returns the best iterate it met.
    bool restored_best = false;
    if (stalled && gnorm_best < gnorm) {
        restored_best = true;
        CUDA_CHECK(cudaMemcpyAsync(s.gamma, s.gamma_best, total * sizeof(double), cudaMemcpyDeviceToDevice, stream));
        gnorm = gnorm_best;
    }
    if (info != nullptr) {
        info->reason = reason;
        info->non_finite_iteration = reason == StopReason::kNonFiniteObjective ? iter : 0;
        info->stalled = stalled;
        info->gnorm = gnorm;
        info->rounding_steps = rounding_steps;
        info->rounding_decisions = rounding_decisions;
        info->evaluations = evaluations;
        info->stored_plan_trials = stored_trials;
        info->stored_candidate_updates = s.candidate_stored_updates - candidate_updates_before;
        info->stored_candidate_evaluations = s.candidate_stored_evaluations - candidate_evaluations_before;
    }

    if (full_error != nullptr) {
        // T_scratch holds the sums of the returned iterate unless the run
        // went back to an earlier one, or the loop ended since its last
        // evaluation.
        const bool current = reason != StopReason::kNonFiniteObjective && !(stalled && restored_best);
        *full_error = current ? evaluated_error() : -1.0;
    }
}

namespace {

// What an SPLRSolver holds besides any n x m buffer: its dual vectors, sums,
// gradients, right-hand sides and the candidate's scratch; the pattern's CSR
// arrays, and as much again for the selection's buffers and the factor
// (whose fill-in is only known after analysis).
size_t splr_solver_bytes(size_t total, size_t Hsize, size_t K) {
    return (10 * total + 7 * Hsize) * sizeof(double) +
           2 * (K + Hsize) * (sizeof(double) + sizeof(long long) + sizeof(int));
}

}  // namespace

size_t sinkhorn_splr_device_bytes(int n, int m, double density_max, bool inputs_on_device) {
    // Front-ends pass inputs and outputs in the same memory.
    inputs_on_device = inputs_on_device || velmora::kHostPointersAreDevicePointers;
    const bool outputs_on_device = inputs_on_device;
    const double density_hi = std::isnan(density_max) ? 0.0 : std::min(std::max(density_max, 0.0), 1.0);
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc, Hsize = total - 1;
    const size_t K = splr_pattern_capacity(n, m, density_hi);
    size_t bytes = splr_solver_bytes(total, Hsize, K);
    // The stored plan entries live in the caller's plan when it is device
    // memory; otherwise in a buffer of n * m that also stages the plan.
    if (!outputs_on_device) bytes += N * Mc * sizeof(double);
    if (!inputs_on_device) bytes += N * Mc * sizeof(double);
    bytes += (N + 2 * Mc) * sizeof(double);  // the cost shift's minima and column ranges
    return bytes;
}

size_t splr_online_device_bytes(int n, int m, double density_max, bool relaxed) {
    // The counts ask only whether the problem is relaxed, not for its offsets.
    static const double kSomeOffsets = 0.0;
    SplrMarginalTerms terms;
    if (relaxed) terms.offsets = &kSomeOffsets;
    const int mk = splr_kept_columns(m, terms);
    const size_t N = static_cast<size_t>(n), Mc = static_cast<size_t>(m), total = N + Mc;
    const size_t Hsize = N + static_cast<size_t>(mk);
    const size_t K = splr_pattern_capacity_of(n, mk, splr_density(density_max));
    // As for dense costs, with no n * m term; then the selection's passes.
    size_t bytes = splr_solver_bytes(total, Hsize, K);
    if (relaxed) bytes += 2 * total * sizeof(double);  // the targets of the driver and the candidate
    bytes += sparse_hessian_online_bytes_for(n, m, static_cast<int>(std::min<size_t>(K, INT32_MAX)), terms);
    return bytes;
}
