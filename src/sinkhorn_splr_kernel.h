// Launchers of the sparse Hessian pipeline of the SPLR solver: plan entries,
// marginals, objective and gradient at one dual iterate; top-K sparsification
// of the shifted Hessian; its CSR assembly; the value refresh on a kept
// pattern; the normalisation beta_{m-1} = 0 of the dual vector.
// Implemented in src/cuda/sinkhorn_splr_kernel.cu (cuda, emulated) and
// src/host/sinkhorn_splr_kernel.cpp (host). The test driver is
// src/core/sparsify_pipeline.cpp.
//
// Layouts shared by every function here (Hsize = n + m - 1):
//   gamma      dual vector: alpha (n) then beta (m)
//   T_scratch  Trowsums (n) | Tcolsums (m)
//   Tvalues    the plan entries of the first m - 1 columns, n * (m - 1): the
//              entry (i, j), j < m - 1, is Tvalues[i * (m - 1) + j]. It may
//              be any buffer of that size, the caller's plan output included.
//   flat position of the Hessian element (row, col): row * Hsize + col, in
//              64 bit (Hsize^2 passes 2^31 once Hsize > 46340); the plan
//              entry (i, j) sits in the lower triangle at (n + j, i), the
//              position velmora::plan_entry_position(t) of Tvalues[t]
//   CSR        lower triangle with diagonal; int32 rowptr (Hsize + 1) and
//              colind (nnz), double values, nnz = Ks + Hsize
//
// Relaxed marginals (SplrMarginalTerms with offsets): the dual has no shift
// invariance, so every entry is free: Hsize = n + m, all m columns' entries
// are stored (Tvalues[i * m + j]) and eligible for the pattern. The *_for
// launchers take a SplrMarginalTerms and cover both cases; those without one
// are the balanced problem.
#pragma once

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

// The marginal terms of the dual objective at one evaluation. Balanced
// (offsets null): the linear term -<gamma, ab>, the gradient the reduced one.
// Relaxed: a side with a finite lambda contributes
// lambda * sum_k t_k, t = w exp((c - x) / lambda), to the objective and
// reg * t_k / lambda to the shifted Hessian's diagonal; a side with an
// infinite lambda contributes -<x, w> (t = w). The gradient is sums - t over
// all n + m entries; the evaluation writes t to targets (n + m).
//
// balance (host memory, kSplrBalanceSums doubles; null: not wanted): each
// relaxed evaluation also writes there, per side (rows, then columns), the
// sums sum t, sum g^2, sum g t and sum t^2 over the side's entries (g the
// gradient), which fix the exact step along the mass direction and the
// gradient norm after it (core/splr_translation.h). The device targets use
// host_partials slots [kSplrBalanceOffset, kSplrBalanceOffset +
// kSplrBalanceSlots) for them, so host_partials must be that long.
struct SplrMarginalTerms {
    const double* offsets = nullptr;  // c = reg log(a, b) in the costs' units, n + m
    double lambda_a = 0.0, lambda_b = 0.0;
    double* targets = nullptr;
    double* balance = nullptr;
    VELMORA_HD bool relaxed() const { return offsets != nullptr; }
};

// The balance sums: index side * 4 + q, side 0 the rows, 1 the columns, q
// one of the quantities below.
constexpr int kSplrBalanceSums = 8;
enum SplrBalanceSum { kBalanceTargetSum = 0, kBalanceGradSquares = 1, kBalanceGradTarget = 2, kBalanceTargetSquares = 3 };
constexpr long long kSplrBalanceOffset = 1024;
constexpr long long kSplrBalanceSlots = kSplrBalanceSums * 256;

// Columns whose plan entries are stored and may enter the pattern.
inline int splr_kept_columns(int m, const SplrMarginalTerms& terms) { return terms.relaxed() ? m : m - 1; }

namespace velmora {

// Whether lambda holds its side exactly (an infinite lambda).
VELMORA_HD bool holds_exactly(double lambda) { return !(lambda <= 1.7976931348623157e308); }

// Flat Hessian position of the stored plan entry t = i * mk + j (j < mk) of
// a Hessian of n + mk rows: row n + j, column i. With mk = m - 1 it is
// plan_entry_position.
VELMORA_HD long long kept_entry_position(long long t, int n, int mk) {
    const long long Hsize = static_cast<long long>(n) + mk;
    const long long i = t / mk;
    const long long j = t - i * mk;
    return (n + j) * Hsize + i;
}

// Target marginal of one dual entry x of a relaxed problem (weight w, offset
// c, its side's lambda), as compute_relaxed_targets forms it.
VELMORA_HD double relaxed_target(double w, double c, double x, double lambda) {
    return holds_exactly(lambda) ? w : w * exp((c - x) / lambda);
}

// Shifted Hessian diagonal entry of a relaxed problem: the plan's sum plus
// shift, plus the curvature reg * t / lambda of a relaxed side.
VELMORA_HD double relaxed_diagonal(double sum, double shift, double target, double lambda, double reg) {
    return holds_exactly(lambda) ? sum + shift : (sum + shift) + reg * (target / lambda);
}

}  // namespace velmora

// Number of off-diagonal entries the sparsified Hessian keeps for a requested
// K: at least one, at most the n * (m - 1) eligible plan entries (0 when m = 1).
inline int kept_offdiagonal_count(int K, int n, int m) {
    const long long eligible = static_cast<long long>(n) * (m - 1);
    return static_cast<int>(std::min<long long>(std::max(K, 1), eligible));
}
// The same count for mk kept columns (n * mk eligible entries).
inline int kept_offdiagonal_count_of(int K, int n, int mk) {
    const long long eligible = static_cast<long long>(n) * mk;
    return static_cast<int>(std::min<long long>(std::max(K, 1), eligible));
}

// Plan T_ij = exp(((alpha_i + beta_j) - M_ij) / reg), its marginals, the dual
// objective reg * sum(T) - <gamma, ab> and the reduced gradient
// (Trowsums - a, Tcolsums[0..m-1) - b[0..m-1)) of length Hsize. With store_T
// also the plan entries of the first m - 1 columns (Tvalues, n * (m - 1)
// entries; unused otherwise). gnorm = ||grad||_2 is written only
// with with_gnorm. host_partials: host address of at least 512 doubles of
// page-locked mapped memory. Synchronises the stream before returning.
void launch_T_objfn_grad(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                         bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm, double* T_scratch,
                         double* Tvalues, double* host_partials, cudaStream_t stream);

// Sparsified shifted Hessian as (position, value) pairs sorted by position:
// the Ks = kept_offdiagonal_count(K, n, m) largest plan entries plus the Hsize
// diagonal entries (Trowsums + shift, then Tcolsums[0..m-1) + shift). val and
// Hflatind receive Ks + Hsize entries. Among equal plan entries at the
// selection boundary those of the smaller Tvalues index are kept, on every
// target. Returns after the stream has completed.
void launch_H_sparsification(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m, int K,
                             double shift, double* val, long long* Hflatind, cudaStream_t stream);

// CSR index arrays of Ks + Hsize sorted flat positions: colind (nnz) and
// rowptr (Hsize + 1). row_counts is int32 scratch of Hsize entries, which may
// be rowptr + 1 (the counts are then summed in place). Ks is already clamped;
// nnz must fit int32.
void launch_csr_conversion(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n, int m,
                           cudaStream_t stream);

// Shifted sparse Hessian in CSR form at the iterate of the last
// launch_T_objfn_grad (which needs store_T into Tvalues unless reuse_pattern).
// A new pattern by top-K selection, or (reuse_pattern) the values refreshed at
// the positions already in Hflatind, built with the same K (the CSR index
// arrays are then left as they are).
void launch_sphess(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                   double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                   bool reuse_pattern, cudaStream_t stream);

// Device scratch that launch_sphess borrows (through a ScratchScope, see
// device_scratch.h) for a pattern of at most K off-diagonal entries.
size_t sparse_hessian_scratch_bytes(int n, int m, int K);
size_t sparse_hessian_scratch_bytes_for(int n, int m, int K, const SplrMarginalTerms& terms);

// The launchers above for either kind of problem (terms.relaxed(): every
// entry free, Hsize = n + m, entries of all m columns stored at i * m + j and
// eligible; the diagonal with the relaxed curvature, which reads the targets
// of the last evaluation, and reg). Balanced terms give exactly the
// launchers without them.
void launch_T_objfn_grad_for(const double* gamma, const double* M, const double* ab, double reg, int n, int m,
                             bool store_T, bool with_gnorm, double* grad, double& objfn, double& gnorm,
                             double* T_scratch, double* Tvalues, double* host_partials, cudaStream_t stream,
                             const SplrMarginalTerms& terms);
// A plan stored at a reference iterate f (Tref: its entries of the first mk
// columns, as launch_T_objfn_grad_for stores them) gives the entries of any
// iterate gamma near it without an exp per entry:
//     T_ij = exp((alpha_i - f_i) / reg) * Tref_ij * exp((beta_j - f_{n+j}) / reg),
// exactly the plan at gamma up to the rounding of the factors. Columns from
// mk on (the last one of a balanced problem) are computed as usual.
// "Near": every |gamma_k - f_k| / reg at most kStoredPlanReach, so that a
// factor is at most e^50 and an entry that underflowed in Tref stays below
// 1e-286 of the plan's scale.
constexpr double kStoredPlanReach = 50.0;
struct StoredPlan {
    const double* gamma_ref;  // n + m: the reference iterate
    const double* Tref;       // n * mk entries of the plan at gamma_ref
    double* scale;            // n + m scratch: the factors of the trial
};

// launch_T_objfn_grad_for (with gnorm, never storing) with the entries of
// the first mk columns from a stored plan: one pass of products instead of
// exps. Returns false when gamma lies beyond kStoredPlanReach of the
// reference or is not finite, having computed nothing else.
bool launch_T_objfn_grad_from_stored_for(const double* gamma, const double* M, const double* ab, double reg, int n,
                                         int m, double* grad, double& objfn, double& gnorm, double* T_scratch,
                                         const StoredPlan& stored, double* host_partials, cudaStream_t stream,
                                         const SplrMarginalTerms& terms);
// One half-update of a Sinkhorn sweep at gamma, written incrementally with
// the plan from a stored one (as launch_T_objfn_grad_from_stored_for forms
// its entries): columns (beta) or rows (alpha),
//     x_k <- x_k + reg * log(w_k / s_k),
// w the side's weights (ab: a then b), s the side's sums of the plan at
// gamma. This is the exact balanced update reg log w_k - reg LSE(...) up to
// rounding. Returns false, leaving gamma as it was, when gamma lies beyond
// kStoredPlanReach of the reference or is not finite, or when a sum is not
// finite and positive. scratch: n + m + max(n, m) doubles (the sums, then
// the updated side). host_partials: at least 512 doubles, as for
// launch_T_objfn_grad_for. Waits for the stream to reach its verdicts; the
// copy of the updated side into gamma is queued after them.
bool launch_sinkhorn_update_from_stored_for(double* gamma, const double* M, const double* ab, double reg, int n, int m,
                                            bool columns, const StoredPlan& stored, double* scratch,
                                            double* host_partials, cudaStream_t stream,
                                            const SplrMarginalTerms& terms);
void launch_H_sparsification_for(const double* Tvalues, const double* Trowsums, const double* Tcolsums, int n, int m,
                                 int K, double shift, double* val, long long* Hflatind, cudaStream_t stream, double reg,
                                 const SplrMarginalTerms& terms);
void launch_csr_conversion_for(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, int Ks, int n,
                               int m, cudaStream_t stream, const SplrMarginalTerms& terms);
void launch_sphess_for(const double* gamma, const double* M, const double* T_scratch, const double* Tvalues, double reg,
                       double shift, int n, int m, int K, double* val, long long* Hflatind, int* colind, int* rowptr,
                       bool reuse_pattern, cudaStream_t stream, const SplrMarginalTerms& terms);

// The step of length k along the mass direction of a relaxed problem, on the
// sums of the last evaluation (T_scratch): alpha += k, beta -= k (the plan
// is unchanged), the targets scaled by scale_a on the rows and scale_b on
// the columns, and the gradient grad = sums - targets (n + m). Elementwise;
// queued on the stream, no wait.
void launch_relaxed_translation(double* gamma, const double* T_scratch, double k, double scale_a, double scale_b,
                                int n, int m, double* targets, double* grad, cudaStream_t stream);

// Moves gamma along (+1 on alpha, -1 on beta) so that beta_{m-1} becomes 0;
// every alpha_i + beta_j keeps its value up to rounding.
void shift_gamma(double* gamma, int n, int m, cudaStream_t stream);

// The plan, sparsification and CSR pipeline run on host arrays, repeated
// max(nrun, 1) times (the last run's results are returned). Outputs are host
// arrays sized by the caller: Trowsums (n), Tcolsums (m), grad (Hsize),
// Tvalues and Tflatind (n * (m - 1)), val and colind (Ks + Hsize),
// rowptr (Hsize + 1); objfn and gnorm point to single doubles.
void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 long long* Tflatind, double* val, int* rowptr, int* colind);
