// Passes of the host SPLR launchers that the dense-cost launchers
// (sinkhorn_splr_kernel.cpp, line_search_kernel.cpp) and the point-cloud ones
// (splr_online_kernel.cpp) share: the plan entry's exponent and exp, the
// order of the plan's sums, the objective and gradient, the pattern's
// histogram, assembly and CSR, the line search's trial iterate and slope.
// One definition of each, so that both kinds of launcher give the same bits
// on the same costs.
#pragma once

#include <omp.h>

#include <cstdint>
#include <vector>

#include "sinkhorn_splr_kernel.h"

namespace velmora::host::splr {

// Below this much work a loop is not worth sharing out among threads.
constexpr long long kParallelThreshold = 1 << 15;

inline int threads_for(long long work) { return work >= kParallelThreshold ? omp_get_max_threads() : 1; }

// x[k] = exp(x[k]), the same bits for a value wherever it sits in x.
void exp_in_place(double* x, long long count);

// out[j] = ((alpha_i + beta_j) - Mi[j]) / reg for j < m, the exact quotient
// (the bits of plan_exponent in ot_math.h).
void plan_row_exponents(const double* Mi, double alpha_i, const double* beta, double* out, int m, double reg);

// Returns the sum of the row Ti (m entries) and adds it into column_sums.
double accumulate_row(const double* Ti, double* column_sums, int m);

// Row and column sums of a plan into T_scratch: rows shared out among the
// threads, each with column sums of its own, added in thread order at the
// end. sum_row(i, row, columns) returns row i's sum and adds its entries
// into columns (row: m doubles of the thread's scratch).
template <typename SumRow>
void plan_sums(int n, int m, double* T_scratch, SumRow sum_row) {
    double* Trowsums = T_scratch;
    double* Tcolsums = T_scratch + n;
    const int threads = threads_for(static_cast<long long>(n) * m);
    std::vector<double> column_sums(static_cast<size_t>(threads) * m, 0.0);

#pragma omp parallel num_threads(threads)
    {
        double* my_columns = column_sums.data() + static_cast<size_t>(omp_get_thread_num()) * m;
        std::vector<double> row(m);
#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i) Trowsums[i] = sum_row(i, row.data(), my_columns);
    }
    for (int j = 0; j < m; ++j) {
        double s = 0.0;
        for (int t = 0; t < threads; ++t) s += column_sums[static_cast<size_t>(t) * m + j];
        Tcolsums[j] = s;
    }
}

// The objective and the gradient (the targets of a relaxed problem, its
// balance sums) from the sums in T_scratch; gnorm with with_gnorm.
void finish_objective_gradient(const double* gamma, const double* ab, double reg, int n, int m, bool with_gnorm,
                               double* grad, double& objfn, double& gnorm, const double* T_scratch,
                               const SplrMarginalTerms& terms);

// ---------------------------------------------------------------- pattern

// A selection candidate: radix_order_key of the value and its index t =
// i * mk + j among the eligible entries.
struct Candidate {
    std::uint64_t key;
    long long index;
};

// The selection's order: larger keys first, among equal keys the smaller
// index, so that the chosen set is the same in every run and on every target.
inline bool larger_candidate(const Candidate& x, const Candidate& y) {
    return x.key > y.key || (x.key == y.key && x.index < y.index);
}

// Histogram bins on the top bits of the order key for Te entries: sign,
// exponent and up to 4 mantissa bits, fewer for small inputs so that the
// histogram stays small next to the data (about 16 entries per bin).
int histogram_bits(long long Te);

// The boundary bin of a selection of the `need` largest histogrammed
// entries: the highest bin whose count, together with the bins above it,
// reaches need (counts: one histogram of `bins` per chunk, added over the
// chunks). above: the count of the bins above it.
struct BoundaryBin {
    size_t bin;
    long long above;
};
BoundaryBin boundary_bin(const std::vector<std::vector<long long>>& histograms, size_t bins, long long need);

// An off-diagonal entry of the pattern.
struct Entry {
    long long position;
    double value;
};

// The shifted Hessian's diagonal: the plan's sums plus shift, and for a
// relaxed problem (terms non-null and relaxed) the curvature of each side.
struct HessianDiagonal {
    const double* Trowsums;
    const double* Tcolsums;
    int n;
    double shift, reg;
    const SplrMarginalTerms* terms;  // null: balanced
};
// Diagonal entry d (0 <= d < Hsize).
double diagonal_entry(long long d, const HessianDiagonal& diagonal);

// Sorts the selected off-diagonal entries by position and merges them with
// the Hsize = n + mk diagonal entries (at positions d * (Hsize + 1)) into val
// and Hflatind, ascending.
void assemble_pattern(std::vector<Entry>& offdiagonal, int n, int mk, double* val, long long* Hflatind,
                      const HessianDiagonal& diagonal);

// CSR index arrays (colind, rowptr) of nnz sorted flat positions of a
// Hessian of Hsize rows; row_counts is Hsize ints of scratch (rowptr + 1
// allowed).
void csr_conversion(const long long* Hflatind, int* colind, int* rowptr, int* row_counts, long long nnz,
                    long long Hsize);

// ------------------------------------------------------------ line search

// The trial iterate gamma = gamma_prev + step * direc over the Hsize free
// entries (a balanced problem's last entry held at 0).
void line_search_trial_iterate(const double* gamma_prev, const double* direc, double step, double* gamma, int n,
                               int m, const SplrMarginalTerms& terms);

// grad . direc over the Hsize free entries, summed in chunk order.
double line_search_slope(const double* grad, const double* direc, int n, int m, const SplrMarginalTerms& terms);

}  // namespace velmora::host::splr
