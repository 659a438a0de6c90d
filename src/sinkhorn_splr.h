// The SPLR solver: a quasi-Newton method on the entropic dual whose Hessian
// model is sparse (diagonal plus the largest plan entries, refreshed every few
// iterations) plus a rank-two correction from the last step, with a
// strong-Wolfe line search and Sinkhorn sweeps on a second host thread as a
// competing candidate. The core entry is cuda_sinkhorn_splr (solvers.h); this
// header exposes the solver object for the driver and the tests.
//
// Reduced dual: the last entry of beta is held at 0, so the gradient, the
// direction and the sparse Hessian have Hsize = n + m - 1 entries or rows.
// A relaxed problem (a finite lambda on either side, SplrMarginalTerms) has
// no shift invariance: its full dual is free, Hsize = n + m, and every plan
// column's entries are stored and may enter the pattern.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>

#include "core/device_memory.h"
#include "linsolve.h"
#include "online_cost_kernel.h"
#include "platform/platform.h"
#include "sinkhorn_splr_kernel.h"

class SPLRSolver {
private:
    // Owners of the memory, the stream and the events that the public
    // pointers below view, in the order they are made. Declared first, they
    // are destroyed last: after chol, whose destructor waits for its stream,
    // and after the destructor's body has joined the candidate thread and
    // waited for sinkhorn_stream.
    velmora::DeviceArray<double> M_store_, ab_store_, log_ab_store_, gamma_store_, gamma_prev_store_,
        gamma_best_store_, gamma_sinkhorn_store_, grad_sinkhorn_store_, grad_prev_store_, rhs_store_, sol_store_,
        s_vec_store_, csr_val_store_;
    velmora::DeviceArray<long long> Hflatind_store_;
    velmora::DeviceArray<int> csr_colind_store_, csr_rowptr_store_;
    velmora::DeviceArray<double> T_scratch_store_, Tvalues_store_, targets_store_, candidate_targets_store_,
        candidate_scratch_store_;
    velmora::MappedHostArray host_partials_store_, sinkhorn_partials_store_;
    velmora::OwnedStream sinkhorn_stream_store_;
    velmora::OwnedEvent driver_ready_store_, direc_ready_store_;

public:
    int n;
    int m;
    size_t nm;     // n * m
    size_t Te;     // n * mk stored plan entries: mk = m - 1 (outside the last column), m when relaxed
    size_t Hsize;  // n + mk
    size_t K;      // capacity for kept off-diagonal Hessian entries
    double reg;
    int device;    // the caller's device; the candidate thread makes it current

    const double* M;           // the caller's device matrix or M_owned; null for online costs
    double* M_owned = nullptr;  // device copy of a host matrix (M_store_)
    double* ab;                 // a then b
    double* log_ab;
    double* gamma;       // current dual iterate; entry n + m - 1 is 0 unless relaxed
    double* gamma_prev;  // previous iterate, the line search's base point
    double* gamma_best;  // the iterate with the smallest gradient norm so far

    cudaStream_t sinkhorn_stream;
    std::thread sinkhorn_thread;
    std::atomic<bool> sinkhorn_stop{true};
    double* gamma_sinkhorn;  // the candidate's iterate
    double* grad_sinkhorn;
    double objfn_bcd = 0.0;
    double gnorm_bcd = 0.0;

    double* alpha;      // view: gamma
    double* beta;       // view: gamma + n
    double* grad;       // view: rhs column 0
    double* grad_prev;
    double* rhs;        // Hsize x 2, column-major: grad, y_vec
    double* sol;        // Hsize x 2, column-major: direc, sol_y
    double* direc;      // view: sol column 0
    double* y_vec;      // view: rhs column 1
    double* s_vec;
    double* sol_y;      // view: sol column 1
    double* csr_val;    // K + Hsize
    long long* Hflatind;  // K + Hsize flat positions of the pattern
    int* csr_colind;    // K + Hsize
    int* csr_rowptr;    // Hsize + 1
    double* T_scratch;  // Trowsums (n), Tcolsums (m)
    // The stored plan entries (Te). Where the caller's plan is device memory
    // it lives there, the plan being written only at the end; otherwise it is
    // Tvalues_owned, n * m long so that it also stages the final plan.
    double* Tvalues;
    double* Tvalues_owned = nullptr;
    // Page-locked mapped areas for the block partial sums the host reads: one
    // for the driver's reductions, one for the candidate thread's, so the two
    // threads never share one.
    double* host_partials;      // kHostPartials doubles
    double* sinkhorn_partials;  // kSinkhornPartials doubles
    SparseCholeskySolver chol;
    // Hand-offs between streams: the driver's inputs of the solve (CSR
    // arrays, right-hand sides; and beta for the candidate) recorded on the
    // per-thread stream, the finished direction on chol.stream.
    cudaEvent_t driver_ready = nullptr;
    cudaEvent_t direc_ready = nullptr;

    // The launchers' slots, the driver's pending ones ([768, 1024)), then
    // those of the relaxed evaluations' balance sums.
    static constexpr size_t kHostPartials = kSplrBalanceOffset + kSplrBalanceSlots;
    static constexpr size_t kSinkhornPartials = 512;

    // The marginal terms of the driver's evaluations (targets: n + m, written
    // by each evaluation of a relaxed problem), and of the candidate's, which
    // has targets of its own as it evaluates beside the driver.
    SplrMarginalTerms terms;
    SplrMarginalTerms candidate_terms;
    bool relaxed() const { return terms.relaxed(); }
    // Whether a relaxed run steps exactly along the mass direction at each
    // iterate it accepts (splr_iterate); off, it runs the plain quasi-Newton
    // iteration, as a reference.
    bool mass_step = true;

    // plan_on_device: the caller's plan buffer (n * m, device memory), lent
    // as the store of plan entries; null to allocate one. relaxation: the
    // offsets c (device memory, n + m, kept by the caller) and the lambdas of
    // a relaxed problem; its targets are ignored. Default: balanced.
    SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, size_t K,
               bool inputs_on_device, double* plan_on_device = nullptr, const SplrMarginalTerms& relaxation = {});
    // Costs computed from two point clouds in every pass (device memory, as
    // a and b): no n x m buffer at all, so no stored plan entries (Tvalues
    // is null, and the trials and the candidate evaluate exactly).
    SPLRSolver(const PointClouds& clouds, const double* a, const double* b, double reg, size_t K,
               const SplrMarginalTerms& relaxation = {});
    ~SPLRSolver();
    SPLRSolver(const SPLRSolver&) = delete;
    SPLRSolver& operator=(const SPLRSolver&) = delete;

    // The passes over the costs, read from M or computed from the clouds:
    // the launchers of sinkhorn_splr_kernel.h, line_search_kernel.h and
    // sinkhorn_bcd_kernel.h (or their online twins, splr_online_kernel.h and
    // online_cost_kernel.h) on this solver's costs. Online costs store no
    // plan entries: store_T must then be false.
    bool online() const { return online_; }
    void evaluate_at(const double* x, bool store_T, bool with_gnorm, double* grad_out, double& objfn, double& gnorm,
                     double* sums, double* partials, cudaStream_t stream, const SplrMarginalTerms& at_terms) const;
    // gamma = gamma_prev + step * direc and its evaluation, with dg = grad . direc.
    void line_search_trial(double step, bool store_T, double& objfn, double& dg, double& gnorm, cudaStream_t stream,
                           const SplrMarginalTerms& at_terms);
    // The shifted sparse Hessian at gamma into csr_val, Hflatind, csr_colind and csr_rowptr.
    void sparse_hessian(double shift, int K_cur, bool reuse_pattern, cudaStream_t stream,
                        const SplrMarginalTerms& at_terms);
    // The exact balanced half-updates: alpha from beta, beta from alpha.
    void optimal_alpha(const double* beta_in, double* alpha_out, cudaStream_t stream) const;
    void optimal_beta(const double* alpha_in, double* beta_out, cudaStream_t stream) const;

    // direc = -reg * (sparse solve of grad), with the rank-two correction
    // when low_rank. analyze re-runs the ordering and symbolic factorisation
    // (the pattern changed). Queued on chol.stream; the one wait is the read
    // of the factorisation's status, which also reads the correction's dot
    // products. The direction itself is not waited for (direc_ready).
    void compute_search_direc(size_t nnz, double ys, bool low_rank, bool analyze, int verbose);

    // Candidate thread bodies: sweep until sinkhorn_stop (at least once, at
    // most 1000) or exactly `sweeps` times, then evaluate gamma_sinkhorn.
    void sinkhorn_loop_signal();
    void sinkhorn_loop_fixed(int sweeps);

    // Driver side of the candidate: start it from the current beta, and
    // join. A CUDA error on the candidate thread is caught there and thrown
    // again by join_candidate, after the join. With a stored plan (its
    // gamma_ref and Tref; its scale is ignored, the candidate has its own)
    // the sweeps and the evaluation take the plan from it while the
    // candidate stays within its reach, and exactly from the first half-
    // update that leaves it on. The driver must write neither gamma_ref nor
    // Tref until join_candidate.
    void start_candidate(int candidate_sinkhorn_iter);
    void start_candidate(int candidate_sinkhorn_iter, const StoredPlan* stored);
    // Of the candidates run so far, the half-updates (alpha or beta) and the
    // evaluations made from a stored plan. Written by the candidate; read
    // after join_candidate.
    long long candidate_stored_updates = 0;
    long long candidate_stored_evaluations = 0;
    void join_candidate();
    // Where an exception leaves the driver while the candidate may run: stop
    // it, join it and wait for its stream; its own error, if any, is dropped
    // for the one that unwinds. Never throws.
    void stop_candidate() noexcept;

private:
    // The one constructor; store_plan: whether Tvalues is needed.
    SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, size_t K,
               bool inputs_on_device, double* plan_on_device, const SplrMarginalTerms& relaxation, bool store_plan);
    bool online_ = false;
    PointClouds clouds_{};  // online costs

    void candidate_alpha_update();  // alpha of gamma_sinkhorn from its beta
    void candidate_sweep();
    void candidate_finish();
    // Runs a candidate body, keeping what it throws for join_candidate.
    template <typename Body>
    void run_candidate(Body body) noexcept;

    std::exception_ptr candidate_error_;  // written by the candidate, read after its join
    // The stored plan of the running candidate (scale: candidate_scratch),
    // while its updates still come from it, and the launchers' scratch.
    StoredPlan candidate_plan_{};
    bool candidate_from_stored_ = false;
    double* candidate_scratch_ = nullptr;  // scale (n + m), then n + m + max(n, m)
    // One half-update from the stored plan; false: out of its reach, the
    // candidate goes on exactly.
    bool candidate_update_from_stored(bool columns);
};

// The pieces of cuda_sinkhorn_splr that a TransportProblem (core/problem.h)
// runs on its own staged, already shifted costs.
struct SplrRunOptions {
    double density_max;
    double shift_max;
    int sparsity_pattern_cycle;
    int candidate_sinkhorn_iter;
    int verbose;
    // Line-search trials take their plan entries from the plan stored at the
    // last exact evaluation (StoredPlan, sinkhorn_splr_kernel.h) where it is
    // near enough: products instead of an exp per entry. Iterates then differ
    // from an exact run's by the rounding of the factors.
    bool stored_plan_trials = false;
};
struct SplrRunInfo;
// density_max as the runs read it: NaN as 0, clamped to [0, 1].
double splr_density(double density_max);
// Capacity K of the sparse Hessian pattern (an SPLRSolver's K) at that density.
size_t splr_pattern_capacity(int n, int m, double density_hi);
// The same for a pattern over mk kept columns (m for a relaxed problem).
size_t splr_pattern_capacity_of(int n, int mk, double density_hi);
// Device bytes an SPLR run on online costs allocates for itself at that
// density (no n x m term), for the memory check before the run.
size_t splr_online_device_bytes(int n, int m, double density_max, bool relaxed);
// The start without x0: beta = 0 and its exact alpha (damped for a relaxed
// row side), in s.gamma.
void splr_start_from_zero(SPLRSolver& s);
// ||T 1 - t_a|| + ||T^T 1 - t_b|| at s.gamma, the targets being the weights
// on held sides: one evaluation (no plan entries stored).
double splr_full_error(SPLRSolver& s);
// Up to max_iter iterations from s.gamma (beta_{m-1} = 0 unless relaxed) on
// the solver's costs; s.gamma ends as the returned iterate. With full_tol (NaN or
// negative: none) the run also stops, as converged, once
// ||T 1 - t_a|| + ||T^T 1 - t_b|| of the current iterate is below it (t the
// weights for a balanced problem). `full_error`, when given, receives that error
// of the returned iterate, or -1 when the run returned an earlier iterate
// than its last evaluation.
void splr_iterate(SPLRSolver& s, int max_iter, double tol, double full_tol, const SplrRunOptions& options, int* niter,
                  SplrRunInfo* info, double* full_error);
